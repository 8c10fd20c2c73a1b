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
#include "store/timer_transactions.h"

namespace korvanel::store::timer_transactions {

namespace {

struct Draft {
    std::string donation_id;
    std::string raw_event_id;
    std::int64_t quantity = 1;
    std::optional<std::string> level;
    std::optional<std::string> rule_snapshot;
    std::string normalized;
};

constexpr const char* kDrafts =
    "SELECT d.id,d.raw_event_id,d.quantity,d.membership_level,d.rule_snapshot,r.normalized FROM donations d JOIN "
    "raw_events r ON r.id=d.raw_event_id WHERE d.session_id=? AND d.source='youtube' AND d.status='needs_review' "
    "AND d.archived_at IS NULL AND d.event_type IN ('membership','gift_membership') AND "
    "substr(d.review_reason,1,30)='membership_level_unconfigured:' ORDER BY d.created_at";

Result<runtime::TimerRuleConfig> draft_rule(const Draft& draft, const runtime::TimerRuleConfig& current) {
    if (!draft.rule_snapshot) return current;
    KV_TRY(auto stored, runtime::read_stored_rule_snapshot(*draft.rule_snapshot));
    return stored.timer_rule;
}

}  // namespace

Result<Json> revalue_memberships(Store& store, std::string_view session_id, std::string_view level_name,
                                 std::string_view amount_vnd, const runtime::TimerRuleConfig& rule,
                                 const InOrder& in_order) {
    KV_TRY(auto price, Decimal::parse_digit_grouped(amount_vnd));
    if (price.is_negative() || price.is_zero() || !price.is_integer()) {
        return Error("invalid_membership_amount", std::string(runtime::refusals::kMembershipAmount));
    }
    const std::string name = text::collapse_whitespace(level_name);
    if (name.empty()) return Error("membership_level_empty", std::string(runtime::refusals::kMembershipLevelEmpty));
    const std::string key = membership_level_key(name);
    const std::string unit = price.to_string();

    return store.transaction([&](Db& db) -> Result<Json> {
        if (in_order) in_order();
        const std::string now = now_timestamp();
        {
            KV_TRY(auto st, db.prepare("INSERT INTO membership_valuations(id,platform,level_name,level_key,amount_vnd,"
                                       "created_at,updated_at) VALUES(?,'youtube',?,?,?,?,?) ON CONFLICT(platform,"
                                       "level_key) DO UPDATE SET level_name=excluded.level_name,amount_vnd="
                                       "excluded.amount_vnd,updated_at=excluded.updated_at"));
            KV_TRY_STATUS(st.bind_text(1, new_id()).bind_text(2, name).bind_text(3, key).bind_text(4, unit)
                              .bind_text(5, now).bind_text(6, now).run());
        }
        std::vector<Draft> drafts;
        {
            KV_TRY(auto st, db.prepare(kDrafts));
            st.bind_text(1, session_id);
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                drafts.push_back(Draft{st.column_text(0), st.column_text(1), st.column_int64(2),
                                       st.column_optional_text(3), st.column_optional_text(4), st.column_text(5)});
            }
        }
        DraftApproval approval(runtime::refusals::kMembershipDrafts);
        for (const auto& draft : drafts) {
            if (!draft.level || membership_level_key(*draft.level) != key) continue;
            KV_TRY(auto event, runtime::read_money_event(draft.normalized));
            event.membership_level = name;
            event.quantity = draft.quantity;
            auto amount = price.mul(Decimal::from_int64(draft.quantity));
            if (!amount.ok())
                return Error("membership_total_overflow", std::string(runtime::refusals::kMembershipDrafts.total));
            runtime::EventValuation valuation;
            valuation.amount_vnd = amount->to_string();
            valuation.method = "configured";
            KV_TRY(auto timer_rule, draft_rule(draft, rule));
            // The reduction rule never applies to a priced membership.
            KV_TRY(auto seconds, runtime::seconds_for_amount(event, valuation, timer_rule));
            KV_TRY_STATUS(write_accepted_draft(db, session_id,
                                               AcceptedDraft{draft.donation_id, draft.raw_event_id, &event, &valuation,
                                                             seconds.total_seconds, name,
                                                             "membership-draft:youtube:" + name},
                                               now));
            KV_TRY_STATUS(approval.add(draft.donation_id, draft.quantity, *amount, seconds.total_seconds));
        }
        KV_TRY(auto result, approval.finish(db, session_id, unit));
        result["platform"] = "youtube";
        result["levelName"] = name;
        return result;
    });
}

