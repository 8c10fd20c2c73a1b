// The session timer row and the ledger transactions that move it. Every change
// of a timer is written in the same transaction as a timer_ledger row saying
// why; ledger rows are never updated or deleted.
//
// The building blocks (load_timer_state, apply_timer_delta,
// add_session_total, load_timer_rule, insert_ledger_row, set_raw_status) run
// on a connection inside a transaction the caller began under the store lock;
// they neither lock nor commit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "engine_records/event_seconds.h"
#include "engine_records/money_event.h"
#include "engine_records/timer_rules.h"
#include "engine_records/timer_state.h"
#include "store/in_order.h"
#include "store/connection.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::store::timer_transactions {

// The stored fields of the session's timer (computed_remaining_seconds is left
// 0: callers view it at their own instant). No row: the database's no-row error.
Result<runtime::TimerState> load_timer_state(Db& db, std::string_view session_id);

// Adds a signed number of seconds: to the stored seconds when not running
// (clamped at 0), to the later of the deadline and now when running. Raises
// the version; writes no ledger row. Errors: "timer seconds out of range",
// "timer deadline out of range", database errors.
Result<runtime::TimerState> apply_timer_delta(Db& db, const runtime::TimerState& current, std::int64_t delta_seconds);

// Adds a decimal amount (negative to subtract) to the session total of a
// source. Errors: "session total invalid" (negative or fractional sum),
// "amount_too_large" (a sum past the decimal range), the decimal reader's
// error, database errors.
Status add_session_total(Db& db, std::string_view session_id, std::string_view source, std::string_view amount);

// The session's timer rule. No row: the database's no-row error.
Result<runtime::TimerRuleConfig> load_timer_rule(Db& db, std::string_view session_id);

// The one writer of a timer_ledger row, for every flow that moves a timer:
// event_id is the donation settled, none for the streamer's own orders.
Status insert_ledger_row(Db& db, const std::string& id, std::string_view session_id,
                         const std::optional<std::string>& event_id, std::int64_t delta, std::string_view reason,
                         std::string_view actor, const std::string& row_time);
// The one writer of a timer_manual_events row, the order behind a ledger row
// with no event: the streamer's adjust or reset, an imported one, or the
// reversal a history removal writes, which is archived from the start so that
// no list shows it and no later removal reverts it.
struct ManualEventRow {
    std::string_view ledger_id;
    std::string_view session_id;
    std::string_view operation;  // "adjust" or "reset"
    std::optional<std::int64_t> requested_seconds;
    std::optional<std::int64_t> before_seconds;
    std::optional<std::int64_t> after_seconds;
    bool imported = false;
    std::optional<std::string> archived_at;
};
Status insert_manual_event(Db& db, const ManualEventRow& row);
// The raw event's processing status, with its error (none clears it).
Status set_raw_status(Db& db, const std::string& raw_id, std::string_view status,
                      const std::optional<std::string>& error);

// Checks secondsPerUnit >= 0 and vndPerUnit > 0 ("invalid timer rule") and
// upserts the session's timer_rules row.
Status save_timer_rule(Store& store, std::string_view session_id, const runtime::TimerRuleConfig& rule);

// Records one event in one BEGIN IMMEDIATE transaction: the raw event (a
// repeated source and external id is the outcome "duplicate" with nothing
// written), the donation, and for a valued event the ledger row, the session
// total and the timer change. `seconds` is required for a valued event.
// Errors: "database lock poisoned", "valued event missing", "rule missing",
// the building blocks' errors, database errors; on failure nothing remains.
Result<runtime::EventOutcome> record_valued_event(Store& store, std::string_view session_id,
                                                  const runtime::ValuationResult& valuation,
                                                  const std::optional<runtime::EventSeconds>& seconds,
                                                  const runtime::EventRuleSnapshot& rules);
// The same with the session's timer rule and reduction rule read inside the
// transaction, so that one event takes the store's lock once and is recorded
// with the rules in force at that moment. seconds_for gets them and gives the
// seconds of a valued event (it is not called for one that needs review); its
// error, or a rule that does not read, rolls everything back.
// `in_order` as the store's InOrder.
using SecondsForRules = std::function<Result<runtime::EventSeconds>(const runtime::EventRuleSnapshot&)>;
Result<runtime::EventOutcome> record_valued_event(Store& store, std::string_view session_id,
                                                  const runtime::ValuationResult& valuation,
                                                  const SecondsForRules& seconds_for, const InOrder& in_order = {});

// The reason a reset or an adjust is written with when the streamer gave
// none, and the code the dashboard words it by: the stored text stays the
// engine's own (the history export carries it), the page never matches it.
struct DefaultTimerReason {
    std::string_view operation;
    std::string_view reason;
    std::string_view code;
};
inline constexpr DefaultTimerReason kDefaultTimerReasons[] = {
    {"reset", "timer reset", "timer_reset"},
    {"adjust", "timer adjust", "timer_adjust"},
};
// The default reason of a manual operation ("reset" or "adjust").
constexpr std::string_view default_timer_reason(std::string_view operation) {
    for (const auto& d : kDefaultTimerReasons) {
        if (d.operation == operation) return d.reason;
    }
    return {};
}
// The code of `reason` when it is the default reason of `operation`, else empty.
constexpr std::string_view default_timer_reason_code(std::string_view operation, std::string_view reason) {
    for (const auto& d : kDefaultTimerReasons) {
        if (d.operation == operation && d.reason == reason) return d.code;
    }
    return {};
}

// The streamer's timer orders, each one BEGIN IMMEDIATE transaction: "start"
// and "resume" run the timer from its remaining seconds, "pause" freezes it,
// "reset" sets it (seconds, default 0, must not be negative) and "adjust" adds
// signed seconds (required); reset and adjust write an "admin" ledger row and
// a manual timer event. Gives the state viewed at the action's instant.
// Refusals of the order itself carry one of timer_action_refusal_codes; every
// other error is the store's ("database lock poisoned", database errors).
// `in_order` as the store's InOrder.
Result<runtime::TimerState> apply_timer_action(Store& store, std::string_view session_id, std::string_view action,
                                               std::optional<std::int64_t> seconds,
                                               const std::optional<std::string>& reason,
                                               const InOrder& in_order = {});
// "invalid_timer_action", "seconds_required", "seconds_invalid",
// "timer_deadline_out_of_range", "timer_seconds_out_of_range".
bool is_timer_action_refusal(const Error& error);

// Stops a running timer at shutdown so no time runs while the program is not:
// "paused" with the seconds left ("stopped" when none are), version raised.
// A timer that is not running is not written. Gives the state viewed now.
// `in_order` as the store's InOrder.
Result<runtime::TimerState> stop_timer(Store& store, std::string_view session_id, const InOrder& in_order = {});

}  // namespace korvanel::store::timer_transactions
