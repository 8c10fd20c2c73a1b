// YouTube live-chat messages in the Data API's JSON form ({id, snippet,
// authorDetails}) to money events: super chats, super stickers, new members,
// membership gifts and received gift memberships. StreamElements relays the
// chat in this form and the raw log keeps it so; the mappers do not care
// where the JSON came from. Pure: no state, no failure but "no event".
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "engine_records/money_event.h"

namespace korvanel::connectors::youtube_stream {

// "superChatEvent", "superStickerEvent", "newSponsorEvent" and
// "membershipGiftingEvent"; every other type gives nothing.
std::optional<runtime::MoneyEvent> map_live_chat_message(const Json& message);
// "giftMembershipReceivedEvent": a membership of the viewer who received it,
// external id "<id>:gift-received", raw {giftReceived, recipientRedacted}.
std::optional<runtime::MoneyEvent> map_gift_membership_received(const Json& message);

runtime::Donor read_donor(const Json* author_details);
std::optional<std::string> new_sponsor_level(const Json* new_sponsor_details);

// The three identifiers the Streamlabs chat poller needs of a broadcast.
struct LiveBroadcastTarget {
    std::string video_id;
    std::string channel_id;
    std::string live_chat_id;
};
// The current broadcast of a Data API broadcast list ({items: [...]}): of the
// items with a live chat, the one with the greatest start text (the later on
// a tie). Nothing when no item has a live chat; "streamlabs_chat_schema" when
// the list is not one or the chosen item's identifiers are malformed.
Result<std::optional<LiveBroadcastTarget>> parse_broadcast(const Json& value);

// Registers both mappers with connector supervision ("youtube",
// "youtube_gift_received") for the StreamElements relay and replay.
void register_youtube_stream_mappers();

}  // namespace korvanel::connectors::youtube_stream
