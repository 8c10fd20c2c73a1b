// Streamlabs: the alert-box address and the mapping of what its socket
// delivers. An event argument may hold several event objects ("envelopes"),
// each with a list of alert messages, from two worlds: Streamlabs tips and
// the YouTube paid events Streamlabs relays. One envelope message becomes one
// normalized message (also the stored raw payload), which maps to at most one
// money event; a stored normalized message maps again to the same event.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "engine_records/money_event.h"

namespace korvanel::connectors::streamlabs {

// The widget token of an "https://streamlabs.com/alert-box/v3/<token>" address.
std::optional<std::string> parse_alert_box_url(std::string_view text);

// One alert message inside an event object ("envelope"): copies of both and
// the message's index.
struct StreamlabsMessageItem {
    Json event;
    Json message;
    std::uint64_t index = 0;
};
using Item = StreamlabsMessageItem;

// The envelopes inside a value, depth-first (depth 7 and beyond not examined,
// at most 128).
std::vector<Json> find_message_list(const Json& value);
// The items of the event objects, in event order and then list order: the
// list is the first of "message", "messages", "data" held (null counts as
// held; a value that is no array is a list of one); an index is the carried
// "_messageIndex" of a one-element list, else the element's position.
// Elements that are no object give no item.
std::vector<StreamlabsMessageItem> message_items(std::vector<Json> events);
// Every normalized message of a socket event argument, in search order.
std::vector<Json> expand_messages(const Json& argument);
// The money event of the first item of a value (normally a normalized message).
std::optional<runtime::MoneyEvent> map_event(const Json& value);
// The recipients of gifted YouTube memberships found in a value: alert-only
// "membership" events whose raw is only the two redaction flags.
std::vector<runtime::MoneyEvent> gift_received_items(const Json& value);

bool provider_is_youtube(const Json& envelope);
bool is_donation_event(const Json& envelope);
bool is_gift_received(const Json& envelope, const Json& message);
// True for JSON true, 1, "1" or "true" in any case under any of the keys.
bool flag_field(const Json& object, std::initializer_list<std::string_view> keys);
std::optional<std::string> membership_level(const Json& message);
runtime::Donor donor_identity(const Json& message);
std::string event_identity(const Item& item, const Json& normalized);
// Exact amount / 1,000,000 as normalised decimal text, when above zero.
std::optional<std::string> micros_to_amount(std::string_view text);

}  // namespace korvanel::connectors::streamlabs
