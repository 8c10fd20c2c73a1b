#include "music_runtime/music_hotkey.h"

#include "donation_music/hotkey.h"
#include "music_runtime/music_skip.h"
#include "platform/key_state.h"
#include "runtime/app_runtime.h"

namespace korvanel::runtime::music {

void start_music_hotkey(AppRuntime& rt, const donation_music::HotkeySettings& settings) {
    // The thread holds the runtime weakly: a press while the runtime is being
    // dropped finds nothing to skip instead of a half-destroyed runtime.
    auto skip = [weak = rt.weak_from_this()] {
        if (auto runtime = weak.lock()) (void)skip_current_clip(*runtime);
    };
    donation_music::hotkey::start_hotkey(*rt.music_hotkey, settings, std::move(skip),
                                         &platform::open_session_key_state);
}

void stop_music_hotkey(AppRuntime& rt) { donation_music::hotkey::stop_hotkey(*rt.music_hotkey); }

Status apply_music_hotkey(AppRuntime& rt, const donation_music::HotkeySettings& settings) {
    return donation_music::hotkey::apply_binding(*rt.music_hotkey, settings);
}

}  // namespace korvanel::runtime::music
