#include "music_runtime/music_hotkey.h"

#include "donation_music/hotkey.h"
#include "music_runtime/music_skip.h"
#include "music_runtime/music_state.h"
#include "platform/key_state.h"
#include "runtime/app_runtime.h"

namespace korvanel::runtime::music {

void start_music_hotkey(AppRuntime& rt, const donation_music::HotkeySettings& settings) {
    const auto music = music_of(rt);
    if (!music) return;
    // The thread holds the runtime weakly: a press while the runtime is being
    // dropped finds nothing to skip instead of a half-destroyed runtime.
    auto skip = [weak = rt.weak_from_this()] {
        if (auto runtime = weak.lock()) (void)skip_current_clip(*runtime);
    };
    donation_music::hotkey::start_hotkey(*music->hotkey, settings, std::move(skip),
                                         &platform::open_session_key_state);
}

void stop_music_hotkey(AppRuntime& rt) {
    if (const auto music = music_of(rt)) donation_music::hotkey::stop_hotkey(*music->hotkey);
}

Status apply_music_hotkey(AppRuntime& rt, const donation_music::HotkeySettings& settings) {
    const auto music = music_of(rt);
    if (!music) return Error("feature_not_available", "the music feature is not part of this runtime");
    return donation_music::hotkey::apply_binding(*music->hotkey, settings);
}

}  // namespace korvanel::runtime::music
