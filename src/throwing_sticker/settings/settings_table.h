// The bounds of the throwing sticker settings document's single values, with
// the sentence a value out of them is refused with. The document's own
// strict reader reads it; the validator checks these values through the
// table, and the throwing sticker editor's copy is generated from it. The
// ports, lists and records keep their checks in the validator.
#pragma once

#include <array>
#include <string_view>

#include "core/document_table.h"
#include "throwing_sticker/settings/settings.h"

namespace korvanel::throwing_sticker::tables {

using document::Field;
using document::Kind;

inline constexpr std::string_view kSettingsInvalid = "settings_invalid";
inline constexpr std::string_view kValuesMessage =
    "Kiểm tra lại giá trị: 1–12 sticker, cỡ 4–30%, các mốc tiền không trùng nhau và hai cổng VMC khác nhau.";
inline constexpr std::array<std::string_view, 1> kValuesOrder = {kValuesMessage};

template <class R, class M>
constexpr Field<R> bounded(std::string_view key, M R::*member, double min, double max) {
    return {.key = key, .kind = Kind::number, .member = member, .code = kSettingsInvalid, .message = kValuesMessage,
            .min = min, .max = max};
}
template <class R, class M>
constexpr Field<R> whole(std::string_view key, M R::*member, double min, double max) {
    return {.key = key, .kind = Kind::integer, .member = member, .code = kSettingsInvalid, .message = kValuesMessage,
            .min = min, .max = max};
}

using S = ThrowingStickerSettings;
inline constexpr std::array<Field<S>, 10> kValues = {{
    whole<S>("pricePerStickerVnd", &S::price_per_sticker_vnd, 1, 1'000'000'000),
    bounded<S>("portraitWidth", &S::portrait_width, 0.12, 0.7),
    bounded<S>("portraitHeight", &S::portrait_height, 0.24, 1.2),
    bounded<S>("size", &S::size, 0.04, 0.3),
    whole<S>("durationMs", &S::duration_ms, 600, 2400),
    whole<S>("count", &S::count, 1, 12),
    bounded<S>("recoil", &S::recoil, 0, 1.8),
    bounded<S>("recoverySeconds", &S::recovery_seconds, 0.4, 3),
    {.key = "expression", .kind = Kind::text, .member = &S::expression, .code = kSettingsInvalid,
     .message = kValuesMessage, .min = 0, .max = 128, .no_control = true},
    bounded<S>("expressionSeconds", &S::expression_seconds, 0.2, 5),
}};

}  // namespace korvanel::throwing_sticker::tables
