/*
 * Settles a reviewed donation in one of three ways: ignored, approved at an amount given by hand,
 * or replayed with a fresh valuation. The donation's state is read inside the same transaction
 * that writes, so the status that was checked is still the status when the rows change. Accepting
 * runs donation row, raw event, ledger row, session total, then timer, and a failure at one step
 * returns before the next. An accepted donation has left the states these functions take, which
 * keeps its money and seconds from being counted twice.
 */
#include "store/donation_review.h"

#include <chrono>
#include <string>

#include "core/decimal.h"
#include "core/time.h"
#include "store/refusals.h"
#include "store/store.h"
#include "store/timer_transactions.h"
#include "store/sqlite.h"

namespace korvanel::store::timer_transactions {

namespace {

// Bounds the seconds of one approval in both directions, the limit itself included. At 10^15 it
// uses about 1/9000 of the int64 range, far from overflow on its own.
constexpr std::int64_t kMaxApprovalSeconds = 1'000'000'000'000'000;

// The strings are copies, so they outlive the statement they were read from. There is no
// archived_at here because a row that has one never becomes a DonationState.
struct DonationState {
    std::string session_id;
    std::string source;
    std::string raw_event_id;
    std::string status;
};

// An archived donation belongs to a cleared history: settling it now would
// count it in the new marathon's totals and timer.
Result<DonationState> read_donation_state(Db& db, std::string_view donation_id) {
    KV_TRY(auto st, db.prepare("SELECT session_id,source,raw_event_id,status,archived_at FROM donations WHERE id=?"));
    st.bind_text(1, donation_id);
    KV_TRY(bool row, st.step());
    if (!row) return Error("store_no_row", "Query returned no rows");
    // Column 4 is archived_at. It is tested before the callers look at the status, so an archived
    // donation gets this error whatever its status is.
    if (!st.column_is_null(4)) return Error("donation_archived", std::string(refusals::kArchived));
    return DonationState{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)};
}

// Shared by ignore_donation and approve_donation, which take needs_review alone; replay_donation
// takes two states and has its own error.
Error not_in_review() { return Error("donation_not_in_review", std::string(refusals::kNotInReview)); }

// Works on the caller's Db so that the timer changes in the same transaction as the ledger row.
// The delta is applied to the loaded state, and the answer is the resulting state viewed at the
// present moment. Seconds may be negative.
Result<runtime::TimerState> move_timer(Db& db, std::string_view session_id, std::int64_t seconds) {
    KV_TRY(auto current, load_timer_state(db, session_id));
    KV_TRY(auto after, apply_timer_delta(db, current, seconds));
    return runtime::timer_state_at(after, time::now_utc_precise());
}

}  // namespace

Status ignore_donation(Store& store, std::string_view donation_id, std::string_view reason) {
    return store.with_transaction([&](Db& db) -> Status {
        KV_TRY(auto d, read_donation_state(db, donation_id));
        if (d.status != "needs_review") return not_in_review();
        const std::string now = now_timestamp();
        KV_TRY(auto st, db.prepare("UPDATE donations SET status='ignored',review_reason=?,updated_at=? WHERE id=?"));
        KV_TRY_STATUS(st.bind_text(1, reason).bind_text(2, now).bind_text(3, donation_id).run());
        // Only the donation and its raw event change here: no ledger row, total or timer is
        // touched.
        return set_raw_status(db, d.raw_event_id, "ignored", std::string(reason));
    });
}

Result<runtime::TimerState> approve_donation(Store& store, std::string_view donation_id, std::string_view amount_vnd,
                                             std::int64_t seconds, std::string_view ledger_reason,
                                             const InOrder& in_order) {
    auto amount = Decimal::parse_plain_or_scientific(amount_vnd);
    // The order matters, as the amount may be looked into only once it has parsed. 50000 passes,
    // while 0, -5 and 12.5 are refused; seconds may be zero or negative within the bound. Checking
    // here means bad input opens no transaction.
    if (!amount.ok() || amount->is_negative() || amount->is_zero() || !amount->is_integer() ||
        seconds > kMaxApprovalSeconds || seconds < -kMaxApprovalSeconds) {
        return Error("invalid_donation_approval", std::string(refusals::kApprovalInvalid));
    }
    // The donation row and the session total both get this one spelling of the number, not the
    // caller's text.
    const std::string normalized = amount->to_string();
    return store.transaction([&](Db& db) -> Result<runtime::TimerState> {
        // Runs first inside the transaction, before the donation is read, so it has run even when
        // the donation is then refused.
        if (in_order) in_order();
        KV_TRY(auto d, read_donation_state(db, donation_id));
        if (d.status != "needs_review") return not_in_review();
        const std::string now = now_timestamp();
        {
            // The inner block ends the statement's life before the next writes begin. Clearing
            // review_reason removes the note that belonged to the waiting state.
            KV_TRY(auto st, db.prepare("UPDATE donations SET amount_vnd=?,valuation_method='estimated',"
                                       "status='accepted',review_reason=NULL,added_seconds=?,updated_at=? WHERE id=?"));
            KV_TRY_STATUS(st.bind_text(1, normalized).bind_int64(2, seconds).bind_text(3, now).bind_text(4, donation_id).run());
        }
        KV_TRY_STATUS(set_raw_status(db, d.raw_event_id, "processed", std::nullopt));
        // Money and time are separate inputs: approving 50000 with 600 seconds adds 50000 to the
        // total and 600 to the ledger and timer, with no rule deriving one from the other.
        KV_TRY_STATUS(insert_ledger_row(db, new_id(), d.session_id, std::string(donation_id), seconds, ledger_reason,
                                        "admin", now));
        KV_TRY_STATUS(add_session_total(db, d.session_id, d.source, normalized));
        return move_timer(db, d.session_id, seconds);
    });
}

