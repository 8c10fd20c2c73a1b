#include "runtime/review.h"

#include "core/decimal.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "runtime/fx.h"
#include "runtime/realtime.h"
#include "runtime/refusals.h"
#include "runtime/request_limits.h"
#include "runtime/valuation.h"
#include "store/feature_settings.h"
#include "store/store.h"
#include "store/timer_transactions.h"

namespace korvanel::store::timer_transactions {

namespace {

constexpr std::int64_t kMaxApprovalSeconds = 1'000'000'000'000'000;

struct DonationState {
    std::string session_id;
    std::string source;
    std::string raw_event_id;
    std::string status;
};

// An archived donation belongs to a cleared history: settling it now would
// count it in the new marathon's totals and timer.
Result<DonationState> read_donation_state(Db& db, std::string_view donation_id) {
    KV_TRY(auto st, db.prepare("SELECT session_id,source,raw_event_id,status,archived_at FROM donations WHERE id=?"));
    st.bind_text(1, donation_id);
    KV_TRY(bool row, st.step());
    if (!row) return Error("store_no_row", "Query returned no rows");
    if (!st.column_is_null(4)) return Error("donation_archived", std::string(runtime::refusals::kArchived));
    return DonationState{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)};
}

Status set_raw(Db& db, const std::string& raw_id, std::string_view status, const std::optional<std::string>& error) {
    KV_TRY(auto st, db.prepare("UPDATE raw_events SET status=?,error=? WHERE id=?"));
    return st.bind_text(1, status).bind_optional_text(2, error).bind_text(3, raw_id).run();
}

Status insert_ledger(Db& db, std::string_view session_id, std::string_view donation_id, std::int64_t delta,
                     std::string_view reason, std::string_view actor, const std::string& now) {
    KV_TRY(auto st, db.prepare("INSERT INTO timer_ledger(id,session_id,event_id,delta_seconds,reason,actor,created_at) "
                               "VALUES(?,?,?,?,?,?,?)"));
    return st.bind_text(1, new_id())
        .bind_text(2, session_id)
        .bind_text(3, donation_id)
        .bind_int64(4, delta)
        .bind_text(5, reason)
        .bind_text(6, actor)
        .bind_text(7, now)
        .run();
}

Result<runtime::TimerState> move_timer(Db& db, std::string_view session_id, std::int64_t seconds) {
    KV_TRY(auto current, load_timer_state(db, session_id));
    KV_TRY(auto after, apply_timer_delta(db, current, seconds));
    return runtime::timer_state_at(after, time::now_utc_precise());
}

}  // namespace

Status ignore_donation(Store& store, std::string_view donation_id, std::string_view reason) {
    return store.with_transaction([&](Db& db) -> Status {
        KV_TRY(auto d, read_donation_state(db, donation_id));
        if (d.status != "needs_review") return Error("donation_not_in_review", std::string(runtime::refusals::kNotInReview));
        const std::string now = now_timestamp();
        KV_TRY(auto st, db.prepare("UPDATE donations SET status='ignored',review_reason=?,updated_at=? WHERE id=?"));
        KV_TRY_STATUS(st.bind_text(1, reason).bind_text(2, now).bind_text(3, donation_id).run());
        return set_raw(db, d.raw_event_id, "ignored", std::string(reason));
    });
}

Result<runtime::TimerState> approve_donation(Store& store, std::string_view donation_id, std::string_view amount_vnd,
                                             std::int64_t seconds, std::string_view ledger_reason,
                                             const InOrder& in_order) {
    auto amount = Decimal::parse_plain_or_scientific(amount_vnd);
    if (!amount.ok() || amount->is_negative() || amount->is_zero() || !amount->is_integer() ||
        seconds > kMaxApprovalSeconds || seconds < -kMaxApprovalSeconds) {
        return Error("invalid_donation_approval", std::string(runtime::refusals::kApprovalInvalid));
    }
    const std::string normalized = amount->to_string();
    return store.transaction([&](Db& db) -> Result<runtime::TimerState> {
        if (in_order) in_order();
        KV_TRY(auto d, read_donation_state(db, donation_id));
        if (d.status != "needs_review") return Error("donation_not_in_review", std::string(runtime::refusals::kNotInReview));
        const std::string now = now_timestamp();
        {
            KV_TRY(auto st, db.prepare("UPDATE donations SET amount_vnd=?,valuation_method='estimated',"
                                       "status='accepted',review_reason=NULL,added_seconds=?,updated_at=? WHERE id=?"));
            KV_TRY_STATUS(st.bind_text(1, normalized).bind_int64(2, seconds).bind_text(3, now).bind_text(4, donation_id).run());
        }
        KV_TRY_STATUS(set_raw(db, d.raw_event_id, "processed", std::nullopt));
        KV_TRY_STATUS(insert_ledger(db, d.session_id, donation_id, seconds, ledger_reason, "admin", now));
        KV_TRY_STATUS(add_session_total(db, d.session_id, d.source, normalized));
        return move_timer(db, d.session_id, seconds);
    });
}

