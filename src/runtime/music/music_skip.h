// Skipping what donation music plays: the clip that plays, or else a job
// still in its recognition phase.
#pragma once

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::music {

// True when something was skipped.
bool skip_current_clip(AppRuntime& rt);

}  // namespace korvanel::runtime::music
