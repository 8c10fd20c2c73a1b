// The streamer's timer orders (start, pause, resume, reset, adjust).
#include <array>
#include <chrono>

#include "core/time.h"
#include "store/refusals.h"
#include "store/store.h"
#include "store/timer_transactions.h"
#include "store/sqlite.h"

namespace korvanel::store::timer_transactions {

namespace {

using runtime::TimerState;
using std::chrono::milliseconds;

// Deadlines are written as RFC 3339 with a four-digit year.
constexpr std::int64_t kMaxDeadlineMillis = 253402300799999;  // 9999-12-31T23:59:59.999Z

// These must match the codes returned below and by apply_timer_delta. An error missing from this
// list, such as "store_no_row" for an unknown session, is not reported as a refusal.
constexpr std::array<std::string_view, 5> kRefusalCodes = {
    "invalid_timer_action", "seconds_required", "seconds_invalid", "timer_deadline_out_of_range",
    "timer_seconds_out_of_range"};

// Callers keep the time left in one column only: a running timer has a deadline and 0 remaining
// seconds, a paused one has no deadline and its seconds. The version is raised in the statement
// itself, so no caller has to pass it.
Status write_state(Db& db, std::string_view session_id, std::string_view mode,
                   const std::optional<std::string>& deadline, std::int64_t remaining, const std::string& updated_at) {
    KV_TRY(auto st, db.prepare("UPDATE timer_state SET mode=?,deadline=?,remaining_seconds=?,version=version+1,"
                               "updated_at=? WHERE session_id=?"));
    return st.bind_text(1, mode)
        .bind_optional_text(2, deadline)
        .bind_int64(3, remaining)
        .bind_text(4, updated_at)
        .bind_text(5, session_id)
        .run();
}

// The ledger row is written first and the manual event then refers to it by ledger_id. The
// ledger's event id stays empty because no donation stands behind the order.
Status write_manual_trace(Db& db, std::string_view session_id, std::string_view operation, std::int64_t delta,
                          std::string_view reason, std::int64_t requested, std::int64_t before, std::int64_t after,
                          const std::string& row_time) {
    const std::string ledger_id = new_id();
    KV_TRY_STATUS(insert_ledger_row(db, ledger_id, session_id, std::nullopt, delta, reason, "admin", row_time));
    return insert_manual_event(db, {.ledger_id = ledger_id,
                                    .session_id = session_id,
                                    .operation = operation,
                                    .requested_seconds = requested,
                                    .before_seconds = before,
                                    .after_seconds = after,
                                    .imported = false,
                                    .archived_at = std::nullopt});
}

}  // namespace

bool is_timer_action_refusal(const Error& error) {
    for (auto code : kRefusalCodes) {
        if (error.code() == code) return true;
    }
    return false;
}

// The state change and its trace share one transaction. Only reset and adjust leave a trace;
// start, resume and pause change the state alone. The seconds argument matters only to reset and
// adjust, and reason only to their trace.
Result<TimerState> apply_timer_action(Store& store, std::string_view session_id, std::string_view action,
                                      std::optional<std::int64_t> seconds, const std::optional<std::string>& reason,
                                      const InOrder& in_order) {
    return store.transaction([&](Db& db) -> Result<TimerState> {
        // Called once the transaction is open and before the state is read; an empty in_order is
        // skipped.
        if (in_order) in_order();
        // One instant for the whole order, so "before" and the answer agree.
        const auto now = time::now_utc_precise();
        // Stored times carry milliseconds, while the remaining time is computed from the unrounded
        // instant.
        const auto now_ms = std::chrono::floor<milliseconds>(now);
        KV_TRY(auto state, load_timer_state(db, session_id));
        // Computed rather than read from the column, because a running timer stores 0 there.
        const std::int64_t before = runtime::timer_state_at(state, now).computed_remaining_seconds;
        const std::string updated_at = time::format_rfc3339_millis(now_ms);
        const std::string row_time = monotonic_timestamp();

        if (action == "start" || action == "resume") {
            std::int64_t delta_ms = 0;
            std::int64_t deadline_ms = 0;
            // Guards both steps of the sum. With 90 seconds left at millisecond 1,000,000 the
            // deadline becomes 1,090,000; a result past the last four-digit year is refused before
            // anything is written.
            if (__builtin_mul_overflow(before, std::int64_t{1000}, &delta_ms) ||
                __builtin_add_overflow(time::to_unix_millis(now_ms), delta_ms, &deadline_ms) ||
                deadline_ms > kMaxDeadlineMillis) {
                return Error("timer_deadline_out_of_range", std::string(store::refusals::kTimerDeadlineRange));
            }
            KV_TRY_STATUS(write_state(db, session_id, "running",
                                      time::format_rfc3339_millis(time::from_unix_millis(deadline_ms)), 0, updated_at));
        } else if (action == "pause") {
            // Freezes the seconds computed above and drops the deadline.
            KV_TRY_STATUS(write_state(db, session_id, "paused", std::nullopt, before, updated_at));
        } else if (action == "reset") {
            // Without seconds the timer goes to 0. A reset leaves it paused, also when it was
            // running.
            const std::int64_t target = seconds.value_or(0);
            if (target < 0) return Error("seconds_invalid", std::string(store::refusals::kSecondsInvalid));
            std::int64_t delta = 0;
            // The ledger gets the difference, not the target: from 300 seconds to 60 it is -240.
            if (__builtin_sub_overflow(target, before, &delta)) {
                return Error("timer_seconds_out_of_range", std::string(store::refusals::kTimerSecondsRange));
            }
            KV_TRY_STATUS(write_state(db, session_id, "paused", std::nullopt, target, updated_at));
            KV_TRY_STATUS(write_manual_trace(db, session_id, "reset", delta, reason.value_or(std::string(default_timer_reason("reset"))), target,
                                             before, target, row_time));
        } else if (action == "adjust") {
            if (!seconds) return Error("seconds_required", std::string(store::refusals::kSecondsRequired));
            // Negative seconds are allowed here and take time off. This call reads the clock again
            // and returns the row it wrote.
            KV_TRY(auto changed, apply_timer_delta(db, state, *seconds));
            runtime::Instant changed_at = now;
            // The result is measured at the moment the change was written, so time passing between
            // the two clock readings does not show up as part of the adjustment. If that time
            // cannot be parsed, the order's own instant serves.
            if (auto parsed = time::parse_rfc3339(changed.updated_at); parsed.ok()) changed_at = *parsed;
            const std::int64_t after = runtime::timer_state_at(changed, changed_at).computed_remaining_seconds;
            // The ledger keeps what was asked, also when the clamp at 0 took off less.
            KV_TRY_STATUS(write_manual_trace(db, session_id, "adjust", *seconds, reason.value_or(std::string(default_timer_reason("adjust"))),
                                             *seconds, before, after, row_time));
        } else {
            return Error("invalid_timer_action", std::string(store::refusals::kTimerActionInvalid));
        }
        // Read back so the answer carries the raised version and the stored times.
        KV_TRY(auto after_state, load_timer_state(db, session_id));
        return runtime::timer_state_at(after_state, now);
    });
}

}  // namespace korvanel::store::timer_transactions
