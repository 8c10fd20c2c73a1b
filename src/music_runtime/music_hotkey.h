// The skip hotkey as the rest of the music runtime reaches it: started once
// at start-up with the stored binding, stopped by the shutdown before the
// playback is stopped, and given a new binding by a settings save.
#pragma once

#include "core/error.h"
#include "donation_music/settings.h"

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::music {

// Never fails: a hotkey that cannot run reports itself "unavailable".
void start_music_hotkey(AppRuntime& rt, const donation_music::HotkeySettings& settings);
// Ends the hotkey's thread and waits for it; a second call does nothing.
void stop_music_hotkey(AppRuntime& rt);
// Blocking (the caller runs it on the blocking pool). "music_hotkey_invalid"
// for a binding the grammar refuses, "music_hotkey_unavailable" when a
// running hotkey does not take it.
Status apply_music_hotkey(AppRuntime& rt, const donation_music::HotkeySettings& settings);

}  // namespace korvanel::runtime::music
