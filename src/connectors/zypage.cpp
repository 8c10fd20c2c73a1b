/*
 * Turns ZyPage JSON into MoneyEvents without I/O or stored state. A stream record goes to
 * map_donation. A queue answer goes to read_queue_response, and each entry it returns can then be
 * passed to map_rest_donation together with the shop currency found there. Both mappers read
 * values through ordered lists of alias keys, give up on the first missing or unreadable
 * essential, and build external_id last from the best identifier present. When both sources carry
 * the same music key, both ids are "music:" plus that key, which ties the two views of one
 * donation together.
 */
#include "connectors/zypage.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "chat/money_text.h"
#include "connectors/tasks/fields.h"
#include "core/decimal.h"
#include "core/text.h"
#include "runtime/connectors/addresses.h"

namespace korvanel::connectors::zypage {

namespace {

using tasks::first_string_field;
using Keys = std::initializer_list<std::string_view>;

// Alias keys, in order of preference.
const Keys kAmountKeys{"amount", "money", "value"};
const Keys kCurrencyKeys{"currency", "currency_code", "currencyCode"};
const Keys kDonorIdKeys{"user_id", "donor_id"};
const Keys kDonorNameKeys{"name", "donor_name", "sender"};
const Keys kMessageKeys{"text", "message", "note"};
const Keys kTimeKeys{"created_at", "createdAt", "time", "timestamp"};
// The first of these that yields a string becomes external_id without a prefix, so changing the
// order changes the ids of records that carry several of them.
const Keys kPaymentIdKeys{"id", "donate_id", "transaction_id", "transactionId", "payment_id", "uuid"};
const Keys kOrderIdKeys{"id", "order_id", "transaction_id", "time"};

// Compared with the output of normalize_kind, so an entry with a capital, digit or underscore
// could never match.
constexpr std::array<std::string_view, 5> kAcceptedKinds{"music", "donate", "donation", "donatemusic",
                                                         "musicdonation"};

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained without type checks. A key holding JSON null still gives a pointer. The pointer leads
// into the given object and is valid only while that object lives unchanged.
const Json* zypage_field(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The first time key present at all decides, whatever its value.
const Json* first_present(const Json& object, Keys keys) {
    for (auto k : keys) {
        if (const Json* v = zypage_field(object, k)) return v;
    }
    return nullptr;
}


// The queue answer carries "donate" and "info" either as objects or as the
// JSON text of one.
std::optional<Json> as_object(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_object()) return *value;
    if (!value->is_string()) return std::nullopt;
    // One level of text is unwrapped: a string whose parsed content is again a string is refused.
    auto parsed = parse_peer_json(value->get_ref<const std::string&>());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::string upper(std::string_view s) { return text::to_upper_full(s); }

}  // namespace

std::optional<std::string> parse_overlay_url(std::string_view text) {
    return runtime::connectors::addresses::zypage_page_id(text);
}

std::string normalize_kind(const std::optional<std::string>& kind) {
    if (!kind) return "donate";
    std::string out;
    for (char c : text::to_lower_full(*kind)) {
        // Drops digits, separators and non-ASCII letters. A kind that is present but has no
        // letters, such as "123", becomes an empty string, which map_donation refuses, while an
        // absent kind passes as "donate".
        if (c >= 'a' && c <= 'z') out += c;
    }
    return out;
}

std::optional<runtime::MoneyEvent> map_donation(const Json& record, std::string_view default_currency) {
    if (!record.is_object()) return std::nullopt;
    const Json* type = zypage_field(record, "type");
    // Only the exact text "add" marks a wrapper; in a flat record the same field holds the kind.
    // From here on the donation's fields come from the body, because the wrapper's own "add" is
    // not an accepted kind.
    const bool wrapped = type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "add";
    const Json* body_ptr = wrapped ? zypage_field(record, "data") : &record;
    if (body_ptr == nullptr || !body_ptr->is_object()) return std::nullopt;
    const Json& body = *body_ptr;

    const std::string kind = normalize_kind(first_string_field(body, {"type", "kind"}));
    if (std::find(kAcceptedKinds.begin(), kAcceptedKinds.end(), kind) == kAcceptedKinds.end()) return std::nullopt;
    const auto amount_text = first_string_field(body, kAmountKeys);
    if (!amount_text) return std::nullopt;
    const std::string currency = upper(first_string_field(body, kCurrencyKeys).value_or(std::string(default_currency)));
    auto amount = chat::parse_zypage_amount(*amount_text, currency);
    if (!amount) return std::nullopt;

    std::optional<std::string> music_key;
    bool music = false;
    if (const Json* m = zypage_field(body, "music"); m != nullptr && m->is_object()) {
        music_key = first_string_field(*m, {"key"});
        if (!music_key) music_key = first_string_field(body, {"music_key", "musicKey"});
        // A music object makes this a music donation even when no key was found; the id then comes
        // from one of the later choices.
        music = true;
    } else {
        music_key = first_string_field(body, {"music_key", "musicKey"});
        music = music_key.has_value() || kind.find("music") != std::string::npos;
    }

    const Json* when = first_present(body, kTimeKeys);
    if (when == nullptr) when = zypage_field(record, "value");

    runtime::MoneyEvent event;
    event.type = music ? runtime::MoneyEventType::donate_music : runtime::MoneyEventType::donation;
    event.source = "zypage";
    event.occurred_at = tasks::parse_event_time(when);
    event.donor.id = first_string_field(body, kDonorIdKeys);
    event.donor.name = first_string_field(body, kDonorNameKeys);
    event.message = first_string_field(body, kMessageKeys);

    std::optional<std::string> wrapper_value;
    // Read from a wrapper only: in a flat record "value" is an alias of the amount, and a donation
    // of 50000 would otherwise get the id "music:50000".
    if (wrapped) wrapper_value = first_string_field(record, {"value"});
    if (music_key) {
        event.external_id = "music:" + *music_key;
    } else if (wrapper_value) {
        event.external_id = "music:" + *wrapper_value;
    } else if (auto payment = first_string_field(body, kPaymentIdKeys)) {
        event.external_id = *payment;
    } else {
        // A record without an id of its own is recognised by its content. The
        // time is part of it only when the record carries one: the current
        // time standing in for a missing one would give the same donation a
        // new id on every delivery, and a reconnect's first snapshot would
        // count it again.
        const Json time_value = when != nullptr ? Json(runtime::format_instant(event.occurred_at)) : Json(nullptr);
        // Absent fields are written as null so that the same content gives the same digest.
        // Adding, renaming or reformatting a field here changes the id of records already counted
        // under the old one.
        const Json fingerprint{
            {"time", time_value},
            {"name", event.donor.name ? Json(*event.donor.name) : Json(nullptr)},
            {"amount", *amount},
            {"currency", currency},
            {"text", event.message ? Json(*event.message) : Json(nullptr)},
            {"type", "payment"},
        };
        event.external_id = "fingerprint:" + tasks::json_digest(fingerprint);
    }
    // Moves the amount out, so it must stay after the fingerprint, which reads it.
    event.original_money = runtime::OriginalMoney{std::move(*amount), currency};
    event.quantity = 1;
    event.raw = record;
    return event;
}

std::optional<std::string> music_item_id(const Json& entry) {
    const Json* order = zypage_field(entry, "order");
    const Json* music = zypage_field(entry, "music");
    if (order == nullptr || !order->is_object() || music == nullptr || !music->is_object()) return std::nullopt;
    // The same field that map_donation tries first, so a stream record and its queue entry meet on
    // one id.
    if (auto key = first_string_field(*music, {"key"})) return "music:" + *key;
    if (auto id = first_string_field(*order, kOrderIdKeys)) return "music:" + *id;
    // Only these two members are digested, so a change elsewhere in the entry leaves its id alone.
    return "music:fingerprint:" + tasks::json_digest(Json{{"order", *order}, {"music", *music}});
}

std::optional<runtime::MoneyEvent> map_rest_donation(const Json& entry, std::string_view shop_currency) {
    const Json* order_ptr = zypage_field(entry, "order");
    if (order_ptr == nullptr || !order_ptr->is_object()) return std::nullopt;
    const Json& order = *order_ptr;
    const auto amount_text = first_string_field(order, kAmountKeys);
    if (!amount_text) return std::nullopt;
    const std::string currency = upper(first_string_field(order, kCurrencyKeys).value_or(std::string(shop_currency)));
    auto amount = chat::parse_zypage_amount(*amount_text, currency);
    if (!amount) return std::nullopt;
    // Without a "music" object there is no id, and the entry is refused even if its order is
    // readable.
    auto id = music_item_id(entry);
    if (!id) return std::nullopt;

    runtime::MoneyEvent event;
    event.type = runtime::MoneyEventType::donate_music;
    event.source = "zypage";
    event.external_id = std::move(*id);
    event.occurred_at = tasks::parse_event_time(first_present(order, kTimeKeys));
    event.donor.id = first_string_field(order, kDonorIdKeys);
    event.donor.name = first_string_field(order, kDonorNameKeys);
    event.message = first_string_field(order, kMessageKeys);
    // Has to run before the amount is moved on the next lines. An amount of "0" sets the flag;
    // "50000" leaves it false.
    const auto value = Decimal::parse(*amount);
    event.allow_zero_amount = value && value->is_zero();
    event.original_money = runtime::OriginalMoney{std::move(*amount), currency};
    event.quantity = 1;
    event.raw = entry;
    return event;
}

std::optional<QueueContents> read_queue_response(const Json& response, std::string_view default_currency) {
    const Json* data = zypage_field(response, "data");
    if (data == nullptr || !data->is_object()) return std::nullopt;
    const auto donate = as_object(zypage_field(*data, "donate"));
    if (!donate) return std::nullopt;
    // A missing or unreadable "info" is no failure: the empty object has no currency key, so
    // default_currency is used below.
    const Json info = as_object(zypage_field(*data, "info")).value_or(Json::object());
    const Json* music = zypage_field(*donate, "music");
    if (music == nullptr || !music->is_object()) return std::nullopt;

    QueueContents out;
    // An absent list, or one of another type, gives zero entries and still counts as a good
    // answer, so an empty queue is not reported as an error.
    if (const Json* list = zypage_field(*music, "list")) {
        if (list->is_array() || list->is_object()) {
            // An object's members come in key order (the JSON value keeps them sorted).
            for (const auto& item : *list) out.entries.push_back(item);
        }
    }
    out.shop_currency = upper(first_string_field(info, kCurrencyKeys).value_or(std::string(default_currency)));
    return out;
}

}  // namespace korvanel::connectors::zypage
