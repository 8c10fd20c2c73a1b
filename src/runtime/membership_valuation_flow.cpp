/*
 * Sets the price of a membership level, accepts the drafts waiting for it and tells the rest of
 * the program. upsert_membership_valuation validates the input, loads the timer rule and runs
 * revalue_memberships through publish_in_turn, then offers spins and refreshes the ledger
 * features. Inside the store call, a settle callback values the matching drafts and collects them
 * in a DraftApproval, which supplies both what the store writes and the JSON answer. Spins are
 * offered from that JSON, so its member names tie the two steps together.
 */
#include "runtime/membership_valuation_flow.h"

#include <utility>
#include <vector>

#include "core/decimal.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "engine_records/event_seconds.h"
#include "engine_records/money_event.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "runtime/refusals.h"
#include "runtime/request_limits.h"
#include "runtime/review.h"
#include "store/feature_settings.h"
#include "store/store.h"

namespace korvanel::runtime::events {

namespace {

// needs_review -> accepted for every draft of the level, in the transaction
// that sets its price. The DraftApprovalResult object (sorted keys).
Result<Json> revalue_memberships(store::Store& store, std::string_view session_id, std::string_view level_name,
                                 std::string_view amount_vnd, const TimerRuleConfig& rule,
                                 const store::InOrder& in_order) {
    KV_TRY(auto price, Decimal::parse_digit_grouped(amount_vnd));
    if (price.is_negative() || price.is_zero() || !price.is_integer()) {
        return Error("invalid_membership_amount", std::string(refusals::kMembershipAmount));
    }
    // The collapsed name is what gets stored and shown, while matching goes by its key. Accepted
    // drafts take this spelling in place of their own.
    const std::string name = text::collapse_whitespace(level_name);
    if (name.empty()) return Error("membership_level_empty", std::string(refusals::kMembershipLevelEmpty));
    const std::string key = store::membership_level_key(name);
    const std::string unit = price.to_string();

    // Lives outside the callback because the answer is built from it after the store call. emplace
    // starts the totals from zero each time settle runs, and the answer below relies on settle
    // having run once the store call succeeds.
    std::optional<DraftApproval> approval;
    auto settle = [&](const std::vector<store::MembershipDraft>& drafts) -> Result<store::DraftSettlement> {
        approval.emplace(refusals::kMembershipDrafts);
        for (const auto& draft : drafts) {
            if (!draft.level || store::membership_level_key(*draft.level) != key) continue;
            KV_TRY(auto event, read_money_event(draft.normalized));
            // Level and quantity come from the draft, not from its normalized document, so the
            // event agrees with the amount computed next. At a price of 50000, a draft of 3
            // memberships is worth 150000.
            event.membership_level = name;
            event.quantity = draft.quantity;
            auto amount = price.mul(Decimal::from_int64(draft.quantity));
            if (!amount.ok()) return Error("membership_total_overflow", std::string(refusals::kMembershipDrafts.total));
            EventValuation valuation;
            valuation.amount_vnd = amount->to_string();
            valuation.method = "configured";
            KV_TRY(auto timer_rule, draft_timer_rule(draft.rule_snapshot, rule));
            // The reduction rule never applies to a priced membership.
            KV_TRY(auto seconds, seconds_for_amount(event, valuation, timer_rule));
            // One failing draft ends the loop with an error, and settle then returns no settlement
            // at all, so a level is never handed over partly valued.
            KV_TRY_STATUS(approval->add(store::AcceptedDraft{draft.donation_id, draft.raw_event_id, std::move(event),
                                                             std::move(valuation), seconds.total_seconds, name,
                                                             "membership-draft:youtube:" + name},
                                        draft.quantity, *amount));
        }
        return approval->take_settlement();
    };
    KV_TRY(auto timer, store::price_membership_level(store, session_id, name, unit, settle, in_order));
    Json result = approval->result(unit, timer);
    result["platform"] = "youtube";
    result["levelName"] = name;
    return result;
}

}  // namespace

// After an error the object must be dropped: the overflow builtin stores the wrapped sum even when
// it reports overflow, and earlier totals may already include this draft.
Status DraftApproval::add(store::AcceptedDraft draft, std::int64_t quantity, const Decimal& amount) {
    if (__builtin_add_overflow(quantity_, quantity, &quantity_)) {
        return Error(flow_ + "_quantity_overflow", std::string(overflows_.quantity));
    }
    auto sum = amount_.add(amount);
    if (!sum.ok()) return Error(flow_ + "_total_overflow", std::string(overflows_.total));
    amount_ = *sum;
    if (__builtin_add_overflow(seconds_, draft.seconds, &seconds_)) {
        return Error(flow_ + "_timer_overflow", std::string(overflows_.timer));
    }
    // Must come before the push_back, which moves the draft away together with its donation id.
    events_.emplace_back(draft.donation_id, quantity, amount.to_string(), draft.seconds);
    accepted_.push_back(std::move(draft));
    return ok_status();
}

// Call it once, after the last add. It empties the accepted list but keeps the seconds, so a
// second call would return the same timer change with no drafts behind it.
store::DraftSettlement DraftApproval::take_settlement() { return {std::exchange(accepted_, {}), seconds_}; }

Json DraftApproval::result(std::string_view unit_amount, const std::optional<TimerState>& timer) const {
    Json events = Json::array();
    for (const auto& [id, quantity, amount, seconds] : events_) {
        events.push_back(Json{{"donationId", id}, {"quantity", quantity}, {"amountVnd", amount}, {"addedSeconds", seconds}});
    }
    return Json{{"unitAmountVnd", std::string(unit_amount)},
                {"eventCount", events_.size()},
                {"totalQuantity", quantity_},
                {"totalAmountVnd", amount_.to_string()},
                {"totalAddedSeconds", seconds_},
                {"events", std::move(events)},
                {"timer", timer ? runtime::to_json(*timer) : Json(nullptr)}};
}

Result<TimerRuleConfig> draft_timer_rule(const std::optional<std::string>& rule_snapshot,
                                         const TimerRuleConfig& current) {
    if (!rule_snapshot) return current;
    // A snapshot that cannot be read is an error; falling back to the current rule would value the
    // draft by rules it was not received under.
    KV_TRY(auto stored, read_stored_rule_snapshot(*rule_snapshot));
    return stored.timer_rule;
}

Status validate_membership_value(const MembershipValue& value) {
    const Error refused = document::refused(runtime::refusals::kMembershipValue);
    const std::string level = text::trim_unicode(value.level_name);
    // A scoped value prices web gifts and must leave the level blank; without a scope the level is
    // required, and its limit counts bytes after trimming, so accented letters use up more than
    // one.
    if (value.scope) {
        if (*value.scope != "youtube_web_gift" || !level.empty()) return refused;
    } else if (level.empty() || level.size() > request_limits::kLevelNameBytes) {
        return refused;
    }
    if (value.amount_vnd.size() > request_limits::kValueVndBytes) return refused;
    // Digits may be grouped with "_"; no white space, no exponent. The
    // revaluation and the gift price read the text with the same reader.
    auto amount = Decimal::parse_digit_grouped(value.amount_vnd);
    if (!amount.ok() || amount->is_negative() || amount->is_zero() || !amount->is_integer()) return refused;
    return ok_status();
}

// Reads the object built by DraftApproval::result. Items without both texts are skipped, but the
// first failed offer ends the loop, leaving later donations without an offer.
Status offer_approved_spins(AppRuntime& rt, const Json& result) {
    const auto events = result.find("events");
    if (events == result.end() || !events->is_array()) return ok_status();
    for (const auto& item : *events) {
        if (!item.is_object()) continue;
        const auto id = item.find("donationId");
        const auto amount = item.find("amountVnd");
        if (id == item.end() || amount == item.end() || !id->is_string() || !amount->is_string()) continue;
        KV_TRY_STATUS(offer_spin_for_donation(rt, id->get<std::string>(), amount->get<std::string>()));
    }
    return ok_status();
}

Result<Json> upsert_membership_valuation(AppRuntime& rt, const MembershipValue& value, bool approve_route) {
    KV_TRY_STATUS(validate_membership_value(value));
    const std::string level = text::trim_unicode(value.level_name);
    auto rule = store::load_timer_rule_locked(*rt.store, rt.session_id);
    if (!rule.ok()) return Error(std::string(review_errors::internal), "timer rule unreadable").with_cause(rule.error());
    auto revalue = [&](const store::InOrder& in_order) {
        return revalue_memberships(*rt.store, rt.session_id, level, value.amount_vnd, *rule, in_order);
    };
    // Carries the amount as it was typed, while unitAmountVnd in the approval is the text of the
    // parsed price, so a grouped amount can look different in the two.
    const Json valuation{{"platform", "youtube"}, {"levelName", level}, {"amountVnd", value.amount_vnd}};
    auto publish = [&](const Json& approved) {
        publish_membership_updated(rt, valuation);
        if (approve_route) publish_membership_draft_approved(rt, approved);
        // The timer is null when the store returned no timer state, and then no timer message goes
        // out.
        if (!approved["timer"].is_null()) publish_timer_state_json(rt, approved["timer"]);
    };
    KV_TRY(auto approved, publish_in_turn(rt.realtime, revalue, publish));
    // The price and the accepted drafts are settled by now. An error from here on reports a failed
    // follow-up step and does not undo them.
    auto spins = offer_approved_spins(rt, approved);
    if (!spins.ok()) return Error(std::string(review_errors::internal), "spin hand-off failed").with_cause(spins.error());
    auto refreshed = rt.features->ledger_changed(rt);
    if (!refreshed.ok()) return Error(std::string(review_errors::internal), "refresh failed").with_cause(refreshed.error());
    if (approve_route) return approved;
    return Json{{"ok", true}, {"valuation", valuation}, {"approved", approved}};
}

}  // namespace korvanel::runtime::events
