/*
 * Extracts the banner id from a WeScan address and maps notification payloads to money events.
 * `map_donation` first asks `is_test_donation`, then checks amount and currency, and only then
 * fills in the event; a refusal at any step gives nothing rather than a partial event. No state is
 * kept between calls.
 */
#include "connectors/wescan.h"

#include <algorithm>
#include <array>

#include "chat/money_text.h"
#include "connectors/tasks/fields.h"
#include "core/text.h"
#include "runtime/connectors/addresses.h"

namespace korvanel::connectors::wescan {

namespace {

using tasks::first_string_field;

// Null for a missing key and for a value that is no object, so callers need no test of their own.
// A member holding JSON null still gives a pointer, which the `created_at` rule below depends on.
// The pointer is into `object`.
const Json* field(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

constexpr std::array<std::string_view, 8> kTestMarkers{"test",    "is_test",    "isTest", "demo",
                                                       "preview", "is_preview", "fake",   "is_fake"};
// Delivery details that change between two deliveries of one donation; the
// fingerprint leaves them out so a redelivery keeps its id.
constexpr std::array<std::string_view, 5> kVolatileKeys{"voices", "channel", "timetoken", "name_type", "note_type"};

constexpr std::string_view kHiddenDonorName = "Ẩn danh";

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A marker counts when it is true or when its text, in lower case, is "1", "yes" or "true": "Yes"
// sets it, "no" does not, and the search goes on with the next key.
bool marker_set(const Json& object) {
    for (auto key : kTestMarkers) {
        const Json* v = field(object, key);
        if (v == nullptr) continue;
        if (v->is_boolean() && v->get<bool>()) return true;
        const auto t = json_value_text(v);
        if (!t) continue;
        const std::string lowered = text::ascii_lower(*t);
        if (lowered == "1" || lowered == "yes" || lowered == "true") return true;
    }
    return false;
}

bool string_is(const Json& object, std::string_view key, std::string_view expected) {
    const Json* v = field(object, key);
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// An optionally signed run of digits below zero ("-1", -5).
bool is_negative_integer_text(const std::optional<std::string>& t) {
    if (!t || t->size() < 2 || (*t)[0] != '-') return false;
    return std::all_of(t->begin() + 1, t->end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> parse_banner_url(std::string_view text) {
    if (text.size() > 4096) return std::nullopt;
    const std::string trimmed = text::trim_unicode(text);
    auto url = runtime::connectors::parse_url(trimmed);
    if (!url || url->scheme != "https" || !url->userinfo.empty() || url->port) return std::nullopt;
    if (url->host != kStreamHost && url->host != kSiteHost && url->host != "www." + std::string(kSiteHost))
        return std::nullopt;
    // Exactly "", "donation", "banner", id: a trailing "/" or a further
    // segment refuses the address.
    constexpr std::string_view prefix = "/donation/banner/";
    if (url->path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string id = url->path.substr(prefix.size());
    // The allowed characters exclude "/", "?" and "%", so the id can be put into the request paths
    // of the live task without escaping.
    if (id.size() < 16 || id.size() > 128 || !std::all_of(id.begin(), id.end(), is_id_char)) return std::nullopt;
    return id;
}

// Anything that is not a donation counts as a test and is dropped quietly. A donation without a
// `data` object does not: `map_donation` gives nothing for it, and the live task reports it as
// unrecognised.
bool is_test_donation(const Json& payload) {
    if (!payload.is_object() || !string_is(payload, "type", "donation")) return true;
    if (marker_set(payload)) return true;
    const Json* data = field(payload, "data");
    if (data == nullptr || !data->is_object()) return false;
    if (marker_set(*data)) return true;
    if (json_value_text(field(*data, "addon"))) return true;
    return string_is(*data, "note_type", "block") || string_is(*data, "name_type", "block");
}

std::optional<runtime::MoneyEvent> map_donation(const Json& payload) {
    if (is_test_donation(payload)) return std::nullopt;
    const Json* data_ptr = field(payload, "data");
    if (data_ptr == nullptr || !data_ptr->is_object()) return std::nullopt;
    const Json& data = *data_ptr;

    // Only digits and dots reach the normalising step, so "50000" goes on while "50,000", "-5" and
    // "1e5" are refused.
    const auto amount_text = json_value_text(field(data, "amount"));
    if (!amount_text || amount_text->empty() ||
        !std::all_of(amount_text->begin(), amount_text->end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        return std::nullopt;
    auto amount = chat::normalize_positive_amount(*amount_text);
    if (!amount) return std::nullopt;

    // A missing currency means VND, but a given one must be three capital letters: "usd" is
    // refused, not corrected.
    std::string currency = first_string_field(data, {"currency", "currency_code"}).value_or("VND");
    if (currency.size() != 3 ||
        !std::all_of(currency.begin(), currency.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return std::nullopt;

    runtime::MoneyEvent event;
    event.type = runtime::MoneyEventType::donation;
    event.source = "wescan";
    // A hidden or muted note loses its text but keeps the donation; a blocked one was already
    // dropped above.
    if (!string_is(data, "note_type", "hide") && !string_is(data, "note_type", "mute"))
        event.message = json_value_text(field(data, "message"));

    // The prefixes keep platform ids and digests from colliding. The volatile keys are erased from
    // a copy, so `raw` still holds the whole payload.
    if (auto id = first_string_field(data, {"transaction_id", "donation_id", "id"})) {
        event.external_id = "donation:" + *id;
    } else {
        Json copy = data;
        for (auto key : kVolatileKeys) copy.erase(std::string(key));
        event.external_id = "fingerprint:" + tasks::json_digest(Json{{"data", std::move(copy)}});
    }

    event.donor.id = json_value_text(field(data, "donor_id"));
    event.donor.name = string_is(data, "name_type", "hide") ? std::optional<std::string>(kHiddenDonorName)
                                                            : json_value_text(field(data, "name"));
    event.original_money = runtime::OriginalMoney{std::move(*amount), currency};
    event.quantity = 1;

    // created_at decides when present at all, even when null; a negative
    // integer there is no time (the current time stands in).
    const Json* when = field(data, "created_at");
    if (when == nullptr) when = field(data, "timestamp");
    if (is_negative_integer_text(json_value_text(when))) when = nullptr;
    event.occurred_at = tasks::parse_event_time(when);
    event.raw = payload;
    return event;
}

}  // namespace korvanel::connectors::wescan
