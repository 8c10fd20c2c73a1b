// The video's watch page: whether it shows music credits (the "Music in
// this video" rows or the structured description's music section). Every
// failure answers undecided.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "donation_music/resolver/resolver.h"

namespace korvanel::donation_music::resolver::music_credits {

enum class WatchPageCredits { shown, not_shown, undecided };
std::optional<bool> to_optional(WatchPageCredits presence);

inline constexpr std::size_t kMaxPageBytes = 4 * 1024 * 1024;

// Blocking: one HTTPS request without redirects, 2 s to connect, 5 s in all.
WatchPageCredits fetch_watch_page_credits(std::string_view video_id, const CancelFlag& cancel);
WatchPageCredits parse_watch_page(std::string_view video_id, std::string_view body);

enum class Assignment { found, absent, malformed };
Assignment find_script_assignment(std::string_view script, std::string_view name, nlohmann::json& out);
WatchPageCredits read_music_section(const nlohmann::json& items);
// Reads only the given value; never fails: what does not fit answers
// undecided, not shown or nothing.
WatchPageCredits read_description_panels(const nlohmann::json& data);
// A text value ({"simpleText"} or {"runs":[{"text"}...]}) trimmed, not empty
// and at most 4,096 bytes; a present but unusable `simpleText` never falls
// back to `runs`.
std::optional<std::string> credit_text(const nlohmann::json& value);

}  // namespace korvanel::donation_music::resolver::music_credits
