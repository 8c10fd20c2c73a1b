// The one skip of donation music: the dashboard's button and the global
// hotkey both reach it. It skips the clip that plays, or else a job still
// scanning its clip.
#pragma once

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::music {

// True when something was skipped. Any thread; never waits.
bool skip_current_clip(AppRuntime& rt);

}  // namespace korvanel::runtime::music
