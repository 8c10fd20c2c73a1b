// Settling a donation that waits for the streamer's review, each settling one
// BEGIN IMMEDIATE transaction that reads the donation's state and writes the
// donation, its raw event and, when it is accepted, the ledger row, the
// session total and the timer. A donation of a cleared history is refused
// ("donation_archived"), and so is one in a state the settling does not
// take; every refusal leaves everything as it was. An unknown id is the
// database's no-row error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "engine_records/event_seconds.h"
#include "engine_records/money_event.h"
#include "engine_records/timer_rules.h"
#include "engine_records/timer_state.h"
#include "store/in_order.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::store::timer_transactions {

// needs_review -> ignored, with the reason on the donation and its raw event.
Status ignore_donation(Store& store, std::string_view donation_id, std::string_view reason);
// needs_review -> accepted at a whole VND amount with an admin ledger row.
// `in_order` (here and below) as the store's InOrder.
Result<runtime::TimerState> approve_donation(Store& store, std::string_view donation_id, std::string_view amount_vnd,
                                             std::int64_t seconds, std::string_view ledger_reason,
                                             const InOrder& in_order = {});
// needs_review or ignored -> accepted (system ledger row) or back to review.
Result<runtime::EventOutcome> replay_donation(Store& store, std::string_view donation_id,
                                              const runtime::ValuationResult& valuation,
                                              const std::optional<runtime::EventSeconds>& seconds,
                                              const runtime::EventRuleSnapshot& rules, const InOrder& in_order = {});

}  // namespace korvanel::store::timer_transactions
