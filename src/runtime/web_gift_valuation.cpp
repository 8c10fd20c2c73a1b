#include "runtime/web_gift_valuation.h"

#include "core/decimal.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "runtime/event_seconds.h"
#include "runtime/events.h"
#include "runtime/realtime.h"
#include "runtime/review.h"
#include "runtime/timer_state.h"
#include "store/feature_settings.h"
#include "store/membership_valuations.h"
#include "store/store.h"
#include "store/timer_transactions.h"

namespace korvanel::store::youtube_web_gifts {

Result<Json> gift_summary(Db& db, std::string_view session_id) {
    Json out{{"valuationId", nullptr}, {"amountVnd", nullptr}};
    {
        KV_TRY(auto st, db.prepare("SELECT id,amount_vnd FROM membership_valuations WHERE platform=? AND level_key=?"));
        st.bind_text(1, platform).bind_text(2, gift_level);
        KV_TRY(bool row, st.step());
        if (row) {
            out["valuationId"] = st.column_text(0);
            out["amountVnd"] = st.column_text(1);
        }
    }
    KV_TRY(auto drafts, pending_gift_rows(db, session_id));
    std::int64_t quantity = 0;
    for (const auto& d : drafts) {
        if (__builtin_add_overflow(quantity, d.event.quantity, &quantity)) {
            return Error("gift_quantity_overflow", "gift quantity overflow");
        }
    }
    out["pendingEventCount"] = drafts.size();
    out["pendingQuantity"] = quantity;
    return out;
}

Status set_gift_price(Store& store, std::string_view price) {
    KV_TRY(auto value, validate_gift_price(price));
    return store_gift_price(store, value);
}

Result<Json> approve_gift_drafts(Store& store, std::string_view session_id, std::string_view price,
                                 const runtime::TimerRuleConfig& rule) {
    KV_TRY(auto unit, validate_gift_price(price));
    const std::string unit_text = unit.to_string();
    return store.transaction([&](Db& db) -> Result<Json> {
        KV_TRY_STATUS(upsert_gift_price_row(db, unit));
        KV_TRY(auto drafts, pending_gift_rows(db, session_id));
        const std::string now = monotonic_timestamp();
        std::int64_t total_quantity = 0;
        std::int64_t total_seconds = 0;
        Decimal total_amount;
        Json events = Json::array();
        for (const auto& draft : drafts) {
            auto amount = unit.mul(Decimal::from_int64(draft.event.quantity));
            if (!amount.ok()) return Error("gift_valuation_overflow", "gift valuation overflow");
            runtime::EventValuation valuation;
            valuation.amount_vnd = amount->to_string();
            valuation.method = "configured_youtube_web_gift";
            runtime::TimerRuleConfig timer_rule = rule;
            if (draft.rule_snapshot) {
                KV_TRY(auto stored, runtime::read_stored_rule_snapshot(*draft.rule_snapshot));
                timer_rule = stored.timer_rule;
            }
            KV_TRY(auto seconds, runtime::seconds_for_amount(draft.event, valuation, timer_rule));
            if (__builtin_add_overflow(total_quantity, draft.event.quantity, &total_quantity)) {
                return Error("gift_quantity_overflow", "gift quantity overflow");
            }
            auto sum = total_amount.add(*amount);
            if (!sum.ok()) return Error("gift_total_overflow", "gift total overflow");
            total_amount = *sum;
            if (__builtin_add_overflow(total_seconds, seconds.total_seconds, &total_seconds)) {
                return Error("gift_timer_overflow", "gift timer overflow");
            }
            {
                KV_TRY(auto st, db.prepare("UPDATE donations SET amount_vnd=?,valuation_method="
                                           "'configured_youtube_web_gift',status='accepted',review_reason=NULL,"
                                           "added_seconds=?,updated_at=? WHERE id=?"));
                KV_TRY_STATUS(st.bind_text(1, valuation.amount_vnd).bind_int64(2, seconds.total_seconds)
                                  .bind_text(3, now).bind_text(4, draft.donation_id).run());
            }
            {
                KV_TRY(auto st, db.prepare("UPDATE raw_events SET normalized=?,status='processed',error=NULL WHERE id=?"));
                KV_TRY_STATUS(st.bind_text(1, write_sorted(runtime::normalized_document(draft.event, valuation)))
                                  .bind_text(2, draft.raw_event_id).run());
            }
            {
                KV_TRY(auto st, db.prepare("INSERT INTO timer_ledger(id,session_id,event_id,delta_seconds,reason,actor,"
                                           "created_at) VALUES(?,?,?,?,?,'admin',?)"));
                KV_TRY_STATUS(st.bind_text(1, new_id()).bind_text(2, session_id).bind_text(3, draft.donation_id)
                                  .bind_int64(4, seconds.total_seconds)
                                  .bind_text(5, "membership-draft:youtube_web_gift:" + unit_text + "VND")
                                  .bind_text(6, now).run());
            }
            KV_TRY_STATUS(timer_transactions::add_session_total(db, session_id, "youtube", valuation.amount_vnd));
            events.push_back(Json{{"donationId", draft.donation_id},
                                  {"quantity", draft.event.quantity},
                                  {"amountVnd", valuation.amount_vnd},
                                  {"addedSeconds", seconds.total_seconds}});
        }
        Json timer = nullptr;
        if (!events.empty()) {
            KV_TRY(auto current, timer_transactions::load_timer_state(db, session_id));
            KV_TRY(auto after, timer_transactions::apply_timer_delta(db, current, total_seconds));
            timer = runtime::to_json(runtime::timer_state_at(after, time::now_utc_precise()));
        }
        return Json{{"scope", std::string(platform)},
                    {"platform", "youtube"},
                    {"unitAmountVnd", unit_text},
                    {"eventCount", events.size()},
                    {"totalQuantity", total_quantity},
                    {"totalAmountVnd", total_amount.to_string()},
                    {"totalAddedSeconds", total_seconds},
                    {"events", std::move(events)},
                    {"timer", std::move(timer)}};
    });
}

}  // namespace korvanel::store::youtube_web_gifts

