// ZyPage: the page address and the mapping of its records. The realtime
// stream's records and the music queue's entries both become MoneyEvents
// here; the music item id is what lets the engine recognise the queue entry
// of a donation it has already counted. Pure functions: each gives a value
// or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "engine_records/money_event.h"

namespace korvanel::connectors::zypage {

// ZyPage's web site (pages and the queue API) and the hosted realtime
// database behind its donation pages.
inline constexpr std::string_view kWebHost = "zypage.com";
inline constexpr std::string_view kRealtimeHost = "zypage-default-rtdb.firebaseio.com";

// The page identifier of "https://zypage.com/.../donate-music/<id>" (or
// donate-message, or www.), or a bare identifier of 20 or more hexadecimal
// digits. The identifier goes into request paths, so only 1..128 of
// A-Z a-z 0-9 - _ are accepted. Callers report nothing as
// "invalid_zypage_overlay_url".
std::optional<std::string> parse_overlay_url(std::string_view text);

// The record kind as lower-case ASCII letters only ("Donate_Music" ->
// "donatemusic"); an absent kind is "donate".
std::string normalize_kind(const std::optional<std::string>& kind);

// A realtime record (flat, or wrapped as {"type": "add", "data": {...}}) as a
// donation or music donation; nothing for any other record.
std::optional<runtime::MoneyEvent> map_donation(const Json& record, std::string_view default_currency);

// "music:<key>" of a music-queue entry ({"order": {...}, "music": {...}}).
std::optional<std::string> music_item_id(const Json& entry);

// A music-queue entry as a "donate_music" event (amount 0 allowed).
std::optional<runtime::MoneyEvent> map_rest_donation(const Json& entry, std::string_view shop_currency);

struct QueueContents {
    std::string shop_currency;
    std::vector<Json> entries;
};
// The shop currency and the entries of a music-queue answer; nothing when it
// lacks "data", "donate" or "music" as objects.
std::optional<QueueContents> read_queue_response(const Json& response, std::string_view default_currency);

}  // namespace korvanel::connectors::zypage
