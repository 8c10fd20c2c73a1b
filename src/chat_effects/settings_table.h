// The emote wall document's tables: every key of its records in the order
// they are written, with bounds, allowed words and refusal codes. The
// settings reader, writer and validator walk them, and the editor's copy is
// generated from them. The allowed words are listed in the order the editor
// offers them.
#pragma once

#include <array>
#include <string_view>

#include "chat_effects/settings.h"
#include "core/document_table.h"

namespace korvanel::chat_effects::tables {

using document::Field;
using document::Kind;
using document::Shape;

inline constexpr std::array<std::string_view, 8> kTriggers = {
    "any_emoji", "member_emoji", "emoji", "contains", "exact", "starts_with", "word", "any_message"};
// The triggers that match the rule's pattern, so an enabled rule needs one.
inline constexpr std::array<std::string_view, 5> kPatternTriggers = {"emoji", "contains", "exact",
                                                                     "starts_with", "word"};
inline constexpr std::array<std::string_view, 3> kAudiences = {"everyone", "members", "moderators"};
inline constexpr std::array<std::string_view, 5> kSources = {"any", "youtube_web", "youtube", "streamlabs",
                                                             "onecomme"};
inline constexpr std::array<std::string_view, 2> kContents = {"chat", "image"};
inline constexpr std::array<std::string_view, 28> kModes = {
    "float",        "rain",         "snow",         "bounce",    "corners",       "side_throw", "fountain",
    "jump",         "jump_fade",    "shooting_star", "confetti", "burst",         "spiral",     "orbit",
    "wave",         "parade",       "random",       "fixed",     "pulse",         "fireworks",  "swirl",
    "random_float", "random_drift", "corners_drop", "side_drop", "fountain_drop", "jump_drop",  "leaves"};
inline constexpr std::array<std::string_view, 3> kLaunchSides = {"both", "left", "right"};
inline constexpr std::array<std::string_view, 2> kCountModes = {"per_message", "per_emoji"};

inline constexpr std::array<Field<EmoteWallArea>, 4> kArea = {{
    {.key = "x", .kind = Kind::number, .member = &EmoteWallArea::x, .code = "emote_wall_area", .min = 0, .max = 100},
    {.key = "y", .kind = Kind::number, .member = &EmoteWallArea::y, .code = "emote_wall_area", .min = 0, .max = 100},
    {.key = "w", .kind = Kind::number, .member = &EmoteWallArea::w, .code = "emote_wall_area", .min = 1, .max = 100},
    {.key = "h", .kind = Kind::number, .member = &EmoteWallArea::h, .code = "emote_wall_area", .min = 1, .max = 100},
}};
// x + w and y + h may reach a hair past 100, so an area drawn to the edge is
// never refused for rounding.
inline constexpr double kAreaEdge = 100.001;

using R = EmoteWallRule;
inline constexpr std::array<Field<R>, 29> kRule = {{
    {.key = "id", .kind = Kind::text, .member = &R::id, .code = "emote_wall_rule", .min = 1, .max = 64,
     .unique = true, .fresh_id_when_absent = true},
    {.key = "name", .kind = Kind::text, .member = &R::name, .code = "emote_wall_rule", .min = 0, .max = 160},
    {.key = "enabled", .kind = Kind::boolean, .member = &R::enabled},
    {.key = "trigger", .kind = Kind::word, .member = &R::trigger, .code = "emote_wall_trigger", .words = kTriggers},
    {.key = "pattern", .kind = Kind::text, .member = &R::pattern, .code = "emote_wall_rule", .min = 0, .max = 512},
    {.key = "caseSensitive", .kind = Kind::boolean, .member = &R::case_sensitive},
    {.key = "audience", .kind = Kind::word, .member = &R::audience, .code = "emote_wall_source", .words = kAudiences},
    {.key = "source", .kind = Kind::word, .member = &R::source, .code = "emote_wall_source", .words = kSources},
    {.key = "content", .kind = Kind::word, .member = &R::content, .code = "emote_wall_mode", .words = kContents},
    {.key = "imageId", .kind = Kind::text, .member = &R::image_id, .code = "emote_wall_media", .min = 0,
     .max = 256, .shape = Shape::file_name},
    {.key = "soundId", .kind = Kind::text, .member = &R::sound_id, .code = "emote_wall_media", .min = 0,
     .max = 256, .shape = Shape::file_name},
    {.key = "mode", .kind = Kind::word, .member = &R::mode, .code = "emote_wall_mode", .words = kModes},
    {.key = "launchSide", .kind = Kind::word, .member = &R::launch_side, .code = "emote_wall_motion",
     .words = kLaunchSides},
    {.key = "collisions", .kind = Kind::boolean, .member = &R::collisions},
    {.key = "bounce", .kind = Kind::number, .member = &R::bounce, .code = "emote_wall_motion", .min = 0, .max = 100},
    {.key = "count", .kind = Kind::integer, .member = &R::count, .code = "emote_wall_range", .min = 1, .max = 40},
    {.key = "countMode", .kind = Kind::word, .member = &R::count_mode, .code = "emote_wall_range",
     .words = kCountModes},
    {.key = "duration", .kind = Kind::number, .member = &R::duration, .code = "emote_wall_range", .min = 0.4,
     .max = 30},
    {.key = "size", .kind = Kind::number, .member = &R::size, .code = "emote_wall_range", .min = 16, .max = 400},
    {.key = "sizeVariation", .kind = Kind::number, .member = &R::size_variation, .code = "emote_wall_range",
     .min = 0, .max = 80},
    {.key = "speed", .kind = Kind::number, .member = &R::speed, .code = "emote_wall_range", .min = 0.2, .max = 3},
    {.key = "spread", .kind = Kind::number, .member = &R::spread, .code = "emote_wall_range", .min = 0, .max = 100},
    {.key = "rotation", .kind = Kind::number, .member = &R::rotation, .code = "emote_wall_range", .min = 0,
     .max = 720},
    {.key = "opacity", .kind = Kind::number, .member = &R::opacity, .code = "emote_wall_range", .min = 5, .max = 100},
    {.key = "stagger", .kind = Kind::number, .member = &R::stagger, .code = "emote_wall_range", .min = 0, .max = 1},
    {.key = "volume", .kind = Kind::number, .member = &R::volume, .code = "emote_wall_range", .min = 0, .max = 100},
    {.key = "cooldown", .kind = Kind::number, .member = &R::cooldown, .code = "emote_wall_range", .min = 0,
     .max = 300},
    {.key = "userCooldown", .kind = Kind::number, .member = &R::user_cooldown, .code = "emote_wall_range",
     .min = 0, .max = 3600},
    {.key = "area", .kind = Kind::record, .code = "emote_wall_area"},
}};
// The codes in the order a rule is checked: only the first refusal is given,
// so the order is part of the answer. After them come the checks across
// fields: a pattern for a pattern trigger, then a picture for picture content.
inline constexpr std::array<std::string_view, 8> kRuleCheckOrder = {
    "emote_wall_rule",   "emote_wall_trigger", "emote_wall_source", "emote_wall_mode",
    "emote_wall_motion", "emote_wall_media",   "emote_wall_range",  "emote_wall_area"};

inline constexpr std::array<Field<EmoteWallSettings>, 4> kSettings = {{
    {.key = "enabled", .kind = Kind::boolean, .member = &EmoteWallSettings::enabled},
    {.key = "firstMatch", .kind = Kind::boolean, .member = &EmoteWallSettings::first_match},
    {.key = "maxActive", .kind = Kind::integer, .member = &EmoteWallSettings::max_active,
     .code = "emote_wall_limits", .min = 10, .max = 160},
    {.key = "rules", .kind = Kind::list, .code = "emote_wall_limits", .max = kMaxRules},
}};

}  // namespace korvanel::chat_effects::tables
