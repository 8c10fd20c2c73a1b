// The sticker image of a paid sticker, searched in the raw payload its chat
// service sent: an image URL under an image-like key, or the image of a
// known YouTube sticker id ("stickerId" or "sticker_id") from the sticker
// table. The alerts show it and the throwing sticker throws it. A URL found
// here reaches an overlay page only, so the check keeps that page from
// being pointed at this machine or its local network.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace korvanel::chat {

// Every visited value of a search takes one unit of its budget, which the
// whole search shares.
inline constexpr std::size_t kPayloadSearchBudget = 512;

// The first acceptable sticker image URL under image-like keys, searched
// depth first (nothing at depth 8 or below; `budget` shared by the whole
// search). Keys naming an avatar, author, donor or profile are never
// entered.
std::optional<std::string> sticker_image_from_payload(const nlohmann::json& value, std::size_t depth,
                                                      bool sticker_context, std::size_t& budget);
// The same over a whole payload with a fresh budget.
std::optional<std::string> sticker_image_from_payload(const nlohmann::json& raw);

// Depth-first; nothing at depth 8 or below, and every visited value takes
// one unit of `budget`. Objects try their own two keys first, then their
// values in key order. Never fails.
std::optional<std::string> find_known_sticker_image(const nlohmann::json& value, std::size_t depth,
                                                    std::size_t& budget);
// The image of a known YouTube sticker id the payload carries.
std::optional<std::string> known_sticker_image_url(const nlohmann::json& raw);

// An absolute https URL without user info, on a host that is not this
// machine or its local network, in its normalised written form.
std::optional<std::string> acceptable_image_url(std::string_view text);

}  // namespace korvanel::chat
