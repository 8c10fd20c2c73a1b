// The video's watch page: whether it shows music credits (the "Music in
// this video" rows or the structured description's music section). Every
// failure answers undetermined.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "donation_music/resolver/resolver.h"

namespace korvanel::donation_music::resolver::music_credits {

enum class CreditPresence { present, absent, undetermined };
std::optional<bool> to_optional(CreditPresence presence);

inline constexpr std::size_t kMaxPageBytes = 4 * 1024 * 1024;

// Blocking: one HTTPS request without redirects, 2 s to connect, 5 s in all.
CreditPresence fetch_watch_page_credits(std::string_view video_id, const CancelFlag& cancel);
CreditPresence parse_watch_page(std::string_view video_id, std::string_view body);

enum class Assignment { found, absent, malformed };
Assignment find_script_assignment(std::string_view script, std::string_view name, nlohmann::json& out);
CreditPresence read_music_section(const nlohmann::json& items);
CreditPresence read_description_music_section(const nlohmann::json& data);
std::optional<std::string> metadata_text(const nlohmann::json& value);

}  // namespace korvanel::donation_music::resolver::music_credits
