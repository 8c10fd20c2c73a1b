// Jewel gifts of the YouTube live chat: small animated gifts that carry a
// sender, a text ("sent Bow") and a picture but no price. They become money
// events without money that the engine shows and the throw triggers throw,
// and never move the timer.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "engine_records/money_event.h"

namespace korvanel::connectors::youtube_web::jewels {

// {"giftMessageViewModel": {...}} as a "super_sticker" without money;
// `occurred_at` is the caller's (the view model has no time of its own).
std::optional<runtime::MoneyEvent> parse_gift(const Json& item, runtime::Instant occurred_at);

// The gift picture of a stored jewel gift event, when its kept copy still
// reads as the same gift (same id, donor name and text) and it is not marked
// recovered; nothing for an edited or foreign event of the same shape.
std::optional<std::string> gift_event(const runtime::MoneyEvent& event);

}  // namespace korvanel::connectors::youtube_web::jewels
