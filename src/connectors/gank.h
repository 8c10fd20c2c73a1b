// Gank: the overlay address, the media-share socket address and the mapping
// of its donation alerts and membership notifications. Pure functions,
// shared by the socket task, the webhook and the replay of stored frames.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "engine_records/money_event.h"

namespace korvanel::connectors::gank {

inline constexpr std::string_view kSource = "gank";
// The host of Gank's API, which serves the media-share socket.
inline constexpr std::string_view kApiHost = "api.gank.gg";

// The Gank user id of an overlay address on the stream host, or of a bare id
// (20 or more hex digits and "-"); nothing otherwise. Callers report nothing
// as "invalid_gank_overlay_url".
std::optional<std::string> parse_overlay_url(std::string_view text);

inline constexpr std::string_view kSocketOrigin = "wss://api.gank.gg";
// "<origin>/v1/ws/users/media-share?page=alert-and-tts&source=streaming&user_id=<id>".
std::string media_share_socket_url(std::string_view user_id, std::string_view origin = kSocketOrigin);

// A donation alert ("ALERT_AND_TTS") of the socket, or nothing.
std::optional<runtime::MoneyEvent> map_donation(const Json& frame);

// A paid membership notification ("USER_MEMBERSHIP.TX_SUCCEED" with payment
// status "SUCCEED") of the webhook, or nothing.
std::optional<runtime::MoneyEvent> map_membership(const Json& payload);

}  // namespace korvanel::connectors::gank
