#include "store/history_import.h"

#include "spinwheel/spinwheel.h"

#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/decimal.h"
#include "core/document_table_json.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "engine_records/history_texts_table.h"
#include "engine_records/money_event.h"
#include "engine_records/refusals.h"
#include "engine_records/timer_rules.h"
#include "engine_records/timer_state.h"
#include "store/feature_settings.h"
#include "store/refusals.h"
#include "store/store.h"
#include "store/timer_transactions.h"
#include "store/sqlite.h"

namespace korvanel::store::audit_history {

namespace {

namespace texts = runtime::history_texts;
namespace said = store::refusals;

Error refusal(const document::Refusal& refused) { return document::refused(refused); }

bool length_in(std::string_view s, std::size_t lo, std::size_t hi) { return s.size() >= lo && s.size() <= hi; }
bool is_rfc3339(std::string_view s) { return time::parse_rfc3339_millis(s).ok(); }

void fill(std::string& text, std::string_view name, std::string_view value) {
    if (const auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
}

// A file of thousands of donations is mended by finding the one refused, so
// the sentence says which (its place, and its id when that is a text one can
// show) and which of its fields.
// The place also goes beside the sentence, for the page to say in its own
// words.
Error donation_refusal(const document::Refusal& refused, std::size_t index, const runtime::HistoryDonation& d,
                       std::string_view field) {
    const bool id_shown = document::within_bounds(document::field(texts::kTable, "id"), d) &&
                          text::is_valid_utf8(d.id) && !text::has_control_character(d.id);
    std::string place(id_shown ? said::kHistoryDonationWithIdAt : said::kHistoryDonationAt);
    fill(place, "{position}", std::to_string(index + 1));
    if (id_shown) fill(place, "{id}", d.id);
    fill(place, "{field}", field);
    Error error = Error(std::string(refused.code), std::string(refused.sentence) + ": " + place)
                      .with_detail("position", static_cast<std::int64_t>(index + 1));
    if (id_shown) error = std::move(error).with_detail("id", d.id);
    return std::move(error).with_detail("field", std::string(field));
}

// The first of the table's texts refused with `sentence` that breaks its
// bounds, by its key.
std::optional<std::string_view> text_out_of_bounds(std::string_view sentence, const runtime::HistoryDonation& d) {
    for (const auto& f : texts::kDonationTexts) {
        if (f.message == sentence && !document::within_bounds(f, d)) return f.key;
    }
    return std::nullopt;
}

struct ModeText {
    std::string_view origin;
    std::string_view ledger_reason;
};
constexpr ModeText kImportMode{"history_import", "history import · timer không áp dụng"};
constexpr ModeText kMigrationMode{"v3.8.2_migration", "migration v3.8.2"};
// Followed by the kind and the id of the item removed.
constexpr std::string_view kRemovalReasonPrefix = "history-removal:";

constexpr std::pair<std::string_view, std::string_view> kRawStatusByDonationStatus[] = {
    {"accepted", "processed"}, {"needs_review", "needs_review"}, {"ignored", "ignored"}};

std::optional<std::string_view> raw_status_for(std::string_view status) {
    for (const auto& [donation, raw] : kRawStatusByDonationStatus) {
        if (donation == status) return raw;
    }
    return std::nullopt;
}

// A rule snapshot the approval, replay and revaluation readers will accept.
bool rule_snapshot_readable(const std::optional<Json>& snapshot) {
    if (!snapshot) return true;
    return runtime::read_stored_rule_snapshot(write_sorted(*snapshot)).ok();
}

// A file may write an amount in scientific notation ("1e5"), and the engine's
// readers of stored amounts take plain decimals: an earlier import stored
// "1e5" as written and the next start could not rebuild its totals. An amount
// that reads is stored in its plain normalised form; one that does not (only
// possible outside accepted donations, which the validation checks) is kept
// as written.
std::optional<std::string> stored_amount(const std::optional<std::string>& amount) {
    if (!amount) return std::nullopt;
    auto value = Decimal::parse_plain_or_scientific(*amount);
    return value.ok() ? value->to_string() : *amount;
}

// The donation as the money event reader reads it back (with its valuation
// when it was valued), laid over the plain object form of the file's record.
// Its time stays the file's own text: the reader takes it as written, in any
// year the file may carry.
Json stored_document(const runtime::HistoryDonation& d) {
    runtime::MoneyEvent event;
    event.source = d.source;
    event.external_id = d.external_id;
    event.type = runtime::parse_money_event_type(d.event_type).value_or(runtime::MoneyEventType::donation);
    event.donor.name = d.donor_name;
    if (d.original_amount && d.original_currency) {
        event.original_money = runtime::OriginalMoney{*d.original_amount, *d.original_currency};
    }
    event.quantity = d.quantity;
    event.membership_level = d.membership_level;
    event.message = d.message;
    std::optional<runtime::EventValuation> valuation;
    if (d.amount_vnd && d.valuation_method) {
        runtime::EventValuation v;
        v.amount_vnd = *d.amount_vnd;
        v.method = *d.valuation_method;
        v.original_amount = d.original_amount;
        v.original_currency = d.original_currency;
        valuation = std::move(v);
    }
    Json out = runtime::to_object(d);
    const Json document = runtime::normalized_document(event, valuation);
    for (const auto& [key, value] : document.items()) {
        if (key != "occurredAt") out[key] = value;
    }
    return out;
}

Status check_donation(const runtime::HistoryDonation& d, std::size_t index, std::unordered_set<std::string>& ids,
                      std::unordered_set<std::string>& raw_ids, std::set<std::pair<std::string, std::string>>& keys,
                      std::unordered_set<std::string>& ledger_ids, std::map<std::string, Decimal>& totals) {
    auto refused = [&](const document::Refusal& refusal, std::string_view field) {
        return donation_refusal(refusal, index, d, field);
    };
    if (auto field = text_out_of_bounds(texts::kIdsRefused, d)) return refused(texts::kIds, *field);
    if (!ids.insert(d.id).second) return refused(texts::kIds, "id");
    if (!raw_ids.insert(d.raw_event_id).second) return refused(texts::kIds, "rawEventId");
    if (!keys.insert({d.source, d.external_id}).second) return refused(texts::kIds, "externalId");
    // The type and the rule snapshot must read back: approval and replay of
    // an imported donation go through the same readers as a recorded one.
    // Numbers are taken in the whole range the engine records them in (any
    // count a platform sends waits for review; seconds are any 64-bit sum),
    // so that whatever the export wrote comes back in.
    if (!raw_status_for(d.status)) return refused(texts::kContent, "status");
    if (d.quantity < 1) return refused(texts::kContent, "quantity");
    if (auto field = text_out_of_bounds(texts::kContentRefused, d)) return refused(texts::kContent, *field);
    if (!runtime::parse_money_event_type(d.event_type)) return refused(texts::kContent, "eventType");
    if (!rule_snapshot_readable(d.rule_snapshot)) return refused(texts::kContent, "ruleSnapshot");
    if (!is_rfc3339(d.occurred_at)) return refused(said::kHistoryOccurredAt, "occurredAt");
    if (!is_rfc3339(d.created_at)) return refused(said::kHistoryCreatedAt, "createdAt");
    if (d.status != "accepted") {
        if (d.ledger_id) return refused(said::kHistoryLedgerInReview, "ledgerId");
        return ok_status();
    }
    if (!d.amount_vnd) return refused(said::kHistoryAmountMissing, "amountVnd");
    auto amount = parse_amount(*d.amount_vnd);
    // The amount reader's own refusal, under its code.
    if (!amount.ok()) return refused({amount.error().code(), amount.error().message()}, "amountVnd");
    if (amount->is_negative() || !amount->is_integer()) return refused(said::kHistoryAmountInvalid, "amountVnd");
    // The source totals the import writes must hold the file's sums.
    auto total = totals[d.source].add(*amount);
    if (!total.ok()) return refused(runtime::seconds_refusals::kAmountTooLarge, "amountVnd");
    totals[d.source] = *total;
    if (!d.ledger_id) return refused(said::kHistoryLedgerMissing, "ledgerId");
    if (text_out_of_bounds(texts::kLedgerIdRefused, d) || !ledger_ids.insert(*d.ledger_id).second) {
        return refused(texts::kLedgerId, "ledgerId");
    }
    return ok_status();
}

// A manual action as the timer route records it: any 64-bit seconds, never
// a negative time shown or reset to, and the streamer's reason as sent, which
// may be empty.
Status check_timer_event(const runtime::HistoryTimerEvent& e, std::unordered_set<std::string>& ledger_ids) {
    const bool seconds_ok = (!e.before_seconds || *e.before_seconds >= 0) && (!e.after_seconds || *e.after_seconds >= 0) &&
                            (!e.requested_seconds || e.operation != "reset" || *e.requested_seconds >= 0);
    if (!length_in(e.id, 1, 200) || !ledger_ids.insert(e.id).second ||
        (e.operation != "adjust" && e.operation != "reset") || !length_in(e.reason, 0, 500) ||
        !length_in(e.actor, 1, 64) || !seconds_ok) {
        return refusal(said::kHistoryTimerEvent);
    }
    if (!is_rfc3339(e.created_at)) return refusal(said::kHistoryTimerEventCreatedAt);
    return ok_status();
}

Result<std::int64_t> count(Db& db, const char* sql, std::optional<std::string_view> session_id = std::nullopt) {
    KV_TRY(auto st, db.prepare(sql));
    if (session_id) st.bind_text(1, *session_id);
    KV_TRY(bool row, st.step());
    return row ? st.column_int64(0) : 0;
}

Json timer_json_now(const runtime::TimerState& stored) {
    return runtime::to_json(runtime::timer_state_at(stored, time::now_utc_precise()));
}

// A removal moves the timer, so it leaves its own ledger row, as every change
// of a timer does: the ledger alone then sums to the timer. The row says what
// the timer took, which is less than asked where a paused timer stopped at 0
// (a running one moves its deadline by the whole change). Its manual event is
// archived from the start: no list shows the reversal, no removal reverts it,
// and the start-up backfill of manual events for bare ledger rows passes it by.
Status write_reversal(Db& db, std::string_view kind, std::string_view id, const runtime::TimerState& before,
                      const runtime::TimerState& after, std::int64_t change, const std::string& now) {
    const auto at = time::now_utc_precise();
    std::int64_t applied = change;
    if (before.mode != "running" && __builtin_sub_overflow(after.remaining_seconds, before.remaining_seconds, &applied)) {
        applied = change;
    }
    const std::string ledger_id = new_id();
    std::string reason = std::string(kRemovalReasonPrefix);
    reason.append(kind).append(":").append(id);
    KV_TRY_STATUS(timer_transactions::insert_ledger_row(db, ledger_id, before.session_id, std::nullopt, applied, reason,
                                                        "admin", monotonic_timestamp()));
    return timer_transactions::insert_manual_event(
        db, {.ledger_id = ledger_id,
             .session_id = before.session_id,
             .operation = "adjust",
             .requested_seconds = change,
             .before_seconds = runtime::timer_state_at(before, at).computed_remaining_seconds,
             .after_seconds = runtime::timer_state_at(after, at).computed_remaining_seconds,
             .imported = false,
             .archived_at = now});
}

}  // namespace

Status validate_history_bundle(const runtime::HistoryBundle& bundle) {
    if (bundle.schema_version != 1) return refusal(said::kHistorySchema);
    if (!is_rfc3339(bundle.exported_at)) return refusal(said::kHistoryExportedAt);
    const auto& mode = bundle.timer.mode;
    if ((mode != "paused" && mode != "stopped" && mode != "running") || bundle.timer.remaining_seconds < 0) {
        return refusal(said::kHistoryTimer);
    }
    if (bundle.donations.size() + bundle.timer_events.size() > texts::kMostEvents) {
        return refusal(said::kHistoryTooMany);
    }
    std::unordered_set<std::string> ids, raw_ids, ledger_ids;
    std::set<std::pair<std::string, std::string>> keys;
    std::map<std::string, Decimal> totals;
    for (std::size_t i = 0; i < bundle.donations.size(); ++i) {
        KV_TRY_STATUS(check_donation(bundle.donations[i], i, ids, raw_ids, keys, ledger_ids, totals));
    }
    for (const auto& e : bundle.timer_events) KV_TRY_STATUS(check_timer_event(e, ledger_ids));
    return ok_status();
}

Result<Json> import_history(Db& db, std::string_view session_id, const runtime::HistoryBundle& bundle,
                            bool migration) {
    const ModeText& mode = migration ? kMigrationMode : kImportMode;
    KV_TRY(auto donations, count(db, "SELECT COUNT(*) FROM donations"));
    KV_TRY(auto manual, count(db, "SELECT COUNT(*) FROM timer_manual_events"));
    if (donations > 0 || manual > 0) {
        return refusal(store::refusals::kHistoryNotEmpty);
    }
    const std::string payload = write_sorted(Json{{"exportedAt", bundle.exported_at},
                                                  {"origin", std::string(mode.origin)},
                                                  {"schemaVersion", bundle.schema_version}});
    std::map<std::string, Decimal> totals;  // ascending byte order of the source
    for (const auto& file_donation : bundle.donations) {
        runtime::HistoryDonation d = file_donation;
        d.amount_vnd = stored_amount(d.amount_vnd);
        {
            KV_TRY(auto st, db.prepare("INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,"
                                       "normalized,status,error,occurred_at,received_at,archived_at) "
                                       "VALUES(?,?,?,?,?,?,?,?,?,?,?,NULL)"));
            KV_TRY_STATUS(st.bind_text(1, d.raw_event_id)
                              .bind_text(2, session_id)
                              .bind_text(3, d.source)
                              .bind_text(4, d.external_id)
                              .bind_text(5, d.event_type)
                              .bind_text(6, payload)
                              .bind_text(7, write_sorted(stored_document(d)))
                              .bind_text(8, *raw_status_for(d.status))
                              .bind_optional_text(9, d.review_reason)
                              .bind_text(10, d.occurred_at)
                              .bind_text(11, d.created_at)
                              .run());
        }
        {
            KV_TRY(auto st, db.prepare(
                                "INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,"
                                "donor_id,donor_name,donor_avatar,message,quantity,membership_level,original_amount,"
                                "original_currency,amount_vnd,valuation_method,fx_rate,fx_provider,fx_rate_timestamp,"
                                "status,review_reason,added_seconds,rule_snapshot,occurred_at,archived_at,created_at,"
                                "updated_at) VALUES(?,?,?,?,?,?,NULL,?,NULL,?,?,?,?,?,?,?,NULL,NULL,NULL,?,?,?,?,?,"
                                "NULL,?,?)"));
            std::optional<std::string> snapshot;
            if (d.rule_snapshot) snapshot = write_sorted(*d.rule_snapshot);
            KV_TRY_STATUS(st.bind_text(1, d.id)
                              .bind_text(2, session_id)
                              .bind_text(3, d.raw_event_id)
                              .bind_text(4, d.source)
                              .bind_text(5, d.external_id)
                              .bind_text(6, d.event_type)
                              .bind_optional_text(7, d.donor_name)
                              .bind_optional_text(8, d.message)
                              .bind_int64(9, d.quantity)
                              .bind_optional_text(10, d.membership_level)
                              .bind_optional_text(11, d.original_amount)
                              .bind_optional_text(12, d.original_currency)
                              .bind_optional_text(13, d.amount_vnd)
                              .bind_optional_text(14, d.valuation_method)
                              .bind_text(15, d.status)
                              .bind_optional_text(16, d.review_reason)
                              .bind_int64(17, d.added_seconds)
                              .bind_optional_text(18, snapshot)
                              .bind_text(19, d.occurred_at)
                              .bind_text(20, d.created_at)
                              .bind_text(21, d.created_at)
                              .run());
        }
        if (d.status == "accepted") {
            KV_TRY_STATUS(timer_transactions::insert_ledger_row(db, *d.ledger_id, session_id, d.id,
                                                                migration ? d.added_seconds : 0, mode.ledger_reason,
                                                                "system", d.created_at));
            KV_TRY(auto amount, Decimal::parse_plain_or_scientific(*d.amount_vnd));
            KV_TRY(auto sum, totals[d.source].add(amount));
            totals[d.source] = sum;
        }
    }
    for (const auto& e : bundle.timer_events) {
        KV_TRY_STATUS(timer_transactions::insert_ledger_row(db, e.id, session_id, std::nullopt, e.delta_seconds, e.reason,
                                                            e.actor, e.created_at));
        KV_TRY_STATUS(timer_transactions::insert_manual_event(db, {.ledger_id = e.id,
                                                                   .session_id = session_id,
                                                                   .operation = e.operation,
                                                                   .requested_seconds = e.requested_seconds,
                                                                   .before_seconds = e.before_seconds,
                                                                   .after_seconds = e.after_seconds,
                                                                   .imported = true,
                                                                   .archived_at = std::nullopt}));
    }
    {
        KV_TRY(auto st, db.prepare("DELETE FROM session_source_totals WHERE session_id=?"));
        KV_TRY_STATUS(st.bind_text(1, session_id).run());
    }
    for (const auto& [source, total] : totals) {
        KV_TRY(auto st, db.prepare("INSERT INTO session_source_totals(session_id,source,total_vnd) VALUES(?,?,?)"));
        KV_TRY_STATUS(st.bind_text(1, session_id).bind_text(2, source).bind_text(3, total.to_string()).run());
    }
    if (migration) {
        KV_TRY(auto st, db.prepare("UPDATE timer_state SET mode=?,deadline=NULL,remaining_seconds=?,"
                                   "version=version+1,updated_at=? WHERE session_id=?"));
        KV_TRY_STATUS(st.bind_text(1, bundle.timer.remaining_seconds > 0 ? "paused" : "stopped")
                          .bind_int64(2, bundle.timer.remaining_seconds)
                          .bind_text(3, now_timestamp())
                          .bind_text(4, session_id)
                          .run());
    }
    KV_TRY(auto timer, timer_transactions::load_timer_state(db, session_id));
    return Json{{"donations", bundle.donations.size()},
                {"ok", true},
                {"timer", timer_json_now(timer)},
                {"timerChanged", migration},
                {"timerEvents", bundle.timer_events.size()}};
}

Result<Json> import_history_transaction(Store& store, std::string_view session_id,
                                        const runtime::HistoryBundle& bundle, const InOrder& in_order) {
    KV_TRY_STATUS(validate_history_bundle(bundle));
    return store.transaction([&](Db& db) {
        if (in_order) in_order();
        return import_history(db, session_id, bundle, false);
    });
}

Result<Json> import_spinwheel_history(Store& store, std::string_view session_id,
                                      const runtime::HistoryBundle& bundle, const Json& spinwheel_settings,
                                      const InOrder& in_order) {
    KV_TRY_STATUS(validate_history_bundle(bundle));
    KV_TRY(auto wheel, features::validate_spinwheel_settings(spinwheel_settings));
    return store.transaction([&](Db& db) -> Result<Json> {
        if (in_order) in_order();
        KV_TRY(auto timer, timer_transactions::load_timer_state(db, session_id));
        KV_TRY(auto stored_wheel, features::load_spinwheel_settings(db, session_id));
        KV_TRY(auto spins, count(db, "SELECT COUNT(*) FROM spinwheel_spins WHERE session_id=?", session_id));
        const auto now_view = runtime::timer_state_at(timer, time::now_utc_precise());
        if (timer.version != 0 || now_view.computed_remaining_seconds != 0 ||
            stored_wheel != features::default_spinwheel_settings() || spins != 0) {
            return refusal(store::refusals::kHistoryMigrationNotFresh);
        }
        KV_TRY(auto result, import_history(db, session_id, bundle, true));
        // The normal form is what is stored, so the ids generated for blank
        // ones are the ids later reads see.
        KV_TRY(auto typed, spinwheel::read_settings(wheel));
        KV_TRY_STATUS(put_setting_text(db, session_setting_key("spinwheel_settings", session_id), spinwheel::to_text(typed)));
        const auto wheels = wheel.find("wheels");
        result["spinwheel"] = wheel;
        result["spinwheels"] = wheels != wheel.end() && wheels->is_array() ? wheels->size() : 0;
        return result;
    });
}

Result<Json> delete_history_item(Store& store, std::string_view session_id, std::string_view kind,
                                 std::string_view id, const InOrder& in_order) {
    if (kind != "timer" && kind != "donation") return refusal(store::refusals::kHistoryKind);
    return store.transaction([&](Db& db) -> Result<Json> {
        if (in_order) in_order();
        const std::string now = now_timestamp();
        std::int64_t change = 0;
        if (kind == "timer") {
            KV_TRY(auto st, db.prepare("SELECT l.delta_seconds,m.imported!=0,m.before_seconds,m.after_seconds FROM "
                                       "timer_manual_events m JOIN timer_ledger l ON l.id=m.ledger_id WHERE "
                                       "m.session_id=? AND m.ledger_id=? AND m.archived_at IS NULL"));
            st.bind_text(1, session_id).bind_text(2, id);
            KV_TRY(bool row, st.step());
            if (!row) return refusal(store::refusals::kTimerEventMissing);
            const std::int64_t delta = st.column_int64(0);
            const bool imported = st.column_int64(1) != 0;
            const auto before = st.column_optional_int64(2);
            const auto after = st.column_optional_int64(3);
            KV_TRY(auto up, db.prepare("UPDATE timer_manual_events SET archived_at=? WHERE session_id=? AND ledger_id=?"));
            KV_TRY_STATUS(up.bind_text(1, now).bind_text(2, session_id).bind_text(3, id).run());
            // The ledger keeps what was asked; a paused timer stops at 0, so an
            // adjust of -120 with 90 s left took only 90. What the action did is
            // after minus before, and that is what comes back off; rows without
            // both (written before they were kept) revert their ledger delta.
            std::int64_t effect = delta;
            if (before && after && __builtin_sub_overflow(*after, *before, &effect)) effect = delta;
            if (imported) {
                change = 0;
            } else if (__builtin_sub_overflow(std::int64_t{0}, effect, &change)) {
                return Error("timer_seconds_out_of_range", std::string(store::refusals::kTimerSecondsRange));
            }
        } else {
            KV_TRY(auto st, db.prepare("SELECT d.raw_event_id,d.status,d.source,d.amount_vnd,(SELECT l.delta_seconds "
                                       "FROM timer_ledger l WHERE l.event_id=d.id LIMIT 1) FROM donations d WHERE "
                                       "d.session_id=? AND d.id=? AND d.archived_at IS NULL"));
            st.bind_text(1, session_id).bind_text(2, id);
            KV_TRY(bool row, st.step());
            if (!row) return refusal(store::refusals::kHistoryEventMissing);
            const std::string raw_id = st.column_text(0);
            const std::string status = st.column_text(1);
            const std::string source = st.column_text(2);
            const auto amount = st.column_optional_text(3);
            const auto delta = st.column_optional_int64(4);
            {
                KV_TRY(auto up, db.prepare("UPDATE donations SET archived_at=?,updated_at=? WHERE session_id=? AND id=?"));
                KV_TRY_STATUS(up.bind_text(1, now).bind_text(2, now).bind_text(3, session_id).bind_text(4, id).run());
            }
            {
                KV_TRY(auto up, db.prepare("UPDATE raw_events SET archived_at=? WHERE session_id=? AND id=?"));
                KV_TRY_STATUS(up.bind_text(1, now).bind_text(2, session_id).bind_text(3, raw_id).run());
            }
            if (status == "accepted") {
                if (amount) {
                    KV_TRY(auto value, Decimal::parse_plain_or_scientific(*amount));
                    if (!value.is_zero()) {
                        KV_TRY_STATUS(timer_transactions::add_session_total(db, session_id, source,
                                                                            value.negate().to_string()));
                    }
                }
                // An imported ledger row may hold any 64-bit count.
                if (delta && __builtin_sub_overflow(std::int64_t{0}, *delta, &change)) {
                    return Error("timer_seconds_out_of_range", std::string(store::refusals::kTimerSecondsRange));
                }
            }
        }
        KV_TRY(auto timer, timer_transactions::load_timer_state(db, session_id));
        if (change != 0) {
            KV_TRY(auto moved, timer_transactions::apply_timer_delta(db, timer, change));
            KV_TRY_STATUS(write_reversal(db, kind, id, timer, moved, change, now));
            timer = std::move(moved);
        }
        return Json{{"id", std::string(id)},
                    {"kind", std::string(kind)},
                    {"ok", true},
                    {"timer", timer_json_now(timer)},
                    {"timerDeltaSeconds", change}};
    });
}

}  // namespace korvanel::store::audit_history
