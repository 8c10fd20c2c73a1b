// The one check every image address taken from chat passes before an overlay
// shows it or the program downloads it: https on a few fixed image hosts of
// YouTube and Google, nothing else. Viewers and services control these
// addresses, so the check refuses rather than repairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvanel::chat {

// YouTube's static-content host (gift pictures), the two channel-image hosts,
// the user-content hosts lh1..lh6 and the font service's Noto emoji images.
inline constexpr std::string_view kGiftAssetHost = "www.gstatic.com";
inline constexpr std::string_view kChannelImageHosts[] = {"yt3.ggpht.com", "yt4.ggpht.com"};
inline constexpr std::string_view kUserContentDomain = "googleusercontent.com";
inline constexpr std::string_view kFontServiceHost = "fonts.gstatic.com";
inline constexpr std::size_t kMaxImageUrlBytes = 2048;

// The address in its parsed, serialised form (host lower-cased, the default
// port dropped, dot segments resolved, unsafe characters percent-encoded)
// when it passes; nothing otherwise. Only "scheme://host..." texts parse, and
// white space or control characters anywhere refuse the text.
std::optional<std::string> validate_image_url(std::string_view text);

// The address when it is exactly an https gift asset image of YouTube
// ("//host/..." gets "https:" in front): the static-content host, no user,
// port, query or fragment, "/youtube/img/pdg/gift/assets/" and a plain file
// name of 1..160 bytes ending in ".png" or ".webp", optionally "=w<n>-h<n>"
// (each 1..2048 in 1..4 digits); at most 512 bytes.
std::optional<std::string> gift_asset_image_url(std::string_view text);

struct GiftImage {
    std::string url;
    std::int64_t width = 0;
};
// Of JSON entries {"url", "width"}: the widest one with an accepted gift
// asset address (width capped at 2048; on a tie the later entry).
std::optional<GiftImage> widest_gift_image(const std::vector<nlohmann::json>& entries);

// Chat text arrives with "&lt;", "&gt;", "&quot;", "&#39;" and "&amp;"
// encoded; each is replaced in that order, "&amp;" last so that a text
// encoded once is decoded once. The result may hold markup characters:
// pages put it into the page as text, never as markup.
std::string decode_html_entities(std::string_view text);

}  // namespace korvanel::chat