Result<runtime::EventOutcome> replay_donation(Store& store, std::string_view donation_id,
                                              const runtime::ValuationResult& valuation,
                                              const std::optional<runtime::EventSeconds>& seconds,
                                              const runtime::EventRuleSnapshot& rules, const InOrder& in_order) {
    const std::string snapshot = runtime::to_text(rules);
    return store.transaction([&](Db& db) -> Result<runtime::EventOutcome> {
        if (in_order) in_order();
        KV_TRY(auto d, read_donation_state(db, donation_id));
        if (d.status != "needs_review" && d.status != "ignored") {
            return Error("donation_not_replayable", std::string(runtime::refusals::kNotReplayable));
        }
        const std::string now = now_timestamp();
        runtime::EventOutcome outcome;
        outcome.raw_event_id = d.raw_event_id;
        outcome.donation_id = std::string(donation_id);
        if (valuation.review_reason) {
            KV_TRY(auto st, db.prepare("UPDATE donations SET status='needs_review',review_reason=?,updated_at=? WHERE id=?"));
            KV_TRY_STATUS(st.bind_text(1, *valuation.review_reason).bind_text(2, now).bind_text(3, donation_id).run());
            KV_TRY_STATUS(set_raw(db, d.raw_event_id, "needs_review", valuation.review_reason));
            outcome.outcome = runtime::OutcomeKind::needs_review;
            outcome.reason = valuation.review_reason;
            return outcome;
        }
        if (!valuation.valuation) return Error("valued_event_missing", "valued event missing");
        if (!seconds) return Error("rule_missing", "rule missing");
        const auto& event = valuation.event;
        const auto& v = *valuation.valuation;
        std::optional<std::string> rate_time;
        if (v.fx_rate_timestamp) {
            rate_time = time::format_rfc3339_millis(std::chrono::floor<std::chrono::milliseconds>(*v.fx_rate_timestamp));
        }
        {
            KV_TRY(auto st, db.prepare("UPDATE donations SET donor_id=?,donor_name=?,donor_avatar=?,message=?,quantity=?,"
                                       "membership_level=?,original_amount=?,original_currency=?,amount_vnd=?,"
                                       "valuation_method=?,fx_rate=?,fx_provider=?,fx_rate_timestamp=?,status='accepted',"
                                       "review_reason=NULL,added_seconds=?,rule_snapshot=?,updated_at=? WHERE id=?"));
            KV_TRY_STATUS(st.bind_optional_text(1, event.donor.id)
                              .bind_optional_text(2, event.donor.name)
                              .bind_optional_text(3, event.donor.avatar)
                              .bind_optional_text(4, event.message)
                              .bind_int64(5, event.quantity)
                              .bind_optional_text(6, event.membership_level)
                              .bind_optional_text(7, v.original_amount)
                              .bind_optional_text(8, v.original_currency)
                              .bind_text(9, v.amount_vnd)
                              .bind_text(10, v.method)
                              .bind_optional_text(11, v.fx_rate)
                              .bind_optional_text(12, v.fx_provider)
                              .bind_optional_text(13, rate_time)
                              .bind_int64(14, seconds->total_seconds)
                              .bind_text(15, snapshot)
                              .bind_text(16, now)
                              .bind_text(17, donation_id)
                              .run());
        }
        KV_TRY_STATUS(set_raw(db, d.raw_event_id, "processed", std::nullopt));
        const std::string reason = "replay:" + event.source + ":" + std::string(runtime::to_string(event.type));
        KV_TRY_STATUS(insert_ledger(db, d.session_id, donation_id, seconds->total_seconds, reason, "system", now));
        KV_TRY_STATUS(add_session_total(db, d.session_id, event.source, v.amount_vnd));
        KV_TRY(auto timer, move_timer(db, d.session_id, seconds->total_seconds));
        outcome.outcome = runtime::OutcomeKind::processed;
        outcome.added_seconds = seconds->total_seconds;
        outcome.timer = std::move(timer);
        return outcome;
    });
}

}  // namespace korvanel::store::timer_transactions

