// Prices of YouTube membership levels and the revaluation of the memberships
// that waited for one: setting a level's price accepts every waiting draft of
// that level in the same transaction, one admin ledger row each, and moves
// the timer once by their sum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/decimal.h"
#include "core/error.h"
#include "engine_records/money_event.h"
#include "engine_records/timer_rules.h"
#include "engine_records/timer_state.h"
#include "runtime/refusals.h"
#include "store/membership_valuations.h"

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::events {

// The running totals of one approval of drafts and the drafts it accepts; the
// timer moves once, by their seconds, when the store writes them.
class DraftApproval {
public:
    // Overflow errors carry the flow's sentences, under the codes
    // "<flow>_quantity_overflow", "<flow>_total_overflow" and
    // "<flow>_timer_overflow".
    explicit DraftApproval(const refusals::DraftOverflows& overflows)
        : overflows_(overflows), flow_(overflows.flow) {}
    // Accepts one draft of `quantity` memberships worth `amount`.
    Status add(store::AcceptedDraft draft, std::int64_t quantity, const Decimal& amount);
    // What the store writes; the totals stay for the result.
    store::DraftSettlement take_settlement();
    // The shared members of the DraftApprovalResult, with the timer after the
    // one change (null when nothing was accepted).
    nlohmann::json result(std::string_view unit_amount, const std::optional<TimerState>& timer) const;

private:
    refusals::DraftOverflows overflows_;
    std::string flow_;
    std::int64_t quantity_ = 0;
    std::int64_t seconds_ = 0;
    Decimal amount_;
    std::vector<store::AcceptedDraft> accepted_;
    std::vector<std::tuple<std::string, std::int64_t, std::string, std::int64_t>> events_;
};

// The timer rule a waiting draft is valued with: its snapshot's, else the
// session's current one.
Result<TimerRuleConfig> draft_timer_rule(const std::optional<std::string>& rule_snapshot,
                                         const TimerRuleConfig& current);

struct MembershipValue {
    std::string level_name;
    std::string amount_vnd;
    std::optional<std::string> scope;
};

// Refused with "Tên gói hoặc giá membership không hợp lệ.".
Status validate_membership_value(const MembershipValue& value);

// PUT and approve, level branch: the answer object. Publishes
// "membership.updated" (and, for the approve route, "membership.draft_approved")
// and "timer.updated" when the timer moved.
Result<nlohmann::json> upsert_membership_valuation(AppRuntime& rt, const MembershipValue& value, bool approve_route);

// Hands each accepted draft to the spin wheel.
Status offer_approved_spins(AppRuntime& rt, const nlohmann::json& result);

}  // namespace korvanel::runtime::events