// The valuation and the seconds arrive already worked out. The rules are not applied here, only
// stored with the donation as the record of what the seconds came from.
Result<runtime::EventOutcome> replay_donation(Store& store, std::string_view donation_id,
                                              const runtime::ValuationResult& valuation,
                                              const std::optional<runtime::EventSeconds>& seconds,
                                              const runtime::EventRuleSnapshot& rules, const InOrder& in_order) {
    const std::string snapshot = runtime::to_text(rules);
    return store.transaction([&](Db& db) -> Result<runtime::EventOutcome> {
        if (in_order) in_order();
        KV_TRY(auto d, read_donation_state(db, donation_id));
        // An ignored donation may be replayed because ignoring added nothing to the ledger or
        // total.
        if (d.status != "needs_review" && d.status != "ignored") {
            return Error("donation_not_replayable", std::string(refusals::kNotReplayable));
        }
        const std::string now = now_timestamp();
        runtime::EventOutcome outcome;
        outcome.raw_event_id = d.raw_event_id;
        outcome.donation_id = std::string(donation_id);
        // A review reason wins even if a valuation is present too. An ignored donation thereby
        // returns to needs_review, and the outcome keeps its default added seconds and timer.
        if (valuation.review_reason) {
            KV_TRY(auto st, db.prepare("UPDATE donations SET status='needs_review',review_reason=?,updated_at=? WHERE id=?"));
            KV_TRY_STATUS(st.bind_text(1, *valuation.review_reason).bind_text(2, now).bind_text(3, donation_id).run());
            KV_TRY_STATUS(set_raw_status(db, d.raw_event_id, "needs_review", valuation.review_reason));
            outcome.outcome = runtime::OutcomeKind::needs_review;
            outcome.reason = valuation.review_reason;
            return outcome;
        }
        // Both optionals are read below, so their absence ends the replay before the first write.
        if (!valuation.valuation) return Error("valued_event_missing", "valued event missing");
        if (!seconds) return Error("rule_missing", "rule missing");
        const auto& event = valuation.event;
        const auto& v = *valuation.valuation;
        std::optional<std::string> rate_time;
        if (v.fx_rate_timestamp) {
            // Cuts to whole milliseconds downwards, so .1239 seconds becomes .123. Without a rate
            // timestamp the column is set to NULL.
            rate_time = time::format_rfc3339_millis(std::chrono::floor<std::chrono::milliseconds>(*v.fx_rate_timestamp));
        }
        {
            // Donor, message and quantity are replaced along with the money, so the row matches
            // the event as it was read this time. The bind numbers follow the order of the
            // question marks, with the id last.
            KV_TRY(auto st, db.prepare("UPDATE donations SET donor_id=?,donor_name=?,donor_avatar=?,message=?,quantity=?,"
                                       "membership_level=?,original_amount=?,original_currency=?,amount_vnd=?,"
                                       "valuation_method=?,fx_rate=?,fx_provider=?,fx_rate_timestamp=?,status='accepted',"
                                       "review_reason=NULL,added_seconds=?,rule_snapshot=?,updated_at=? WHERE id=?"));
            KV_TRY_STATUS(st.bind_optional_text(1, event.donor.id)
                              .bind_optional_text(2, event.donor.name)
                              .bind_optional_text(3, event.donor.avatar)
                              .bind_optional_text(4, event.message)
                              .bind_int64(5, event.quantity)
                              .bind_optional_text(6, event.membership_level)
                              .bind_optional_text(7, v.original_amount)
                              .bind_optional_text(8, v.original_currency)
                              .bind_text(9, v.amount_vnd)
                              .bind_text(10, v.method)
                              .bind_optional_text(11, v.fx_rate)
                              .bind_optional_text(12, v.fx_provider)
                              .bind_optional_text(13, rate_time)
                              .bind_int64(14, seconds->total_seconds)
                              .bind_text(15, snapshot)
                              .bind_text(16, now)
                              .bind_text(17, donation_id)
                              .run());
        }
        KV_TRY_STATUS(set_raw_status(db, d.raw_event_id, "processed", std::nullopt));
        const std::string reason = "replay:" + event.source + ":" + std::string(runtime::to_string(event.type));
        KV_TRY_STATUS(insert_ledger_row(db, new_id(), d.session_id, std::string(donation_id), seconds->total_seconds,
                                        reason, "system", now));
        // The total is filed under the replayed event's source, with the same amount text as the
        // donation row.
        KV_TRY_STATUS(add_session_total(db, d.session_id, event.source, v.amount_vnd));
        KV_TRY(auto timer, move_timer(db, d.session_id, seconds->total_seconds));
        outcome.outcome = runtime::OutcomeKind::processed;
        outcome.added_seconds = seconds->total_seconds;
        outcome.timer = std::move(timer);
        return outcome;
    });
}

}  // namespace korvanel::store::timer_transactions
