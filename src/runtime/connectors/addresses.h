// The address rules of the platforms, as the settings check, the
// normalisation and the launch configuration need them. Each gives a result
// or nothing; callers give nothing its own error text. The platform hosts
// are fixed here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace korvanel::runtime::connectors {

inline constexpr std::string_view kDefaultOneCommeLocalUrl = "http://localhost:11180";

// The hosts of the platforms' public sites.
inline constexpr std::string_view kWescanSiteHost = "wescan.vn";
inline constexpr std::string_view kWescanStreamHost = "stream.wescan.vn";
inline constexpr std::string_view kStreamElementsWidgetHost = "streamelements.com";
inline constexpr std::string_view kStreamlabsHost = "streamlabs.com";
inline constexpr std::string_view kGankStreamHost = "stream.gank.gg";
inline constexpr std::string_view kZypageHost = "zypage.com";

// A URL split into its parts (no percent-decoding). Only absolute URLs with
// a host ("scheme://host...") parse.
struct ParsedUrl {
    std::string scheme;    // lower case
    std::string userinfo;  // before "@", may be empty
    std::string host;      // lower case, brackets of IPv6 kept off
    bool ipv6 = false;
    std::optional<std::uint16_t> port;
    std::string path;      // "/" when empty
    std::optional<std::string> query;     // after "?", without it
    std::optional<std::string> fragment;  // after "#", without it
    std::string to_string() const;
};
std::optional<ParsedUrl> parse_url(std::string_view text);

// YouTube's hosts: the main site (bare, "m." and "www."), the short-link
// domain (bare and "www.") and the studio.
inline constexpr std::string_view kYoutubeDomain = "youtube.com";
inline constexpr std::string_view kYoutubeWwwHost = "www.youtube.com";
inline constexpr std::string_view kYoutubeShortDomain = "youtu.be";
inline constexpr std::string_view kYoutubeStudioHost = "studio.youtube.com";

namespace addresses {
// The video id of the address the streamer gave for the YouTube web source:
// a bare id, or https without user or port on YouTube's hosts as
// "youtu.be/<id>", "/watch?v=<id>", "/live_chat?v=<id>", "/live|shorts|embed/<id>"
// (a "v" beside it must name the same id), studio "/live_chat?v=<id>" or
// "/video/<id>/livestreaming". Several "v" values or any other shape: nothing.
std::optional<std::string> parse_live_url(std::string_view text);
// The lenient reading for addresses found in YouTube's own answers: http too,
// the first "v", extra path segments ignored.
std::optional<std::string> video_id_from_url(std::string_view text);
// "https://www.youtube.com/live_chat?...v=<video_id>..." with exactly one "v".
bool is_live_chat_page_url(std::string_view url, std::string_view video_id);
// 24 bytes: "UC" and 22 of A-Z a-z 0-9 "_" "-".
bool is_channel_id(std::string_view text);
// The text of a JSON string that is a channel id.
std::optional<std::string> channel_id_from_value(const nlohmann::json& value);
// The one canonical form of a channel address: "https://www.youtube.com"
// with "/@<handle>", "/c/<name>", "/user/<name>" or "/channel/<UC id>", the
// name decoded and checked and written percent-encoded again; a trailing
// "/live" or "/streams", the query and the fragment dropped.
std::optional<std::string> parse_channel_url(std::string_view text);
// A percent-decoded handle or name: UTF-8 of letters, digits, "-", ".", "_",
// and characters from U+00A0 up that are not white space.
std::optional<std::string> decode_channel_segment(std::string_view text);
// The banner identifier of a WeScan donation banner address.
std::optional<std::string> wescan_banner_id(std::string_view text);
// The widget address of a StreamElements widget URL (room/widget/token).
std::optional<std::string> streamelements_widget(std::string_view text);
// The widget token of a Streamlabs alert-box URL (".../alert-box/v3/<token>").
std::optional<std::string> streamlabs_widget_token(std::string_view text);
// The normalised origin of a loopback OneComme address (port 11180 by default).
std::optional<std::string> onecomme_local_origin(std::string_view text);
// The Gank user id of an overlay address (or a bare id).
std::optional<std::string> gank_user_id(std::string_view text);
// The page identifier of a ZyPage page address: the path segment after the
// first "donate-music" or "donate-message" of an https address on the site
// (or its www. form), or a bare identifier of 20 or more hexadecimal digits.
// The identifier goes into request paths, so only 1..128 of A-Z a-z 0-9 - _
// are accepted. The settings check and the ZyPage client share this rule.
std::optional<std::string> zypage_page_id(std::string_view text);
// "https://www.youtube.com/watch?v=<id>".
std::string youtube_watch_url(std::string_view video_id);
}  // namespace addresses

}  // namespace korvanel::runtime::connectors
