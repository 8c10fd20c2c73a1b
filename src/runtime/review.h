// Settling the events that wait for the streamer's review: ignore one with a
// reason, approve one at a typed VND amount, or replay one through today's
// prices and exchange rates.
//
// The flows are blocking (store transactions, an exchange-rate refresh) and
// publish their realtime events after the commit; route handlers run them on
// the blocking pool. Failures carry the codes the routes answer by:
// "donation_not_found" (404), "review_internal" (500, cause attached), any
// other code a refusal (400 with its text) unless it is a storage failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "engine_records/event_seconds.h"
#include "engine_records/money_event.h"
#include "engine_records/timer_rules.h"
#include "engine_records/timer_state.h"
#include "store/donation_review.h"
#include "store/in_order.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::runtime {

class AppRuntime;

namespace review_errors {
inline constexpr std::string_view not_found = "donation_not_found";
inline constexpr std::string_view internal = "review_internal";
}  // namespace review_errors

// Storage failures (SQLite, a poisoned lock) that must reach the streamer as
// internal errors, not as refusals with their inner text.
bool is_storage_failure(const Error& error);

// The rules a stored donation is settled with: its snapshot's timer rule and,
// when the snapshot holds one, its reduction rule; the session's current rule
// for each missing part.
Result<EventRuleSnapshot> rules_for_donation(store::Store& store, std::string_view session_id,
                                             const std::optional<std::string>& rule_snapshot);

namespace events {

// The reason as recorded: trimmed; refused ("Lý do không hợp lệ.") when empty
// after trimming or over 500 bytes as sent.
Result<std::string> checked_ignore_reason(std::string_view reason);

Status ignore_event(AppRuntime& rt, std::string_view donation_id, std::string_view reason);

struct Approval {
    std::string amount_vnd;
    std::optional<std::string> reason;
};
struct ApprovalResult {
    TimerState timer;
    std::int64_t added_seconds = 0;
};
Result<ApprovalResult> approve_event(AppRuntime& rt, std::string_view donation_id, const Approval& approval);

Result<EventOutcome> replay_event(AppRuntime& rt, std::string_view donation_id);

// Offers a donation to the spin wheel: a spin it draws is recorded and
// queued for presentation without an alert.
Status offer_spin_for_donation(AppRuntime& rt, std::string_view donation_id, std::string_view amount_vnd);

}  // namespace events
}  // namespace korvanel::runtime
