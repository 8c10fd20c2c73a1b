/*
 * Sets the price of one gifted membership, approves the gift purchases waiting for it, and turns a
 * hand-entered gift into a money event. The store is changed first and clients are told
 * afterwards, so a refused price announces nothing. Approval runs in two layers: an inner function
 * settles the drafts against the store, and an outer one supplies the timer rule and publishes the
 * results in turn. The manual gift takes neither route and goes through the ordinary event
 * processing.
 */
#include "runtime/web_gift_valuation.h"

#include "core/decimal.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "engine_records/event_seconds.h"
#include "engine_records/timer_state.h"
#include "runtime/app_runtime.h"
#include "runtime/events.h"
#include "runtime/membership_valuation_flow.h"
#include "runtime/realtime.h"
#include "runtime/refusals.h"
#include "runtime/request_limits.h"
#include "runtime/review.h"
#include "store/feature_settings.h"
#include "store/membership_valuations.h"
#include "store/store.h"

namespace korvanel::store::youtube_web_gifts {

// The parsed value is stored, not the caller's text, and a price that fails the check returns
// before the store is touched.
Status set_gift_price(Store& store, std::string_view price) {
    KV_TRY(auto value, validate_gift_price(price));
    return store_gift_price(store, value);
}

}  // namespace korvanel::store::youtube_web_gifts

namespace korvanel::runtime::events {

namespace {

// Keeps the underlying error as the cause, while the code is the one routes answer as an internal
// error.
Error valuation_internal(std::string_view what, const Error& cause) {
    return Error(std::string(review_errors::internal), std::string(what)).with_cause(cause);
}

// needs_review -> accepted for every waiting gift purchase, in the transaction
// that sets the gift price. The DraftApprovalResult (scope "youtube_web_gift").
Result<Json> approve_gift_drafts(store::Store& store, std::string_view session_id, std::string_view price,
                                 const TimerRuleConfig& rule, const store::InOrder& in_order) {
    namespace gifts = store::youtube_web_gifts;
    KV_TRY(auto unit, gifts::validate_gift_price(price));
    const std::string unit_text = unit.to_string();
    // Filled by settle and read after price_gift_drafts returns, so settle must have run by then.
    // Each run of settle builds a fresh one, so totals from an earlier run cannot carry over.
    std::optional<DraftApproval> approval;
    auto settle = [&](const std::vector<gifts::PendingGiftRow>& drafts) -> Result<store::DraftSettlement> {
        approval.emplace(refusals::kGiftDrafts);
        for (const auto& draft : drafts) {
            // Each draft is priced by its own quantity: 5 gifts at 20000 are worth 100000. One
            // product that overflows ends the whole settlement with an error, not just that draft.
            auto amount = unit.mul(Decimal::from_int64(draft.event.quantity));
            if (!amount.ok()) return Error("gift_valuation_overflow", std::string(refusals::kGiftValuationOverflow));
            EventValuation valuation;
            valuation.amount_vnd = amount->to_string();
            valuation.method = "configured_youtube_web_gift";
            // The rule is settled per draft, from the snapshot taken with it and the current rule,
            // so drafts in one approval may earn seconds under different rules.
            KV_TRY(auto timer_rule, draft_timer_rule(draft.rule_snapshot, rule));
            KV_TRY(auto seconds, seconds_for_amount(draft.event, valuation, timer_rule));
            // The event keeps no membership level.
            KV_TRY_STATUS(approval->add(store::AcceptedDraft{draft.donation_id, draft.raw_event_id, draft.event,
                                                             std::move(valuation), seconds.total_seconds, std::nullopt,
                                                             "membership-draft:youtube_web_gift:" + unit_text + "VND"},
                                        draft.event.quantity, *amount));
        }
        return approval->take_settlement();
    };
    KV_TRY(auto timer, gifts::price_gift_drafts(store, session_id, unit, settle, in_order));
    Json result = approval->result(unit_text, timer);
    result["scope"] = std::string(gifts::platform);
    result["platform"] = "youtube";
    return result;
}

}  // namespace

// The announcement and the answer share one object and repeat the amount as the caller wrote it,
// not the parsed form.
Result<Json> set_web_gift_price(AppRuntime& rt, std::string_view amount_vnd) {
    KV_TRY_STATUS(store::youtube_web_gifts::set_gift_price(*rt.store, amount_vnd));
    const Json valuation{{"scope", "youtube_web_gift"}, {"amountVnd", std::string(amount_vnd)}};
    publish_membership_updated(rt, valuation);
    return Json{{"ok", true}, {"valuation", valuation}};
}

Result<Json> approve_web_gift_drafts(AppRuntime& rt, std::string_view amount_vnd) {
    // Loaded before any draft is touched, so an unreadable rule stops the approval with nothing
    // changed.
    auto rule = store::load_timer_rule_locked(*rt.store, rt.session_id);
    if (!rule.ok()) return valuation_internal("timer rule unreadable", rule.error());
    auto approve = [&](const store::InOrder& in_order) {
        return approve_gift_drafts(*rt.store, rt.session_id, amount_vnd, *rule, in_order);
    };
    // The new price is announced first, then the approval that used it, then the timer. A null
    // timer in the result means there is no state to send.
    auto publish = [&](const Json& approved) {
        publish_membership_updated(rt, Json{{"scope", "youtube_web_gift"}, {"amountVnd", std::string(amount_vnd)}});
        publish_membership_draft_approved(rt, approved);
        if (!approved["timer"].is_null()) publish_timer_state_json(rt, approved["timer"]);
    };
    KV_TRY(auto result, publish_in_turn(rt.realtime, approve, publish));
    // Runs after the approval is stored and announced, so an error from here does not undo it.
    auto refreshed = rt.features->ledger_changed(rt);
    if (!refreshed.ok()) return valuation_internal("refresh failed", refreshed.error());
    return result;
}

Result<EventOutcome> add_manual_gift(AppRuntime& rt, const ManualGift& gift) {
    // The trimmed name is both checked and stored. Its limit counts bytes, so a Vietnamese letter
    // with marks uses more than one.
    const std::string level = text::trim_unicode(gift.level_name);
    if (level.empty() || level.size() > request_limits::kLevelNameBytes || gift.quantity < request_limits::kGiftCountMin ||
        gift.quantity > request_limits::kGiftCountMax) {
        return document::refused(runtime::refusals::kGiftValue);
    }
    MoneyEvent event;
    event.type = MoneyEventType::gift_membership;
    event.source = "youtube";
    // A fresh id for each call keeps two identical entries apart as two events.
    event.external_id = "manual-gift:" + new_uuid_v4();
    event.quantity = gift.quantity;
    // Membership valuation looks a price up by source and level, so these two fields choose the
    // price.
    event.membership_level = level;
    event.occurred_at = time::now_utc_precise();
    event.raw = Json{{"origin", "manual_gift"}, {"levelName", level}, {"quantity", gift.quantity}};
    auto outcome = process_money_event(rt, std::move(event), AmountRefusal::answer);
    // An amount refusal is passed on unchanged, so its own text reaches the streamer; other
    // failures are wrapped as internal.
    if (!outcome.ok() && is_amount_refusal(outcome.error())) return outcome.error();
    if (!outcome.ok()) return valuation_internal("processing failed", outcome.error());
    return outcome;
}

}  // namespace korvanel::runtime::events