Status write_accepted_draft(Db& db, std::string_view session_id, const AcceptedDraft& d, const std::string& now) {
    {
        KV_TRY(auto st, db.prepare("UPDATE donations SET membership_level=coalesce(?,membership_level),amount_vnd=?,"
                                   "valuation_method=?,status='accepted',review_reason=NULL,added_seconds=?,"
                                   "updated_at=? WHERE id=?"));
        KV_TRY_STATUS(st.bind_optional_text(1, d.level)
                          .bind_text(2, d.valuation->amount_vnd)
                          .bind_text(3, d.valuation->method)
                          .bind_int64(4, d.seconds)
                          .bind_text(5, now)
                          .bind_text(6, d.donation_id)
                          .run());
    }
    {
        KV_TRY(auto st, db.prepare("UPDATE raw_events SET normalized=?,status='processed',error=NULL WHERE id=?"));
        KV_TRY_STATUS(st.bind_text(1, write_sorted(runtime::normalized_document(*d.event, *d.valuation)))
                          .bind_text(2, d.raw_event_id)
                          .run());
    }
    {
        KV_TRY(auto st, db.prepare("INSERT INTO timer_ledger(id,session_id,event_id,delta_seconds,reason,actor,"
                                   "created_at) VALUES(?,?,?,?,?,'admin',?)"));
        KV_TRY_STATUS(st.bind_text(1, new_id())
                          .bind_text(2, session_id)
                          .bind_text(3, d.donation_id)
                          .bind_int64(4, d.seconds)
                          .bind_text(5, d.ledger_reason)
                          .bind_text(6, now)
                          .run());
    }
    return add_session_total(db, session_id, "youtube", d.valuation->amount_vnd);
}

Status DraftApproval::add(const std::string& donation_id, std::int64_t quantity, const Decimal& amount,
                          std::int64_t seconds) {
    if (__builtin_add_overflow(quantity_, quantity, &quantity_)) {
        return Error(flow_ + "_quantity_overflow", std::string(overflows_.quantity));
    }
    auto sum = amount_.add(amount);
    if (!sum.ok()) return Error(flow_ + "_total_overflow", std::string(overflows_.total));
    amount_ = *sum;
    if (__builtin_add_overflow(seconds_, seconds, &seconds_)) {
        return Error(flow_ + "_timer_overflow", std::string(overflows_.timer));
    }
    events_.emplace_back(donation_id, quantity, amount.to_string(), seconds);
    return ok_status();
}

Result<Json> DraftApproval::finish(Db& db, std::string_view session_id, std::string_view unit_amount) {
    Json timer = nullptr;
    if (!events_.empty()) {
        KV_TRY(auto current, load_timer_state(db, session_id));
        KV_TRY(auto after, apply_timer_delta(db, current, seconds_));
        timer = runtime::to_json(runtime::timer_state_at(after, time::now_utc_precise()));
    }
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
                {"timer", std::move(timer)}};
}

}  // namespace korvanel::store::timer_transactions

namespace korvanel::runtime::events {

Status validate_membership_value(const MembershipValue& value) {
    const Error refused("invalid_request", std::string(runtime::refusals::kMembershipValue));
    const std::string level = text::trim_unicode(value.level_name);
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
        return store::timer_transactions::revalue_memberships(*rt.store, rt.session_id, level, value.amount_vnd, *rule,
                                                              in_order);
    };
    const Json valuation{{"platform", "youtube"}, {"levelName", level}, {"amountVnd", value.amount_vnd}};
    auto publish = [&](const Json& approved) {
        publish_membership_updated(rt, valuation);
        if (approve_route) publish_membership_draft_approved(rt, approved);
        if (!approved["timer"].is_null()) publish_timer_state_json(rt, approved["timer"]);
    };
    KV_TRY(auto approved, publish_in_turn(rt.realtime, revalue, publish));
    auto spins = offer_approved_spins(rt, approved);
    if (!spins.ok()) return Error(std::string(review_errors::internal), "spin hand-off failed").with_cause(spins.error());
    auto refreshed = rt.features->ledger_changed(rt);
    if (!refreshed.ok()) return Error(std::string(review_errors::internal), "refresh failed").with_cause(refreshed.error());
    if (approve_route) return approved;
    return Json{{"ok", true}, {"valuation", valuation}, {"approved", approved}};
}

}  // namespace korvanel::runtime::events
