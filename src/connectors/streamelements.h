// StreamElements: the widget address and the mapping of the Astro feed
// messages ("channel.activities" and the relayed YouTube "channel.chat.message")
// to paid events, to gift-received alert records, and to the payload kept in
// the raw frame (a gifted membership's recipient is left out of it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "engine_records/money_event.h"

namespace korvanel::connectors::streamelements {

// The parts of "https://streamelements.com/host/<room>/<widget>/<token>".
// The token is a credential of the streamer's account.
struct WidgetUrl {
    std::string room;
    std::string widget;
    std::string token;
};
std::optional<WidgetUrl> validate_widget_url(std::string_view text);

// True for JSON true, 1, "1" and "true" in any letter case.
bool bool_field(const Json* value);

// The paid event of an Astro message (tip, super chat or sticker,
// membership, gift purchase), or nothing.
std::optional<runtime::MoneyEvent> map_message(const Json& astro_message);
// The "channel.activities" part of it.
std::optional<runtime::MoneyEvent> map_activity(const Json& astro_message);
// The recipient of a gifted membership, as an alert-only record.
std::optional<runtime::MoneyEvent> map_gift_received(const Json& astro_message);
// What the raw frame keeps of the message.
Json stored_payload(const Json& astro_message);

}  // namespace korvanel::connectors::streamelements
