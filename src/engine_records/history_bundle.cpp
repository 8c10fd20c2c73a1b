/*
 * Converts a history of donations and timer events between structs and JSON text. Writing builds
 * each object key by key in a fixed order, while reading asks a JsonReader for the same keys and
 * stops at the first error. The two directions are separate lists of names, so a field added to an
 * ordered() function needs its counterpart in the matching read function. Both ways of reading end
 * in read_bundle.
 */
#include "engine_records/history_bundle.h"

#include <utility>

namespace korvanel::runtime {

namespace {

// An absent value is written as an explicit null, so the key is still there: a donation without a
// donor name has "donorName": null.
template <typename T>
OrderedJson or_null(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The two JSON types store objects differently, so the value crosses over as compact text. Invalid
// UTF-8 is replaced during the dump, where the default handler would throw.
OrderedJson as_ordered(const Json& value) {
    return OrderedJson::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Keys appear in the text in the order they are assigned here, so moving a line changes the
// exported file.
OrderedJson ordered(const HistoryDonation& d) {
    OrderedJson out = OrderedJson::object();
    out["id"] = d.id;
    out["rawEventId"] = d.raw_event_id;
    out["ledgerId"] = or_null(d.ledger_id);
    out["source"] = d.source;
    out["externalId"] = d.external_id;
    out["eventType"] = d.event_type;
    out["donorName"] = or_null(d.donor_name);
    out["message"] = or_null(d.message);
    out["quantity"] = d.quantity;
    out["membershipLevel"] = or_null(d.membership_level);
    out["originalAmount"] = or_null(d.original_amount);
    out["originalCurrency"] = or_null(d.original_currency);
    out["amountVnd"] = or_null(d.amount_vnd);
    out["valuationMethod"] = or_null(d.valuation_method);
    out["status"] = d.status;
    out["reviewReason"] = or_null(d.review_reason);
    out["addedSeconds"] = d.added_seconds;
    // The snapshot is itself a JSON value and needs as_ordered, which is why or_null is not used
    // for it.
    out["ruleSnapshot"] = d.rule_snapshot ? as_ordered(*d.rule_snapshot) : OrderedJson(nullptr);
    out["occurredAt"] = d.occurred_at;
    out["createdAt"] = d.created_at;
    return out;
}

// The requested, before and after seconds may be null, while the delta is written as a plain
// number.
OrderedJson ordered(const HistoryTimerEvent& e) {
    OrderedJson out = OrderedJson::object();
    out["id"] = e.id;
    out["operation"] = e.operation;
    out["requestedSeconds"] = or_null(e.requested_seconds);
    out["beforeSeconds"] = or_null(e.before_seconds);
    out["afterSeconds"] = or_null(e.after_seconds);
    out["deltaSeconds"] = e.delta_seconds;
    out["reason"] = e.reason;
    out["actor"] = e.actor;
    out["createdAt"] = e.created_at;
    return out;
}

// The keys read as optional are exactly those that ordered() may write as null. Making one of them
// required could turn away donations this program exported itself.
Result<HistoryDonation> read_donation(JsonReader& r) {
    HistoryDonation d;
    KV_TRY_STATUS(r.required("id", d.id));
    KV_TRY_STATUS(r.required("rawEventId", d.raw_event_id));
    KV_TRY_STATUS(r.optional("ledgerId", d.ledger_id));
    KV_TRY_STATUS(r.required("source", d.source));
    KV_TRY_STATUS(r.required("externalId", d.external_id));
    KV_TRY_STATUS(r.required("eventType", d.event_type));
    KV_TRY_STATUS(r.optional("donorName", d.donor_name));
    KV_TRY_STATUS(r.optional("message", d.message));
    KV_TRY_STATUS(r.required("quantity", d.quantity));
    KV_TRY_STATUS(r.optional("membershipLevel", d.membership_level));
    KV_TRY_STATUS(r.optional("originalAmount", d.original_amount));
    KV_TRY_STATUS(r.optional("originalCurrency", d.original_currency));
    KV_TRY_STATUS(r.optional("amountVnd", d.amount_vnd));
    KV_TRY_STATUS(r.optional("valuationMethod", d.valuation_method));
    KV_TRY_STATUS(r.required("status", d.status));
    KV_TRY_STATUS(r.optional("reviewReason", d.review_reason));
    KV_TRY_STATUS(r.required("addedSeconds", d.added_seconds));
    KV_TRY_STATUS(r.optional("ruleSnapshot", d.rule_snapshot));
    KV_TRY_STATUS(r.required("occurredAt", d.occurred_at));
    KV_TRY_STATUS(r.required("createdAt", d.created_at));
    // Closes the record, so it has to stay after the last key is asked for.
    KV_TRY_STATUS(r.finish());
    return d;
}

// Follows the same pairing as donations: the three values that may be null are optional and the
// others are required.
Result<HistoryTimerEvent> read_timer_event(JsonReader& r) {
    HistoryTimerEvent e;
    KV_TRY_STATUS(r.required("id", e.id));
    KV_TRY_STATUS(r.required("operation", e.operation));
    KV_TRY_STATUS(r.optional("requestedSeconds", e.requested_seconds));
    KV_TRY_STATUS(r.optional("beforeSeconds", e.before_seconds));
    KV_TRY_STATUS(r.optional("afterSeconds", e.after_seconds));
    KV_TRY_STATUS(r.required("deltaSeconds", e.delta_seconds));
    KV_TRY_STATUS(r.required("reason", e.reason));
    KV_TRY_STATUS(r.required("actor", e.actor));
    KV_TRY_STATUS(r.required("createdAt", e.created_at));
    KV_TRY_STATUS(r.finish());
    return e;
}

// Fills a local bundle and returns it only when every section has been read, so a caller gets a
// whole bundle or an error.
Result<HistoryBundle> read_bundle(JsonReader r) {
    HistoryBundle b;
    KV_TRY_STATUS(r.required("schemaVersion", b.schema_version));
    KV_TRY_STATUS(r.required("exportedAt", b.exported_at));
    {
        KV_TRY(auto t, r.required_record("timer", "HistoryTimerSnapshot"));
        KV_TRY_STATUS(t.required("remainingSeconds", b.timer.remaining_seconds));
        KV_TRY_STATUS(t.required("mode", b.timer.mode));
        KV_TRY_STATUS(t.finish());
    }
    {
        KV_TRY(auto list, r.record_list("donations", "HistoryDonation", true));
        for (auto& item : list) {
            // One bad record ends the whole read. If the third of ten donations fails, the two
            // already read are dropped with the local bundle.
            KV_TRY(auto d, read_donation(item));
            b.donations.push_back(std::move(d));
        }
    }
    {
        KV_TRY(auto list, r.record_list("timerEvents", "HistoryTimerEvent", true));
        for (auto& item : list) {
            KV_TRY(auto e, read_timer_event(item));
            b.timer_events.push_back(std::move(e));
        }
    }
    // Closes the outer object once the timer and both lists have been taken from it.
    KV_TRY_STATUS(r.finish());
    return b;
}

}  // namespace

std::string to_text(const HistoryBundle& bundle) {
    OrderedJson out = OrderedJson::object();
    out["schemaVersion"] = bundle.schema_version;
    out["exportedAt"] = bundle.exported_at;
    OrderedJson timer = OrderedJson::object();
    timer["remainingSeconds"] = bundle.timer.remaining_seconds;
    timer["mode"] = bundle.timer.mode;
    out["timer"] = std::move(timer);
    // Starting from an array rather than a default value makes an empty history come out as [] and
    // not null. The timer events below do the same.
    OrderedJson donations = OrderedJson::array();
    for (const auto& d : bundle.donations) donations.push_back(ordered(d));
    out["donations"] = std::move(donations);
    OrderedJson events = OrderedJson::array();
    for (const auto& e : bundle.timer_events) events.push_back(ordered(e));
    out["timerEvents"] = std::move(events);
    return write_ordered(out);
}

Result<HistoryBundle> read_history_bundle(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    // The document stays in scope until read_bundle has finished with the reader opened on it.
    KV_TRY(auto r, JsonReader::open(doc, "HistoryBundle"));
    return read_bundle(std::move(r));
}

// For a caller that already holds an open reader: parsing and opening are skipped, and the same
// checks follow.
Result<HistoryBundle> read_history_bundle(JsonReader reader) { return read_bundle(std::move(reader)); }

// Goes through the written text, so the key names and nulls are those of the export and ordered()
// remains the one place that defines them.
Json to_object(const HistoryDonation& donation) { return Json::parse(write_ordered(ordered(donation))); }

}  // namespace korvanel::runtime
