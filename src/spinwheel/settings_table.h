// The spin wheel settings document's tables: every key of its records in the
// order they are written, with bounds, allowed words (the first is the
// default) and refusal codes. The reader, the writer and the validator walk
// them, and the spin wheel editor's copy is generated from them.
#pragma once

#include <array>
#include <string_view>

#include "core/document_table.h"
#include "spinwheel/spinwheel.h"

namespace korvanel::spinwheel::tables {

using document::Field;
using document::Kind;
using document::Length;
using document::Shape;

inline constexpr std::array<std::string_view, 8> kTemplates = {"classic", "neon",  "carnival", "kawaii",
                                                               "cyber",   "royal", "glass",    "retro"};
inline constexpr std::array<std::string_view, 5> kPegStyles = {"chrome", "pin", "gem", "bumper", "spike"};
inline constexpr std::array<std::string_view, 5> kPointerStyles = {"needle", "spear", "crystal", "paddle",
                                                                   "chevron"};
inline constexpr std::array<std::string_view, 5> kRimStyles = {"double", "neon", "marquee", "minimal", "royal"};
inline constexpr std::array<std::string_view, 5> kHubStyles = {"button", "coin", "hex", "gem", "orbit"};
inline constexpr std::array<std::string_view, 5> kSeparatorStyles = {"light", "dark", "gold", "glow", "fine"};

inline constexpr std::string_view kAppearanceInvalid = "spinwheel_appearance_invalid";

using A = SpinWheelAppearance;
inline constexpr std::array<Field<A>, 6> kAppearance = {{
    {.key = "template", .kind = Kind::word, .member = &A::template_name, .code = kAppearanceInvalid,
     .words = kTemplates},
    {.key = "pegStyle", .kind = Kind::word, .member = &A::peg_style, .code = kAppearanceInvalid,
     .words = kPegStyles},
    {.key = "pointerStyle", .kind = Kind::word, .member = &A::pointer_style, .code = kAppearanceInvalid,
     .words = kPointerStyles},
    {.key = "rimStyle", .kind = Kind::word, .member = &A::rim_style, .code = kAppearanceInvalid,
     .words = kRimStyles},
    {.key = "hubStyle", .kind = Kind::word, .member = &A::hub_style, .code = kAppearanceInvalid,
     .words = kHubStyles},
    {.key = "separatorStyle", .kind = Kind::word, .member = &A::separator_style, .code = kAppearanceInvalid,
     .words = kSeparatorStyles},
}};

// Ids are trimmed first (a blank one becomes a fresh UUID), labels collapsed
// and colours trimmed and upper-cased; the bounds hold for what results.
using I = SpinWheelItem;
inline constexpr std::array<Field<I>, 4> kItem = {{
    {.key = "id", .kind = Kind::text, .member = &I::id, .code = "spinwheel_item_id_invalid_or_duplicate",
     .min = 1, .max = 80, .shape = Shape::identifier, .unique = true, .required = true},
    {.key = "label", .kind = Kind::text, .member = &I::label, .code = "spinwheel_item_label_invalid", .min = 1,
     .max = 120, .length = Length::code_points, .required = true},
    {.key = "weight", .kind = Kind::integer, .member = &I::weight, .code = "spinwheel_item_weight_invalid",
     .min = 1, .max = 100, .required = true},
    {.key = "color", .kind = Kind::text, .member = &I::color, .code = "spinwheel_item_color_invalid", .min = 7,
     .max = 7, .shape = Shape::hex_color, .required = true},
}};

// Read by its own reader, which also takes "merge_adjacent_slots".
using W = SpinWheel;
inline constexpr std::array<Field<W>, 5> kWheel = {{
    {.key = "id", .kind = Kind::text, .member = &W::id, .code = "spinwheel_id_invalid_or_duplicate", .min = 1,
     .max = 80, .shape = Shape::identifier, .unique = true, .required = true},
    {.key = "enabled", .kind = Kind::boolean, .member = &W::enabled, .required = true},
    {.key = "mergeAdjacentSlots", .kind = Kind::boolean, .member = &W::merge_adjacent_slots},
    // A whole number of VND above zero and at most 10^15, read by Decimal.
    {.key = "thresholdVnd", .kind = Kind::text, .member = &W::threshold_vnd, .required = true},
    {.key = "items", .kind = Kind::list, .code = "spinwheel_item_count_exceeded", .max = 200, .required = true},
}};
// The weights of a wheel's items together.
inline constexpr std::int64_t kMaxSlots = 360;
// A wheel's donation tier, in whole VND.
inline constexpr std::int64_t kThresholdMaxVnd = 1'000'000'000'000'000;

using S = SpinWheelSettings;
inline constexpr std::array<Field<S>, 6> kSettings = {{
    {.key = "schemaVersion", .kind = Kind::integer, .member = &S::schema_version,
     .code = "spinwheel_schema_version_unsupported", .min = 1, .max = 1},
    {.key = "enabled", .kind = Kind::boolean, .member = &S::enabled},
    {.key = "syncWithNotifications", .kind = Kind::boolean, .member = &S::sync_with_notifications},
    {.key = "resultHoldSeconds", .kind = Kind::integer, .member = &S::result_hold_seconds,
     .code = "spinwheel_result_hold_seconds_invalid", .min = 1, .max = 30},
    {.key = "appearance", .kind = Kind::record, .code = kAppearanceInvalid},
    {.key = "wheels", .kind = Kind::list, .code = "spinwheel_count_exceeded", .max = 32},
}};

}  // namespace korvanel::spinwheel::tables