namespace korvanel::runtime {

namespace tt = store::timer_transactions;

bool is_storage_failure(const Error& error) {
    const std::string& code = error.code();
    return code.rfind("sqlite", 0) == 0 || code == "lock_poisoned";
}

Result<EventRuleSnapshot> rules_for_donation(store::Store& store, std::string_view session_id,
                                             const std::optional<std::string>& rule_snapshot) {
    std::optional<StoredRuleSnapshot> stored;
    if (rule_snapshot) {
        KV_TRY(auto read, read_stored_rule_snapshot(*rule_snapshot));
        stored = std::move(read);
    }
    EventRuleSnapshot rules;
    if (stored) {
        rules.timer_rule = stored->timer_rule;
    } else {
        KV_TRY(rules.timer_rule, store::load_timer_rule_locked(store, session_id));
    }
    if (stored && stored->reduction_rule) {
        rules.reduction_rule = *stored->reduction_rule;
    } else {
        KV_TRY(rules.reduction_rule, store::features::load_reduction_rule(store, session_id));
    }
    return rules;
}

namespace events {

namespace {

Error internal(const Error& cause) { return Error(std::string(review_errors::internal), "review step failed").with_cause(cause); }
Error not_found() { return Error(std::string(review_errors::not_found), std::string(runtime::refusals::kEventMissing)); }

}  // namespace

Status offer_spin_for_donation(AppRuntime& rt, std::string_view donation_id, std::string_view amount_vnd) {
    KV_TRY(auto spin, rt.features->donation_recorded(rt, donation_id, amount_vnd));
    if (!spin) return ok_status();
    return rt.features->event_ready_to_show(rt, nullptr, nullptr, &*spin);
}

Result<std::string> checked_ignore_reason(std::string_view reason) {
    std::string trimmed = text::trim_unicode(reason);
    if (trimmed.empty() || reason.size() > request_limits::kReasonBytes) return Error("invalid_request", std::string(runtime::refusals::kReasonInvalid));
    return trimmed;
}

Status ignore_event(AppRuntime& rt, std::string_view donation_id, std::string_view reason) {
    KV_TRY(auto trimmed, checked_ignore_reason(reason));
    KV_TRY_STATUS(tt::ignore_donation(*rt.store, donation_id, trimmed));
    publish_event_ignored(rt, Json{{"id", std::string(donation_id)}});
    return ok_status();
}

Result<ApprovalResult> approve_event(AppRuntime& rt, std::string_view donation_id, const Approval& approval) {
    KV_TRY(auto amount, Decimal::parse_plain_or_scientific(approval.amount_vnd));
    if (amount.is_negative() || amount.is_zero() || !amount.is_integer()) {
        return Error("invalid_request", std::string(runtime::refusals::kVndInvalid));
    }
    auto loaded = store::load_donation_for_replay(*rt.store, donation_id);
    if (!loaded.ok()) return internal(loaded.error());
    if (!*loaded) return not_found();
    auto event = read_money_event((*loaded)->normalized);
    if (!event.ok()) return internal(event.error());
    auto rules = rules_for_donation(*rt.store, rt.session_id, (*loaded)->rule_snapshot);
    if (!rules.ok()) return internal(rules.error());

    EventValuation valuation;
    valuation.amount_vnd = approval.amount_vnd;
    valuation.method = "estimated";
    valuation.original_amount = approval.amount_vnd;
    valuation.original_currency = "VND";
    KV_TRY(auto seconds, calculate_event_seconds(*event, valuation, rules->timer_rule, rules->reduction_rule));
    const std::string reason = approval.reason.value_or("admin approval");
    auto approve = [&](const store::InOrder& in_order) {
        return tt::approve_donation(*rt.store, donation_id, approval.amount_vnd, seconds.total_seconds, reason, in_order);
    };
    auto publish = [&rt](const TimerState& timer) { publish_timer_state(rt, timer); };
    KV_TRY(auto timer, publish_in_turn(rt.realtime, approve, publish));

    auto spin = offer_spin_for_donation(rt, donation_id, approval.amount_vnd);
    if (!spin.ok()) return internal(spin.error());
    auto refreshed = rt.features->ledger_changed(rt);
    if (!refreshed.ok()) return internal(refreshed.error());
    return ApprovalResult{std::move(timer), seconds.total_seconds};
}

Result<EventOutcome> replay_event(AppRuntime& rt, std::string_view donation_id) {
    KV_TRY(auto loaded, store::load_donation_for_replay(*rt.store, donation_id));
    if (!loaded) return not_found();
    auto event = read_money_event(loaded->normalized);
    if (!event.ok()) {
        return Error("stored_event_invalid", std::string(runtime::refusals::kStoredEventInvalid)).with_cause(event.error());
    }
    auto raw = parse_json(loaded->payload, 128);
    event->raw = raw.ok() ? std::move(*raw) : Json(nullptr);
    if (event->original_money && rt.fx) {
        // A failed refresh is dropped: the valuation below then decides.
        (void)resolve_fx_rate(*rt.fx, event->original_money->currency);
    }
    KV_TRY(auto rules, rules_for_donation(*rt.store, rt.session_id, loaded->rule_snapshot));
    ValuationResult valued = value_money_event(std::move(*event), *rt.store, *rt.fx);
    std::optional<EventSeconds> seconds;
    if (valued.valuation) {
        KV_TRY(auto s, calculate_event_seconds(valued.event, *valued.valuation, rules.timer_rule, rules.reduction_rule));
        seconds = std::move(s);
    }
    auto replay = [&](const store::InOrder& in_order) {
        return tt::replay_donation(*rt.store, donation_id, valued, seconds, rules, in_order);
    };
    auto publish = [&rt](const EventOutcome& outcome) { publish_event_outcome_and_timer(rt, outcome); };
    KV_TRY(auto outcome, publish_in_turn(rt.realtime, replay, publish));
    if (outcome.outcome == OutcomeKind::processed) {
        KV_TRY_STATUS(rt.features->ledger_changed(rt));
        KV_TRY_STATUS(offer_spin_for_donation(rt, donation_id, valued.valuation->amount_vnd));
    }
    return outcome;
}

}  // namespace events
}  // namespace korvanel::runtime
