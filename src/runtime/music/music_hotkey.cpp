#include "runtime/music/music_hotkey.h"

#include "core/log.h"
#include "donation_music/hotkey.h"
#include "platform/key_state.h"
#include "runtime/app_runtime.h"
#include "runtime/music/music_skip.h"
#include "store/feature_settings.h"

namespace korvanel::runtime::music {

void start_music_hotkey(AppRuntime& rt) {
    if (!rt.store) return;
    auto settings = store::features::load_music_settings(*rt.store, rt.session_id);
    if (!settings.ok()) {
        log::warn("music", "skip hotkey not started: the music settings do not load",
                  {{"error", settings.error().code()}});
        return;
    }
    // The thread holds the runtime weakly: a press while the runtime is being
    // dropped finds nothing to skip instead of a half-destroyed runtime.
    auto skip = [weak = rt.weak_from_this()] {
        if (auto runtime = weak.lock()) (void)skip_current_clip(*runtime);
    };
    donation_music::hotkey::start_hotkey(*rt.music_hotkey, settings->skip_hotkey, std::move(skip),
                                         &platform::open_session_key_state);
}

void stop_music_hotkey(AppRuntime& rt) { donation_music::hotkey::stop_hotkey(*rt.music_hotkey); }

}  // namespace korvanel::runtime::music
