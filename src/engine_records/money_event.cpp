/*
 * Turns a money event and its valuation into JSON, reads an event back, and maps the event kinds
 * to their names. Reading runs from text through the JSON reader to read_event, which takes the
 * keys in a fixed order, passes nested records to helpers and stops at the first failure. Writing
 * builds on to_json: the valued form adds a key to it, and the normalised form takes one away from
 * either. One name table serves both directions, so a kind that is written reads back as itself.
 */
#include "engine_records/money_event.h"

#include <array>
#include <utility>

namespace korvanel::runtime {

namespace {

// A new kind needs a row here, or it is written as "donation" and read back as that. The names in
// read_type's error text are a separate list and must be kept in step.
constexpr std::array<std::pair<MoneyEventType, std::string_view>, 6> kTypeNames{{
    {MoneyEventType::donation, "donation"},
    {MoneyEventType::donate_music, "donate_music"},
    {MoneyEventType::super_chat, "super_chat"},
    {MoneyEventType::super_sticker, "super_sticker"},
    {MoneyEventType::membership, "membership"},
    {MoneyEventType::gift_membership, "gift_membership"},
}};

// An absent value leaves the key out instead of writing null; an empty string counts as present
// and is written.
void set_optional(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

Json donor_json(const Donor& donor) {
    // Starting from an explicit object makes a donor with nothing set come out as {} and not null,
    // so the record that read_donor requires is there.
    Json out = Json::object();
    set_optional(out, "id", donor.id);
    set_optional(out, "name", donor.name);
    set_optional(out, "avatar", donor.avatar);
    return out;
}

Status read_type(JsonReader& r, MoneyEventType& out) {
    std::string text;
    KV_TRY_STATUS(r.required("type", text));
    auto type = parse_money_event_type(text);
    if (!type) {
        return r.field_error("type", "json_wrong_type",
                             "unknown variant `" + text +
                                 "`, expected one of `donation`, `donate_music`, `super_chat`, "
                                 "`super_sticker`, `membership`, `gift_membership`");
    }
    out = *type;
    return ok_status();
}

// The record itself is required, but each of its three keys may be missing, so {} is an anonymous
// donor.
Status read_donor(JsonReader& parent, Donor& donor) {
    KV_TRY(auto r, parent.required_record("donor", "Donor"));
    KV_TRY_STATUS(r.optional("id", donor.id));
    KV_TRY_STATUS(r.optional("name", donor.name));
    KV_TRY_STATUS(r.optional("avatar", donor.avatar));
    return r.finish();
}

// Amount and currency come together or not at all: a present record must hold both. They are
// gathered in a local and moved out after finish succeeds, so a failed read leaves the caller's
// value untouched.
Status read_money(JsonReader& parent, std::optional<OriginalMoney>& out) {
    KV_TRY(auto r, parent.optional_record("originalMoney", "OriginalMoney"));
    if (!r) return ok_status();
    OriginalMoney money;
    KV_TRY_STATUS(r->required("amount", money.amount));
    KV_TRY_STATUS(r->required("currency", money.currency));
    KV_TRY_STATUS(r->finish());
    out = std::move(money);
    return ok_status();
}

Status read_hint(JsonReader& parent, std::optional<VndSnapHint>& out) {
    KV_TRY(auto r, parent.optional_record("vndSnapHint", "VndSnapHint"));
    if (!r) return ok_status();
    VndSnapHint hint;
    KV_TRY_STATUS(r->required("quantumVnd", hint.quantum_vnd));
    KV_TRY_STATUS(r->required("maxRelativeAdjustment", hint.max_relative_adjustment));
    KV_TRY_STATUS(r->required("reason", hint.reason));
    KV_TRY_STATUS(r->finish());
    out = std::move(hint);
    return ok_status();
}

// Fields are read in the declaration order of MoneyEvent. With several bad keys the first in this
// order is the one reported: an event lacking both source and quantity fails on source.
Result<MoneyEvent> read_event(JsonReader r) {
    MoneyEvent event;
    KV_TRY_STATUS(r.required("source", event.source));
    KV_TRY_STATUS(r.required("externalId", event.external_id));
    KV_TRY_STATUS(read_type(r, event.type));
    KV_TRY_STATUS(read_donor(r, event.donor));
    KV_TRY_STATUS(read_money(r, event.original_money));
    KV_TRY_STATUS(r.required("quantity", event.quantity));
    KV_TRY_STATUS(r.optional("membershipLevel", event.membership_level));
    KV_TRY_STATUS(r.optional("message", event.message));
    KV_TRY_STATUS(read_hint(r, event.vnd_snap_hint));
    // From here on null is a value of its own: allowZeroAmount refuses it and
    // raw keeps it.
    r.refuse_null();
    KV_TRY_STATUS(r.optional("allowZeroAmount", event.allow_zero_amount));
    // The time is taken as text and parsed here so that a bad date is reported under its own key,
    // with the text quoted. The wide parser matches EventTime, which holds years the narrower
    // Instant is not relied on for.
    std::string occurred;
    KV_TRY_STATUS(r.required("occurredAt", occurred));
    auto instant = time::parse_rfc3339_wide(occurred);
    if (!instant.ok()) {
        return r.field_error("occurredAt", "json_wrong_type", "invalid date-time `" + occurred + "`");
    }
    event.occurred_at = *instant;
    KV_TRY_STATUS(r.optional("raw", event.raw));
    KV_TRY_STATUS(r.finish());
    return event;
}

}  // namespace

std::string_view to_string(MoneyEventType type) {
    for (const auto& [value, name] : kTypeNames) {
        if (value == type) return name;
    }
    // Reached only by a value that has no row in the table, such as an integer cast to the enum.
    return "donation";
}

std::optional<MoneyEventType> parse_money_event_type(std::string_view text) {
    for (const auto& [value, name] : kTypeNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// Defined by exclusion: a kind added to the enum counts as money until it is named here.
bool is_money_kind(MoneyEventType type) {
    return type != MoneyEventType::membership && type != MoneyEventType::gift_membership;
}

std::string format_instant(EventTime t) { return time::format_rfc3339_shortest(t); }

// Optional members are left out when absent, but allowZeroAmount and raw are written every time,
// so an event without platform JSON carries "raw": null.
Json to_json(const MoneyEvent& event) {
    Json out = Json::object();
    out["source"] = event.source;
    out["externalId"] = event.external_id;
    out["type"] = std::string(to_string(event.type));
    out["donor"] = donor_json(event.donor);
    if (event.original_money) {
        out["originalMoney"] = {{"amount", event.original_money->amount},
                                {"currency", event.original_money->currency}};
    }
    out["quantity"] = event.quantity;
    set_optional(out, "membershipLevel", event.membership_level);
    set_optional(out, "message", event.message);
    if (event.vnd_snap_hint) {
        out["vndSnapHint"] = {{"quantumVnd", event.vnd_snap_hint->quantum_vnd},
                              {"maxRelativeAdjustment", event.vnd_snap_hint->max_relative_adjustment},
                              {"reason", event.vnd_snap_hint->reason}};
    }
    out["allowZeroAmount"] = event.allow_zero_amount;
    out["occurredAt"] = format_instant(event.occurred_at);
    out["raw"] = event.raw;
    return out;
}

// A value of 50000 found by "exact" with no optional member set gives
// {"amountVnd":"50000","method":"exact"}; the amount stays text.
Json to_json(const EventValuation& v) {
    Json out = Json::object();
    out["amountVnd"] = v.amount_vnd;
    out["method"] = v.method;
    set_optional(out, "originalAmount", v.original_amount);
    set_optional(out, "originalCurrency", v.original_currency);
    set_optional(out, "fxRate", v.fx_rate);
    set_optional(out, "fxProvider", v.fx_provider);
    if (v.fx_rate_timestamp) out["fxRateTimestamp"] = format_instant(*v.fx_rate_timestamp);
    return out;
}

Json to_json_valued(const MoneyEvent& event, const EventValuation& valuation) {
    Json out = to_json(event);
    out["valuation"] = to_json(valuation);
    return out;
}

Json normalized_document(const MoneyEvent& event, const std::optional<EventValuation>& valuation) {
    Json out = valuation ? to_json_valued(event, *valuation) : to_json(event);
    // Both forms above contain raw, so one erase after the choice covers them. An event read back
    // from this document has a null raw.
    out.erase("raw");
    return out;
}

Result<MoneyEvent> read_money_event(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto reader, JsonReader::open(doc, "MoneyEvent"));
    return read_event(std::move(reader));
}

}  // namespace korvanel::runtime
