// The goal settings document's tables: every key of its records in the order
// they are written, with bounds, allowed words and refusal codes. The reader,
// the writer and the validator walk them, and the goal editor's copy is
// generated from them. The allowed words are listed in the order the editor
// offers them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/document_table.h"
#include "goals/goals.h"

namespace korvanel::goals::tables {

using document::Field;
using document::Kind;
using document::Shape;

inline constexpr std::array<std::string_view, 8> kTemplates = {"neon",   "clean",  "ocean", "warm",
                                                               "forest", "sakura", "cyber", "custom"};
inline constexpr std::array<std::string_view, 25> kAccents = {
    "gold", "bronze", "brown", "orange", "tomato", "red",   "ruby",  "crimson", "pink",
    "plum", "purple", "violet", "iris",  "indigo", "blue",  "cyan",  "teal",    "jade",
    "green", "grass", "sky",   "mint",   "lime",   "yellow", "amber"};
inline constexpr std::array<std::string_view, 6> kGrays = {"gray", "mauve", "slate", "sage", "olive", "sand"};
inline constexpr std::array<std::string_view, 2> kModes = {"dark", "light"};
inline constexpr std::array<std::string_view, 3> kBackgrounds = {"transparent", "subtle", "solid"};

// The largest goal, in whole VND: ten to this power, as the editor's sentence writes it.
inline constexpr int kTotalGoalMaxPowerOfTen = 15;
inline constexpr std::int64_t kTotalGoalMaxVnd = [] {
    std::int64_t value = 1;
    for (int i = 0; i < kTotalGoalMaxPowerOfTen; ++i) value *= 10;
    return value;
}();

inline constexpr std::string_view kSettingsInvalid = "goals_settings_invalid";
inline constexpr std::string_view kCheckpointInvalid = "goal_checkpoint_invalid_or_duplicate";

using T = GoalTheme;
inline constexpr std::array<Field<T>, 12> kTheme = {{
    {.key = "template", .kind = Kind::word, .member = &T::template_name, .code = kSettingsInvalid,
     .words = kTemplates, .required = true},
    {.key = "mode", .kind = Kind::word, .member = &T::mode, .code = kSettingsInvalid, .words = kModes,
     .required = true},
    {.key = "accent", .kind = Kind::word, .member = &T::accent, .code = kSettingsInvalid, .words = kAccents,
     .required = true},
    {.key = "gray", .kind = Kind::word, .member = &T::gray, .code = kSettingsInvalid, .words = kGrays,
     .required = true},
    {.key = "background", .kind = Kind::word, .member = &T::background, .code = kSettingsInvalid,
     .words = kBackgrounds, .required = true},
    {.key = "accentColor", .kind = Kind::text, .member = &T::accent_color, .code = kSettingsInvalid, .min = 0,
     .max = 7, .shape = Shape::hex_color},
    {.key = "grayColor", .kind = Kind::text, .member = &T::gray_color, .code = kSettingsInvalid, .min = 0,
     .max = 7, .shape = Shape::hex_color},
    {.key = "backgroundColor", .kind = Kind::text, .member = &T::background_color, .code = kSettingsInvalid,
     .min = 0, .max = 7, .shape = Shape::hex_color},
    {.key = "showCard", .kind = Kind::boolean, .member = &T::show_card},
    // Counted without the white space at its ends, which the overlay drops.
    {.key = "fontFamily", .kind = Kind::text, .member = &T::font_family, .code = kSettingsInvalid, .min = 1,
     .max = 120, .trimmed = true, .no_control = true},
    {.key = "primaryFontSizePx", .kind = Kind::integer, .member = &T::primary_font_size_px,
     .code = kSettingsInvalid, .min = 8, .max = 40},
    {.key = "secondaryFontSizePx", .kind = Kind::integer, .member = &T::secondary_font_size_px,
     .code = kSettingsInvalid, .min = 8, .max = 40},
}};

using C = GoalCheckpoint;
// The label is checked once its white space is collapsed.
inline constexpr std::array<Field<C>, 3> kCheckpoint = {{
    {.key = "id", .kind = Kind::text, .member = &C::id, .code = kCheckpointInvalid, .min = 1, .max = 80,
     .shape = Shape::identifier, .unique = true, .required = true},
    // Checked by the goal's amount reader ("goal_checkpoint_amount_invalid").
    {.key = "amountVnd", .kind = Kind::text, .member = &C::amount_vnd, .required = true},
    {.key = "label", .kind = Kind::text, .member = &C::label, .code = kCheckpointInvalid, .min = 1, .max = 160,
     .no_control = true, .required = true},
}};

using S = GoalSettings;
inline constexpr std::array<Field<S>, 8> kSettings = {{
    {.key = "schemaVersion", .kind = Kind::integer, .member = &S::schema_version,
     .code = "goals_schema_version_unsupported", .min = 1, .max = 1},
    {.key = "enabled", .kind = Kind::boolean, .member = &S::enabled},
    // Checked by the goal's amount reader ("goals_total_invalid"), then whole
    // VND above zero and at most 10^15 ("goals_settings_invalid").
    {.key = "totalGoalVnd", .kind = Kind::text, .member = &S::total_goal_vnd},
    {.key = "itemsPerPage", .kind = Kind::integer, .member = &S::items_per_page, .code = kSettingsInvalid,
     .min = 1, .max = 12},
    {.key = "secondsPerPage", .kind = Kind::integer, .member = &S::seconds_per_page, .code = kSettingsInvalid,
     .min = 1, .max = 300},
    {.key = "progressTheme", .kind = Kind::record, .code = kSettingsInvalid},
    {.key = "checkpointsTheme", .kind = Kind::record, .code = kSettingsInvalid},
    {.key = "checkpoints", .kind = Kind::list, .code = kSettingsInvalid, .max = 100},
}};

}  // namespace korvanel::goals::tables
