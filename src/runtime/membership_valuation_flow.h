// Prices of YouTube membership levels and the revaluation of the memberships
// that waited for one: setting a level's price accepts every waiting draft of
// that level in the same transaction, one admin ledger row each, and moves
// the timer once by their sum.
#pragma once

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
#include "runtime/refusals.h"
#include "store/in_order.h"
#include "store/sqlite.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::store::timer_transactions {

// The writes of one accepted draft: the donation (with its level when one is
// given), its raw event's valued document, an admin ledger row and the
// "youtube" session total.
struct AcceptedDraft {
    std::string donation_id;
    std::string raw_event_id;
    const runtime::MoneyEvent* event = nullptr;
    const runtime::EventValuation* valuation = nullptr;
    std::int64_t seconds = 0;
    std::optional<std::string> level;
    std::string ledger_reason;
};
Status write_accepted_draft(Db& db, std::string_view session_id, const AcceptedDraft& draft, const std::string& now);

// The running totals of one approval of drafts; the timer moves once, by
// their sum, when finished.
class DraftApproval {
public:
    // Overflow errors carry the flow's sentences, under the codes
    // "<flow>_quantity_overflow", "<flow>_total_overflow" and
    // "<flow>_timer_overflow".
    explicit DraftApproval(const runtime::refusals::DraftOverflows& overflows)
        : overflows_(overflows), flow_(overflows.flow) {}
    Status add(const std::string& donation_id, std::int64_t quantity, const Decimal& amount, std::int64_t seconds);
    // The shared members of the DraftApprovalResult, with the timer after the
    // one change (null when nothing was accepted).
    Result<nlohmann::json> finish(Db& db, std::string_view session_id, std::string_view unit_amount);

private:
    runtime::refusals::DraftOverflows overflows_;
    std::string flow_;
    std::int64_t quantity_ = 0;
    std::int64_t seconds_ = 0;
    Decimal amount_;
    std::vector<std::tuple<std::string, std::int64_t, std::string, std::int64_t>> events_;
};

// The DraftApprovalResult object (sorted keys). `in_order` as the store's
// InOrder.
Result<nlohmann::json> revalue_memberships(Store& store, std::string_view session_id, std::string_view level_name,
                                           std::string_view amount_vnd, const runtime::TimerRuleConfig& rule,
                                           const InOrder& in_order = {});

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
