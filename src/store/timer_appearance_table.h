// The timer appearance document's table: its fourteen keys in the order they
// are written, with the defaults of a fresh session, the bounds and the one
// sentence every refusal carries. The store's reader and writer and the
// route's validator walk it, and the timer look editor's copy is generated
// from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/document_table.h"

namespace korvanel::store::features {

// The look of the timer overlay, per session under "timer_appearance:<id>".
struct TimerAppearance {
    std::string font_family = "DM Mono";
    std::string color = "#ffffff";
    std::int64_t font_size_px = 170;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool show_status_indicator = true;
    bool show_days = false;
    std::string overlay_title = "KORVANEL";
    bool show_overlay_title = true;
    std::string overlay_title_font_family = "DM Mono";
    std::string overlay_title_color = "#9cff57";
    std::int64_t overlay_title_font_size_px = 20;
    bool show_donation_popup = true;

    friend bool operator==(const TimerAppearance&, const TimerAppearance&) = default;
};

namespace tables {

using document::Field;
using document::Kind;

inline constexpr std::string_view kAppearanceCode = "invalid_request";
inline constexpr std::string_view kAppearanceInvalid = "Cấu hình giao diện timer không hợp lệ.";
inline constexpr std::array<std::string_view, 1> kAppearanceOrder = {kAppearanceInvalid};

// The route trims the names and the title and lowers the colours before it
// checks them, so the bounds count the trimmed text.
template <class R>
constexpr Field<R> font_name(std::string_view key, std::string R::*member, bool required) {
    return {.key = key, .kind = Kind::text, .member = member, .code = kAppearanceCode,
            .message = kAppearanceInvalid, .min = 1, .max = 100, .trimmed = true, .no_control = true,
            .required = required};
}
template <class R>
constexpr Field<R> colour(std::string_view key, std::string R::*member) {
    return {.key = key, .kind = Kind::text, .member = member, .code = kAppearanceCode,
            .message = kAppearanceInvalid, .min = 7, .max = 7, .shape = document::Shape::hex_color,
            .required = true};
}
template <class R>
constexpr Field<R> size(std::string_view key, std::int64_t R::*member, double min, double max) {
    return {.key = key, .kind = Kind::integer, .member = member, .code = kAppearanceCode,
            .message = kAppearanceInvalid, .min = min, .max = max, .required = true};
}

using A = TimerAppearance;
// Every key is required but showDays and overlayTitleFontFamily, which older
// documents lack.
inline constexpr std::array<Field<A>, 14> kTimerAppearance = {{
    font_name<A>("fontFamily", &A::font_family, true),
    colour<A>("color", &A::color),
    size<A>("fontSizePx", &A::font_size_px, 24, 240),
    {.key = "bold", .kind = Kind::boolean, .member = &A::bold, .required = true},
    {.key = "italic", .kind = Kind::boolean, .member = &A::italic, .required = true},
    {.key = "underline", .kind = Kind::boolean, .member = &A::underline, .required = true},
    {.key = "showStatusIndicator", .kind = Kind::boolean, .member = &A::show_status_indicator, .required = true},
    {.key = "showDays", .kind = Kind::boolean, .member = &A::show_days},
    {.key = "overlayTitle", .kind = Kind::text, .member = &A::overlay_title, .code = kAppearanceCode,
     .message = kAppearanceInvalid, .min = 0, .max = 64, .trimmed = true, .required = true},
    {.key = "showOverlayTitle", .kind = Kind::boolean, .member = &A::show_overlay_title, .required = true},
    font_name<A>("overlayTitleFontFamily", &A::overlay_title_font_family, false),
    colour<A>("overlayTitleColor", &A::overlay_title_color),
    size<A>("overlayTitleFontSizePx", &A::overlay_title_font_size_px, 8, 96),
    {.key = "showDonationPopup", .kind = Kind::boolean, .member = &A::show_donation_popup, .required = true},
}};

}  // namespace tables
}  // namespace korvanel::store::features
