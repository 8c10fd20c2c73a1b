// The per-session donation-music settings document: the master switch, the
// price tiers, the overlay player's look and volume, the streamer's reviewed
// clips and the skip hotkey; their defaults, JSON forms, validation (which
// also normalises) and the tier choice. Pure: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/decimal.h"
#include "core/error.h"
#include "core/time.h"

namespace korvanel::donation_music {

struct MusicTier {
    std::string id = "base";
    bool enabled = true;
    std::string threshold_vnd = "20000";
    std::uint32_t clip_seconds = 5;
    bool copyright_guard = true;
    friend bool operator==(const MusicTier&, const MusicTier&) = default;
};

struct HotkeySettings {
    bool enabled = true;
    std::string binding = "F9";
    friend bool operator==(const HotkeySettings&, const HotkeySettings&) = default;
};

enum class ReviewDecision { allow, block };

struct ReviewedClip {
    std::string video_id;
    std::uint32_t start_seconds = 0;
    std::uint32_t end_seconds = 0;
    std::string reference_url;
    ReviewDecision decision = ReviewDecision::block;
    time::PreciseTime valid_until{};
    bool rights_confirmed = false;
    std::string attribution;
    friend bool operator==(const ReviewedClip&, const ReviewedClip&) = default;
};

struct MusicSettings {
    std::uint32_t schema_version = 1;
    bool enabled = false;
    std::vector<MusicTier> tiers{MusicTier{}};
    std::string design = "studio";
    std::uint32_t volume = 70;
    bool unguarded_acknowledged = false;
    std::vector<ReviewedClip> reviewed_clips;
    HotkeySettings skip_hotkey;
    friend bool operator==(const MusicSettings&, const MusicSettings&) = default;
};

// The stretch of a video a request plays, in milliseconds of the video.
struct ClipWindow {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::uint64_t duration_ms = 0;
    bool start_reset = false;  // the requested start was unusable: the clip starts at 0
};

MusicSettings default_music_settings();

// Validated and normalised copy (guards on, acknowledgement off, thresholds
// in canonical decimal text); the error's code and text are the same
// "music_*" code.
Result<MusicSettings> validate_settings(MusicSettings settings);
Status validate_reviewed_clips(const std::vector<ReviewedClip>& clips);
// Digits and at most one point, 1..64 characters once trimmed; no sign.
Result<Decimal> parse_amount(std::string_view text);
// The enabled tier with the greatest threshold the amount reaches; none when
// music is off or no tier is reached.
Result<std::optional<MusicTier>> match_tiers(const MusicSettings& settings, std::string_view amount_vnd);
Result<ClipWindow> clip_window(std::uint64_t start_seconds, bool start_invalid, std::uint64_t duration_ms,
                               std::uint32_t clip_seconds);

// Reading: unknown keys skipped, a repeated key, a wrong type or a missing
// key of a reviewed clip refused; absent keys of the other records take
// their defaults. The error text is the reader's message.
Result<MusicSettings> read_music_settings(std::string_view text);
Result<MusicSettings> read_music_settings_value(const nlohmann::json& value);
// Writing: keys in field order (stored text, route bodies, overlay state).
std::string to_text(const MusicSettings& settings);
nlohmann::ordered_json to_ordered_json(const MusicSettings& settings);
nlohmann::ordered_json to_ordered_json(const MusicTier& tier);
nlohmann::json to_json(const MusicSettings& settings);

}  // namespace korvanel::donation_music
