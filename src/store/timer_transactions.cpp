/*
 * Writes money events and their effect on a session's timer. An event becomes a raw row first,
 * then a donation; only an accepted one goes on to the ledger, the source total and the timer, in
 * that order. The helpers taking a Db leave the transaction to their caller, and those that change
 * the timer read its row again to return what was stored. Parsed rules are kept per thread and
 * checked against the stored texts before they are used.
 */
#include "store/timer_transactions.h"

#include <chrono>
#include <optional>
#include <string>

#include "core/decimal.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/time.h"
#include "engine_records/refusals.h"
#include "store/feature_settings.h"
#include "store/refusals.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::store::timer_transactions {

namespace {

using runtime::TimerState;
using std::chrono::milliseconds;

Error no_row_error() { return Error("store_no_row", "Query returned no rows"); }
Error tx_error(std::string code, std::string message) { return Error(std::move(code), std::move(message)); }

// RFC 3339 with four-digit years: the representable deadlines.
constexpr std::int64_t kMinMillis = -62167219200000;  // 0000-01-01T00:00:00Z
// Inclusive at both ends; apply_timer_delta tests a new deadline against the two bounds before
// formatting it.
constexpr std::int64_t kMaxMillis = 253402300799999;  // 9999-12-31T23:59:59.999Z

// Any table constraint (the unique source and external id among them): the
// caller then looks for the event recorded earlier.
bool is_constraint_violation(const Error& error) { return error.code().rfind("sqlite_constraint", 0) == 0; }

// Event times may lie in any year a history file carries: the wide form
// floors them without passing through a 64-bit count of nanoseconds.
std::string format_millis(time::WideTime t) {
    // floor rounds towards the past on both sides of 1970, where a plain cast would round earlier
    // times towards it: half a millisecond before 1970 becomes -1, not 0.
    return time::format_rfc3339_millis(std::chrono::floor<milliseconds>(t));
}

// The row starts as 'pending' and record_in moves it to its final status later in the same
// transaction. occurred_at is the event's own time, received_at the time of this row.
Status insert_raw_event(Db& db, const std::string& id, std::string_view session_id,
                        const runtime::MoneyEvent& event, const std::string& payload,
                        const std::string& normalized, const std::string& row_time) {
    KV_TRY(auto st, db.prepare("INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,"
                               "normalized,status,occurred_at,received_at) VALUES(?,?,?,?,?,?,?,'pending',?,?)"));
    return st.bind_text(1, id)
        .bind_text(2, session_id)
        .bind_text(3, event.source)
        .bind_text(4, event.external_id)
        .bind_text(5, runtime::to_string(event.type))
        .bind_text(6, payload)
        .bind_text(7, normalized)
        .bind_text(8, format_millis(event.occurred_at))
        .bind_text(9, row_time)
        .run();
}

// Searches by source and external id without the session, so an event recorded under another
// session is found as well.
Result<std::optional<std::string>> find_raw_event(Db& db, const runtime::MoneyEvent& event) {
    KV_TRY(auto st, db.prepare("SELECT id FROM raw_events WHERE source=? AND external_id=?"));
    st.bind_text(1, event.source).bind_text(2, event.external_id);
    KV_TRY(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    return std::optional<std::string>(st.column_text(0));
}

// The donation columns that depend on how the event was valued. A row waiting for review leaves
// the valuation fields unset and its added_seconds at 0.
struct DonationColumns {
    std::optional<std::string> original_amount;
    std::optional<std::string> original_currency;
    std::optional<std::string> amount_vnd;
    std::optional<std::string> valuation_method;
    std::optional<std::string> fx_rate;
    std::optional<std::string> fx_provider;
    std::optional<std::string> fx_rate_timestamp;
    std::string status;
    std::optional<std::string> review_reason;
    std::int64_t added_seconds = 0;
};

// The numbers in the binds follow the column list by position. A new column has to be added to the
// list, to the placeholders and to the binds, and shifts the numbers behind it.
Status insert_donation(Db& db, const std::string& id, std::string_view session_id, const std::string& raw_id,
                       const runtime::MoneyEvent& event, const DonationColumns& c,
                       const std::string& rule_snapshot, const std::string& row_time) {
    KV_TRY(auto st, db.prepare(
                        "INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,donor_id,"
                        "donor_name,donor_avatar,message,quantity,membership_level,original_amount,"
                        "original_currency,amount_vnd,valuation_method,fx_rate,fx_provider,fx_rate_timestamp,"
                        "status,review_reason,added_seconds,rule_snapshot,occurred_at,created_at,updated_at) "
                        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    return st.bind_text(1, id)
        .bind_text(2, session_id)
        .bind_text(3, raw_id)
        .bind_text(4, event.source)
        .bind_text(5, event.external_id)
        .bind_text(6, runtime::to_string(event.type))
        .bind_optional_text(7, event.donor.id)
        .bind_optional_text(8, event.donor.name)
        .bind_optional_text(9, event.donor.avatar)
        .bind_optional_text(10, event.message)
        .bind_int64(11, event.quantity)
        .bind_optional_text(12, event.membership_level)
        .bind_optional_text(13, c.original_amount)
        .bind_optional_text(14, c.original_currency)
        .bind_optional_text(15, c.amount_vnd)
        .bind_optional_text(16, c.valuation_method)
        .bind_optional_text(17, c.fx_rate)
        .bind_optional_text(18, c.fx_provider)
        .bind_optional_text(19, c.fx_rate_timestamp)
        .bind_text(20, c.status)
        .bind_optional_text(21, c.review_reason)
        .bind_int64(22, c.added_seconds)
        .bind_text(23, rule_snapshot)
        .bind_text(24, format_millis(event.occurred_at))
        .bind_text(25, row_time)
        .bind_text(26, row_time)
        .run();
}

}  // namespace

// The error column is written along with the status, so passing none removes an earlier text.
Status set_raw_status(Db& db, const std::string& raw_id, std::string_view status,
                      const std::optional<std::string>& error) {
    KV_TRY(auto st, db.prepare("UPDATE raw_events SET status=?,error=? WHERE id=?"));
    return st.bind_text(1, status).bind_optional_text(2, error).bind_text(3, raw_id).run();
}

// event_id is the donation's id, not the raw event's, and is empty for the streamer's own orders.
// The delta is stored as given; this function does not touch the timer.
Status insert_ledger_row(Db& db, const std::string& id, std::string_view session_id,
                         const std::optional<std::string>& event_id, std::int64_t delta, std::string_view reason,
                         std::string_view actor, const std::string& row_time) {
    KV_TRY(auto st, db.prepare("INSERT INTO timer_ledger(id,session_id,event_id,delta_seconds,reason,actor,"
                               "created_at) VALUES(?,?,?,?,?,?,?)"));
    return st.bind_text(1, id)
        .bind_text(2, session_id)
        .bind_optional_text(3, event_id)
        .bind_int64(4, delta)
        .bind_text(5, reason)
        .bind_text(6, actor)
        .bind_text(7, row_time)
        .run();
}

// The ledger row named by ledger_id is written separately, by the caller. The optional numbers may
// be left out when they are not known.
Status insert_manual_event(Db& db, const ManualEventRow& row) {
    KV_TRY(auto st, db.prepare("INSERT INTO timer_manual_events(ledger_id,session_id,operation,requested_seconds,"
                               "before_seconds,after_seconds,imported,archived_at) VALUES(?,?,?,?,?,?,?,?)"));
    return st.bind_text(1, row.ledger_id)
        .bind_text(2, row.session_id)
        .bind_text(3, row.operation)
        .bind_optional_int64(4, row.requested_seconds)
        .bind_optional_int64(5, row.before_seconds)
        .bind_optional_int64(6, row.after_seconds)
        .bind_int64(7, row.imported ? 1 : 0)
        .bind_optional_text(8, row.archived_at)
        .run();
}

// A session without a timer row is an error here, not a fresh timer, so callers never compute on
// made-up defaults.
Result<TimerState> load_timer_state(Db& db, std::string_view session_id) {
    KV_TRY(auto st, db.prepare("SELECT session_id,mode,deadline,remaining_seconds,version,updated_at "
                               "FROM timer_state WHERE session_id=?"));
    st.bind_text(1, session_id);
    KV_TRY(bool row, st.step());
    if (!row) return no_row_error();
    TimerState state;
    state.session_id = st.column_text(0);
    state.mode = st.column_text(1);
    state.deadline = st.column_optional_text(2);
    state.remaining_seconds = st.column_int64(3);
    state.version = st.column_int64(4);
    state.updated_at = st.column_text(5);
    return state;
}

// Adds or takes off seconds and leaves the mode alone: time given to a paused or stopped timer
// does not start it. A running timer has its deadline moved, the others their stored seconds. The
// row is chosen by current.session_id, and the new value is built from current, so current must
// have been loaded in the same transaction or a change in between would be lost.
Result<TimerState> apply_timer_delta(Db& db, const TimerState& current, std::int64_t delta_seconds) {
    const auto now = std::chrono::floor<milliseconds>(time::now_utc_precise());
    const std::string updated_at = time::format_rfc3339_millis(now);
    if (current.mode != "running") {
        std::int64_t sum = 0;
        // The sum is tested for overflow before the statement is prepared, so a refused delta
        // leaves the row as it was.
        if (__builtin_add_overflow(current.remaining_seconds, delta_seconds, &sum)) {
            return tx_error("timer_seconds_out_of_range", std::string(store::refusals::kTimerSecondsRange));
        }
        KV_TRY(auto st, db.prepare("UPDATE timer_state SET deadline=NULL,remaining_seconds=?,version=version+1,"
                                   "updated_at=? WHERE session_id=?"));
        // Clamped at 0: 10 seconds with a delta of -30 gives -20 and stores 0.
        KV_TRY_STATUS(st.bind_int64(1, sum < 1 ? 0 : sum).bind_text(2, updated_at).bind_text(3, current.session_id).run());
    } else {
        // Time added to a timer that already ran out counts from now, not from
        // the old deadline.
        std::int64_t base = now.time_since_epoch().count();
        // The later of now and the stored deadline is the base. With 30 seconds left, adding 60
        // ends the timer 90 seconds from now; with a deadline 5 seconds in the past it ends 60
        // seconds from now. A deadline that is missing or does not parse leaves now as the base.
        if (current.deadline) {
            auto stored = time::parse_rfc3339_millis(*current.deadline);
            if (stored.ok() && stored->time_since_epoch().count() > base) base = stored->time_since_epoch().count();
        }
        std::int64_t delta_ms = 0;
        std::int64_t deadline_ms = 0;
        // The factors and the sum are tested for overflow before the range. Nothing is clamped
        // here: taking off more than is left gives a deadline in the past, which is stored as it
        // is.
        if (__builtin_mul_overflow(delta_seconds, std::int64_t{1000}, &delta_ms) ||
            __builtin_add_overflow(base, delta_ms, &deadline_ms) || deadline_ms < kMinMillis ||
            deadline_ms > kMaxMillis) {
            return tx_error("timer_deadline_out_of_range", std::string(store::refusals::kTimerDeadlineRange));
        }
        const std::string deadline = time::format_rfc3339_millis(time::from_unix_millis(deadline_ms));
        // The seconds column is set to 0 because the deadline alone carries the time of a running
        // timer.
        KV_TRY(auto st, db.prepare("UPDATE timer_state SET deadline=?,remaining_seconds=0,version=version+1,"
                                   "updated_at=? WHERE session_id=?"));
        KV_TRY_STATUS(st.bind_text(1, deadline).bind_text(2, updated_at).bind_text(3, current.session_id).run());
    }
    // Read again so the caller sees the version the statement raised.
    return load_timer_state(db, current.session_id);
}

// Amounts are decimal text and are added as decimals, so large totals do not lose digits as they
// could in floating point. This reads and then writes, and so counts on the caller's transaction
// to keep another writer from coming between.
Status add_session_total(Db& db, std::string_view session_id, std::string_view source, std::string_view amount) {
    std::string stored = "0";
    {
        // The inner scope ends this statement's life before the same row is written below. A
        // missing row or a NULL total leaves stored at "0".
        KV_TRY(auto st, db.prepare("SELECT total_vnd FROM session_source_totals WHERE session_id=? AND source=?"));
        st.bind_text(1, session_id).bind_text(2, source);
        KV_TRY(bool row, st.step());
        if (row && !st.column_is_null(0)) stored = st.column_text(0);
    }
    KV_TRY(auto total, Decimal::parse_plain_or_scientific(stored));
    KV_TRY(auto add, Decimal::parse_plain_or_scientific(amount));
    auto sum = total.add(add);
    // A total past the decimal range comes only from amounts no timer can
    // take, and is refused as such.
    if (!sum.ok()) return document::refused(runtime::seconds_refusals::kAmountTooLarge).with_cause(sum.error());
    // A total must be a whole amount of zero or more. The sum is tested, not the parts, so a
    // negative amount passes as long as the total stays at or above zero.
    if (sum->is_negative() || !sum->is_integer()) return tx_error("session_total_invalid", "session total invalid");
    // One row per session and source. The value is the finished sum and replaces the old one:
    // 50000 stored and 20000 added writes 70000, and the statement itself adds nothing.
    KV_TRY(auto st, db.prepare("INSERT INTO session_source_totals(session_id,source,total_vnd) VALUES(?,?,?) "
                               "ON CONFLICT(session_id,source) DO UPDATE SET total_vnd=excluded.total_vnd"));
    return st.bind_text(1, session_id).bind_text(2, source).bind_text(3, sum->to_string()).run();
}

namespace {

// Returns the text unparsed so that current_rules can compare it before paying for a parse.
Result<std::string> load_timer_rule_text(Db& db, std::string_view session_id) {
    KV_TRY(auto st, db.prepare("SELECT config FROM timer_rules WHERE session_id=?"));
    st.bind_text(1, session_id);
    KV_TRY(bool row, st.step());
    if (!row) return no_row_error();
    return st.column_text(0);
}

}  // namespace

// Parses on each call and bypasses the per-thread memo, which serves event recording only.
Result<runtime::TimerRuleConfig> load_timer_rule(Db& db, std::string_view session_id) {
    KV_TRY(auto text, load_timer_rule_text(db, session_id));
    return runtime::read_timer_rule(text);
}

// seconds_per_unit may be 0, but vnd_per_unit must be a number above 0. The qualified call at the
// end reaches the function that takes the rule as text, not this one.
Status save_timer_rule(Store& store, std::string_view session_id, const runtime::TimerRuleConfig& rule) {
    auto per_unit = Decimal::parse_plain_or_scientific(rule.vnd_per_unit);
    if (rule.seconds_per_unit < 0 || !per_unit.ok() || per_unit->is_negative() || per_unit->is_zero()) {
        return Error("invalid_timer_rule", std::string(store::refusals::kTimerRuleInvalid));
    }
    return store::save_timer_rule(store, session_id, runtime::to_text(rule));
}

namespace {

// The new rows' ids, drawn before the store's lock is taken: the random
// source is not free, and every microsecond under the lock is one every
// other event waits. A duplicate simply leaves them unused.
struct RowIds {
    // Drawn when a RowIds is created. An event that goes to review uses the first two and leaves
    // the ledger id unused.
    std::string raw = new_id();
    std::string donation = new_id();
    std::string ledger = new_id();
};

// The statements of record_valued_event on a connection inside its transaction.
Result<runtime::EventOutcome> record_in(Db& db, std::string_view session_id, const runtime::ValuationResult& valuation,
                                        const std::optional<runtime::EventSeconds>& seconds,
                                        const std::string& payload, const std::string& normalized,
                                        const std::string& rule_snapshot, const RowIds& ids) {
    const runtime::MoneyEvent& event = valuation.event;
    const std::string& raw_id = ids.raw;
    const std::string row_time = monotonic_timestamp();
    // Inserting first is the duplicate test: the table's own uniqueness decides, so no separate
    // lookup is needed for a new event.
    auto inserted = insert_raw_event(db, raw_id, session_id, event, payload, normalized, row_time);
    if (!inserted.ok()) {
        if (!is_constraint_violation(inserted.error())) return inserted.error();
        KV_TRY(auto existing, find_raw_event(db, event));
        // If no earlier event has this source and external id, the constraint was a different one,
        // and its error goes back to the caller unchanged.
        if (!existing) return inserted.error();
        // A duplicate is a normal outcome, not an error. It names the earlier raw event and leaves
        // the donation, ledger, total and timer untouched, so delivering an event twice adds its
        // time once.
        runtime::EventOutcome duplicate;
        duplicate.outcome = runtime::OutcomeKind::duplicate;
        duplicate.raw_event_id = *existing;
        return duplicate;
    }
    const std::string& donation_id = ids.donation;
    runtime::EventOutcome outcome;
    outcome.raw_event_id = raw_id;
    outcome.donation_id = donation_id;

    // An event held for review gets a donation row with its original money, if there is some, but
    // no VND amount. The function returns before the ledger, the total and the timer, so no time
    // is added yet.
    if (valuation.review_reason) {
        DonationColumns c;
        if (event.original_money) {
            c.original_amount = event.original_money->amount;
            c.original_currency = event.original_money->currency;
        }
        c.status = "needs_review";
        c.review_reason = valuation.review_reason;
        KV_TRY_STATUS(insert_donation(db, donation_id, session_id, raw_id, event, c, rule_snapshot, row_time));
        KV_TRY_STATUS(set_raw_status(db, raw_id, "needs_review", valuation.review_reason));
        outcome.outcome = runtime::OutcomeKind::needs_review;
        outcome.reason = valuation.review_reason;
        return outcome;
    }

    // Both tests come after the raw row was inserted, so taking that row back on these errors
    // rests with the transaction around this function.
    if (!valuation.valuation) return Error("valued_event_missing", "valued event missing");
    if (!seconds) return Error("rule_missing", "rule missing");
    const runtime::EventValuation& v = *valuation.valuation;
    const std::int64_t added = seconds->total_seconds;
    DonationColumns c;
    c.original_amount = v.original_amount;
    c.original_currency = v.original_currency;
    c.amount_vnd = v.amount_vnd;
    c.valuation_method = v.method;
    c.fx_rate = v.fx_rate;
    c.fx_provider = v.fx_provider;
    // Stays unset when the valuation carries no rate time; otherwise it is cut to milliseconds
    // like the other times.
    if (v.fx_rate_timestamp) c.fx_rate_timestamp = format_millis(*v.fx_rate_timestamp);
    c.status = "accepted";
    c.added_seconds = added;
    KV_TRY_STATUS(insert_donation(db, donation_id, session_id, raw_id, event, c, rule_snapshot, row_time));
    KV_TRY_STATUS(set_raw_status(db, raw_id, "processed", std::nullopt));
    // Built as source, type and amount joined by colons, so an amount of 50000 ends the text with
    // ":50000VND".
    const std::string reason =
        event.source + ":" + std::string(runtime::to_string(event.type)) + ":" + v.amount_vnd + "VND";
    KV_TRY_STATUS(insert_ledger_row(db, ids.ledger, session_id, donation_id, added, reason, "system", row_time));
    KV_TRY_STATUS(add_session_total(db, session_id, event.source, v.amount_vnd));
    // Loaded here, inside the transaction, so the seconds go onto the latest state and not onto
    // one read before the lock.
    KV_TRY(auto current, load_timer_state(db, session_id));
    KV_TRY(auto after, apply_timer_delta(db, current, added));
    outcome.outcome = runtime::OutcomeKind::processed;
    outcome.added_seconds = added;
    // A fresh clock reading, taken after the change was written, so the returned time left is as
    // of the answer.
    outcome.timer = runtime::timer_state_at(after, time::now_utc_precise());
    return outcome;
}

// The session's rules as an event reads them, parsed, with their snapshot
// text. The stored texts change only when the streamer saves a rule, so each
// event reads them and parses only texts that differ from the last ones this
// thread saw; keyed by the texts themselves, the memo cannot go stale.
struct RuleMemo {
    std::string session_id;
    std::string timer_text;
    // None and an empty text compare as different, so adding or removing the rule is noticed as
    // well as editing it.
    std::optional<std::string> reduction_text;
    runtime::EventRuleSnapshot rules;
    // Kept beside the parsed rules so that events under unchanged rules reuse the text instead of
    // building it again.
    std::string snapshot;
};

// Both texts are read from the database for each event; only the parsing is saved. The pointer
// refers to this thread's memo and holds until the next call on the same thread, so use it within
// the transaction and do not store it.
Result<const RuleMemo*> current_rules(Db& db, std::string_view session_id) {
    // One memo per thread needs no lock. It remembers a single session, so a thread that switches
    // between two sessions parses again at each switch.
    thread_local std::optional<RuleMemo> memo;
    KV_TRY(std::string timer_text, load_timer_rule_text(db, session_id));
    KV_TRY(auto reduction_text, features::load_reduction_rule_text(db, session_id));
    if (memo && memo->session_id == session_id && memo->timer_text == timer_text &&
        memo->reduction_text == reduction_text) {
        return &*memo;
    }
    // Dropped before parsing: if one of the rules cannot be read, no old entry stays behind, and
    // the next call tries again.
    memo.reset();
    KV_TRY(auto timer_rule, runtime::read_timer_rule(timer_text));
    KV_TRY(auto reduction_rule, features::reduction_rule_from_text(reduction_text));
    // The texts are moved in only now, after the comparison and the parsing that needed them.
    RuleMemo fresh{std::string(session_id), std::move(timer_text), std::move(reduction_text),
                   runtime::EventRuleSnapshot{std::move(timer_rule), std::move(reduction_rule)}, {}};
    fresh.snapshot = runtime::to_text(fresh.rules);
    memo = std::move(fresh);
    return &*memo;
}

}  // namespace

// For callers that already have the seconds: they are taken as given, and rules is only written
// down as the snapshot. The caller must pass the rules the seconds were computed from, since
// nothing here compares the two.
Result<runtime::EventOutcome> record_valued_event(Store& store, std::string_view session_id,
                                                  const runtime::ValuationResult& valuation,
                                                  const std::optional<runtime::EventSeconds>& seconds,
                                                  const runtime::EventRuleSnapshot& rules) {
    const runtime::MoneyEvent& event = valuation.event;
    // Documents are built before the lock is taken: nothing here can fail.
    const std::string payload = write_sorted(event.raw);
    // An event with a review reason is normalized without its valuation, in line with the donation
    // row, which leaves those columns unset.
    const std::string normalized =
        write_sorted(runtime::normalized_document(event, valuation.review_reason ? std::nullopt : valuation.valuation));
    const std::string rule_snapshot = runtime::to_text(rules);
    const RowIds ids;
    // The lambda captures by reference, so the documents and ids above must outlive the call; as
    // locals of this function they do.
    return store.transaction([&](Db& db) {
        return record_in(db, session_id, valuation, seconds, payload, normalized, rule_snapshot, ids);
    });
}

// Here the rules are read inside the transaction and the seconds computed from them, so the time
// added and the stored snapshot come from the same rules even if the streamer saves a new one at
// that moment. The price is that seconds_for runs under the lock and should be quick.
Result<runtime::EventOutcome> record_valued_event(Store& store, std::string_view session_id,
                                                  const runtime::ValuationResult& valuation,
                                                  const SecondsForRules& seconds_for, const InOrder& in_order) {
    const runtime::MoneyEvent& event = valuation.event;
    const std::string payload = write_sorted(event.raw);
    const std::string normalized =
        write_sorted(runtime::normalized_document(event, valuation.review_reason ? std::nullopt : valuation.valuation));
    const RowIds ids;
    return store.transaction([&](Db& db) -> Result<runtime::EventOutcome> {
        // Runs before the rules are read, and also for an event that later turns out to be a
        // duplicate.
        if (in_order) in_order();
        KV_TRY(const RuleMemo* rules, current_rules(db, session_id));
        std::optional<runtime::EventSeconds> seconds;
        // An event waiting for review has no value to turn into time, so seconds_for is not called
        // and seconds stays empty. An error from seconds_for ends the order before a row is
        // written.
        if (!valuation.needs_review()) {
            KV_TRY(auto computed, seconds_for(rules->rules));
            seconds = std::move(computed);
        }
        // The snapshot passed on is the text kept in the memo, so it is not built again here.
        return record_in(db, session_id, valuation, seconds, payload, normalized, rules->snapshot, ids);
    });
}

// Only a running timer is changed. For the others nothing is written, the version stays the same,
// and the current state is returned, so stopping twice is harmless.
Result<TimerState> stop_timer(Store& store, std::string_view session_id, const InOrder& in_order) {
    return store.transaction([&](Db& db) -> Result<TimerState> {
        if (in_order) in_order();
        // The same instant gives the time left, the updated_at text and the returned view.
        const auto now = time::now_utc_precise();
        KV_TRY(auto state, load_timer_state(db, session_id));
        if (state.mode == "running") {
            const auto view = runtime::timer_state_at(state, now);
            const std::int64_t left = view.computed_remaining_seconds;
            KV_TRY(auto st, db.prepare("UPDATE timer_state SET mode=?,deadline=NULL,remaining_seconds=?,"
                                       "version=version+1,updated_at=? WHERE session_id=?"));
            // Time still left is kept under "paused": with 12 seconds to go the row becomes paused
            // with 12. A timer that has run out becomes "stopped".
            KV_TRY_STATUS(st.bind_text(1, left > 0 ? "paused" : "stopped")
                              .bind_int64(2, left)
                              .bind_text(3, format_millis(now))
                              .bind_text(4, session_id)
                              .run());
            // Assigns to the outer state, so the return below describes the row as it now stands.
            KV_TRY(state, load_timer_state(db, session_id));
        }
        return runtime::timer_state_at(state, now);
    });
}

}  // namespace korvanel::store::timer_transactions
