// The checks a settings document passes before the feature takes it: at
// start-up, on a save from the dashboard, on a placement from the overlay
// page or the calibration, and on a configuration restore. Each answers
// nothing, or an error whose message is the one Vietnamese sentence shown to
// the streamer (the first failing rule decides). Both are pure.
#pragma once

#include <string_view>

#include "core/error.h"
#include "throwing_sticker/settings/settings.h"

namespace korvanel::throwing_sticker {

namespace settings {
Status validate(const ThrowingStickerSettings& settings);
}  // namespace settings

namespace impact_effect {
Status validate(const ImpactEffect& effect);
}

namespace chat {
Status validate_chat_settings(const ChatSettings& chat);
}

}  // namespace korvanel::throwing_sticker
