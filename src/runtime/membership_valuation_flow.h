// Prices of YouTube membership levels and the revaluation of the memberships
// that waited for one: setting a level's price accepts every waiting draft of
// that level in the same transaction, one admin ledger row each, and moves
// the timer once by their sum.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "runtime/timer_rules.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::store::timer_transactions {

// The DraftApprovalResult object (sorted keys).
Result<nlohmann::json> revalue_memberships(Store& store, std::string_view session_id, std::string_view level_name,
                                           std::string_view amount_vnd, const runtime::TimerRuleConfig& rule);

}  // namespace korvanel::store::timer_transactions

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::events {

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
