// The skip hotkey in the running program: its thread starts with the stored
// `skipHotkey` of the active session and asks for a skip of the playing
// clip on each press.
#pragma once

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::music {

// Starts the "music-hotkey" thread with the stored settings (unless one
// runs). Settings that do not load start nothing; a desktop without a key
// source leaves the hotkey "unavailable". Blocking (reads the store).
void start_music_hotkey(AppRuntime& rt);
// Stops the thread and waits for it; safe to call twice.
void stop_music_hotkey(AppRuntime& rt);

}  // namespace korvanel::runtime::music
