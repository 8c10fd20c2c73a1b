// The skip hotkey before its key source exists: no thread runs, so the
// hotkey is "unavailable"; a valid binding is taken without effect, so the
// settings still save, and an invalid one is refused as the grammar says.
#include "core/log.h"
#include "donation_music/hotkey.h"
#include "runtime/music/music_hotkey.h"

namespace korvanel::runtime::music {

void start_music_hotkey(AppRuntime&, const donation_music::HotkeySettings&) {
    log::info("music", "skip hotkey unavailable: no key source in this build");
}

void stop_music_hotkey(AppRuntime&) {}

Status apply_music_hotkey(AppRuntime&, const donation_music::HotkeySettings& settings) {
    if (!donation_music::hotkey::parse_binding(settings.binding)) {
        return Error("music_hotkey_invalid", "music_hotkey_invalid");
    }
    return ok_status();
}

}  // namespace korvanel::runtime::music
