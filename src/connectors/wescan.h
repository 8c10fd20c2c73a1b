// WeScan: the donation banner address and the mapping of the notifications
// its Pusher channel delivers. Pure functions, shared by the live task and
// the replay of stored raw frames, so a replayed frame gives the same event
// and the same external id as the live one did.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "engine_records/money_event.h"

namespace korvanel::connectors::wescan {

// The hosts of WeScan's API and of the stream site (banner pages and their
// scripts); the site's bare and www names are accepted in banner addresses.
inline constexpr std::string_view kApiHost = "api.wescan.vn";
inline constexpr std::string_view kStreamHost = "stream.wescan.vn";
inline constexpr std::string_view kSiteHost = "wescan.vn";

// The banner identifier (16..128 of A-Z a-z 0-9 - _) of
// "https://<stream or site host>/donation/banner/<id>"; nothing for any other
// text. Callers report nothing as "invalid_wescan_banner_url".
std::optional<std::string> parse_banner_url(std::string_view text);

// True for a payload to drop without a report: not a donation, a test or
// preview, an add-on, or a blocked entry.
bool is_test_donation(const Json& payload);

// The donation of a notification payload, or nothing (skipped payloads
// included). The time falls back to the current time when the payload has
// no usable one.
std::optional<runtime::MoneyEvent> map_donation(const Json& payload);

}  // namespace korvanel::connectors::wescan
