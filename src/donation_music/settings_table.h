// The donation-music settings document's tables: the keys of the settings,
// a price tier and a reviewed clip in the order they are written, with their
// bounds, allowed words and the code each is refused with. The validator
// checks the bounds through them, the writer walks them, and the music
// editor's copy is generated from them.
#pragma once

#include <array>
#include <string_view>

#include "core/document_table.h"
#include "donation_music/settings.h"

namespace korvanel::donation_music::tables {

using document::Field;
using document::Kind;
using document::Length;
using document::Shape;

inline constexpr std::array<std::string_view, 2> kDecisions = {"allow", "block"};
inline constexpr std::array<std::string_view, 6> kDesigns = {"neon", "vinyl", "float", "studio", "minimal", "cassette"};

// The last second of a video a reviewed clip may reach (a whole day).
inline constexpr double kReviewEndMaxSeconds = 86400;

// Record and list fields, and fields whose check needs more than a bound (a
// threshold's decimal text, a clip's link and its span, the hotkey's
// binding), are checked by the validator's own code at their place.
using S = MusicSettings;
inline constexpr std::array<Field<S>, 8> kSettings = {{
    {.key = "schemaVersion", .kind = Kind::integer, .member = &S::schema_version,
     .code = "music_schema_version_unsupported", .min = 1, .max = 1},
    {.key = "enabled", .kind = Kind::boolean, .member = &S::enabled},
    {.key = "tiers", .kind = Kind::list, .code = "music_too_many_tiers", .max = 32},
    {.key = "design", .kind = Kind::word, .member = &S::design, .code = "music_player_settings_invalid",
     .words = kDesigns},
    {.key = "volume", .kind = Kind::integer, .member = &S::volume, .code = "music_player_settings_invalid", .min = 0,
     .max = 100},
    {.key = "unguardedAcknowledged", .kind = Kind::boolean, .member = &S::unguarded_acknowledged},
    {.key = "reviewedClips", .kind = Kind::list, .code = "music_rights_evidence_invalid", .max = 256},
    {.key = "skipHotkey", .kind = Kind::record, .code = "music_hotkey_invalid"},
}};

using T = MusicTier;
inline constexpr std::array<Field<T>, 5> kTier = {{
    {.key = "id", .kind = Kind::text, .member = &T::id, .code = "music_tier_id_invalid", .min = 1, .max = 80,
     .shape = Shape::identifier},
    {.key = "enabled", .kind = Kind::boolean, .member = &T::enabled},
    {.key = "thresholdVnd", .kind = Kind::text, .member = &T::threshold_vnd},
    {.key = "clipSeconds", .kind = Kind::integer, .member = &T::clip_seconds, .code = "music_clip_duration_invalid",
     .min = 1, .max = 600},
    {.key = "copyrightGuard", .kind = Kind::boolean, .member = &T::copyright_guard},
}};

// A clip's span also needs its start before its end.
using C = ReviewedClip;
inline constexpr std::string_view kEvidenceInvalid = "music_rights_evidence_invalid";
inline constexpr std::array<Field<C>, 8> kClip = {{
    {.key = "videoId", .kind = Kind::text, .member = &C::video_id, .code = kEvidenceInvalid, .min = 11, .max = 11,
     .shape = Shape::identifier},
    {.key = "startSeconds", .kind = Kind::integer, .member = &C::start_seconds, .code = kEvidenceInvalid,
     .min = 0, .max = kReviewEndMaxSeconds},
    {.key = "endSeconds", .kind = Kind::integer, .member = &C::end_seconds, .code = kEvidenceInvalid, .min = 0,
     .max = kReviewEndMaxSeconds},
    {.key = "referenceUrl", .kind = Kind::text, .member = &C::reference_url, .code = kEvidenceInvalid, .min = 0,
     .max = 2048},
    {.key = "decision", .kind = Kind::word, .words = kDecisions},
    // An RFC 3339 date and time.
    {.key = "validUntil", .kind = Kind::text},
    {.key = "rightsConfirmed", .kind = Kind::boolean, .member = &C::rights_confirmed},
    {.key = "attribution", .kind = Kind::text, .member = &C::attribution, .code = kEvidenceInvalid, .min = 0,
     .max = 512, .length = Length::code_points, .no_control = true},
}};

}  // namespace korvanel::donation_music::tables