namespace korvanel::runtime::events {

namespace {
Error internal(std::string_view what, const Error& cause) {
    return Error(std::string(review_errors::internal), std::string(what)).with_cause(cause);
}
}  // namespace

Result<Json> set_web_gift_price(AppRuntime& rt, std::string_view amount_vnd) {
    KV_TRY_STATUS(store::youtube_web_gifts::set_gift_price(*rt.store, amount_vnd));
    const Json valuation{{"scope", "youtube_web_gift"}, {"amountVnd", std::string(amount_vnd)}};
    publish_membership_updated(rt, valuation);
    return Json{{"ok", true}, {"valuation", valuation}};
}

Result<Json> approve_web_gift_drafts(AppRuntime& rt, std::string_view amount_vnd) {
    auto rule = store::load_timer_rule_locked(*rt.store, rt.session_id);
    if (!rule.ok()) return internal("timer rule unreadable", rule.error());
    KV_TRY(auto result, store::youtube_web_gifts::approve_gift_drafts(*rt.store, rt.session_id, amount_vnd, *rule));
    publish_membership_updated(rt, Json{{"scope", "youtube_web_gift"}, {"amountVnd", std::string(amount_vnd)}});
    publish_membership_draft_approved(rt, result);
    if (!result["timer"].is_null()) publish_timer_state_json(rt, result["timer"]);
    auto refreshed = rt.features->refresh_goals_and_leaderboard(rt);
    if (!refreshed.ok()) return internal("refresh failed", refreshed.error());
    return result;
}

Result<EventOutcome> add_manual_gift(AppRuntime& rt, const ManualGift& gift) {
    const std::string level = text::trim_unicode(gift.level_name);
    if (level.empty() || level.size() > 100 || gift.quantity < 1 || gift.quantity > 10'000) {
        return Error("invalid_request", "Gói hoặc số lượng membership không hợp lệ.");
    }
    MoneyEvent event;
    event.type = MoneyEventType::gift_membership;
    event.source = "youtube";
    event.external_id = "manual-gift:" + new_uuid_v4();
    event.quantity = gift.quantity;
    event.membership_level = level;
    event.occurred_at = time::now_utc_precise();
    event.raw = Json{{"origin", "manual_gift"}, {"levelName", level}, {"quantity", gift.quantity}};
    auto outcome = process_money_event(rt, std::move(event));
    if (!outcome.ok()) return internal("processing failed", outcome.error());
    return outcome;
}

}  // namespace korvanel::runtime::events
