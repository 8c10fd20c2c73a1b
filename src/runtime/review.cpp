/*
 * Settles stored donations that wait for a decision. Approval and replay follow one path: load the
 * stored donation, read its money event, choose the rules, work out the seconds, then let the
 * store commit and publish the result in turn. They differ in the value used, which is a typed VND
 * amount for approval and a fresh valuation for replay. Ignoring skips all of that and records
 * just a reason. After the commit, approval and a processed replay also refresh the ledger's
 * dependants and offer the donation to the spin wheel.
 */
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

namespace korvanel::runtime {

namespace tt = store::timer_transactions;

// The first test matches a prefix, so a code such as "sqlite_busy" counts, while "lock_poisoned"
// has to match whole.
bool is_storage_failure(const Error& error) {
    const std::string& code = error.code();
    return code.rfind("sqlite", 0) == 0 || code == "lock_poisoned";
}

Result<EventRuleSnapshot> rules_for_donation(store::Store& store, std::string_view session_id,
                                             const std::optional<std::string>& rule_snapshot) {
    std::optional<StoredRuleSnapshot> stored;
    if (rule_snapshot) {
        // A snapshot that does not read ends the call with its error; it does not fall back to the
        // current rules, which could give the donation different seconds.
        KV_TRY(auto read, read_stored_rule_snapshot(*rule_snapshot));
        stored = std::move(read);
    }
    EventRuleSnapshot rules;
    if (stored) {
        rules.timer_rule = stored->timer_rule;
    } else {
        KV_TRY(rules.timer_rule, store::load_timer_rule_locked(store, session_id));
    }
    // The two rules are chosen separately: a snapshot without a reduction rule still supplies the
    // timer rule, and the session's current reduction rule is loaded beside it.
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

// No spin drawn counts as success. A drawn one goes on with the two other presentation arguments
// null, so the spin is presented by itself.
Status offer_spin_for_donation(AppRuntime& rt, std::string_view donation_id, std::string_view amount_vnd) {
    KV_TRY(auto spin, rt.features->donation_recorded(rt, donation_id, amount_vnd));
    if (!spin) return ok_status();
    return rt.features->event_ready_to_show(rt, nullptr, nullptr, &*spin);
}

Result<std::string> checked_ignore_reason(std::string_view reason) {
    std::string trimmed = text::trim_unicode(reason);
    // Emptiness is judged on the trimmed text but length on the text as sent: 498 letters with
    // three spaces around them make 501 bytes and are refused.
    if (trimmed.empty() || reason.size() > request_limits::kReasonBytes) return document::refused(runtime::refusals::kReasonInvalid);
    return trimmed;
}

Status ignore_event(AppRuntime& rt, std::string_view donation_id, std::string_view reason) {
    KV_TRY(auto trimmed, checked_ignore_reason(reason));
    // The store goes first, so an ignore it refuses returns here and no page is told of it.
    KV_TRY_STATUS(tt::ignore_donation(*rt.store, donation_id, trimmed));
    publish_event_ignored(rt, Json{{"id", std::string(donation_id)}});
    return ok_status();
}

// Errors from loading, reading the event and choosing rules are wrapped as review_internal with
// their cause, while a bad amount goes back as a refusal the streamer can correct.
Result<ApprovalResult> approve_event(AppRuntime& rt, std::string_view donation_id, const Approval& approval) {
    KV_TRY(auto amount, parse_amount(approval.amount_vnd));
    // The amount has to be a whole number above zero: "0", "-5" and "1000.5" are refused. The
    // parsed number serves this check alone; the typed text is what goes on to the valuation and
    // the store.
    if (amount.is_negative() || amount.is_zero() || !amount.is_integer()) {
        return document::refused(runtime::refusals::kVndInvalid);
    }
    auto loaded = store::load_donation_for_replay(*rt.store, donation_id);
    if (!loaded.ok()) return internal(loaded.error());
    if (!*loaded) return not_found();
    auto event = read_money_event((*loaded)->normalized);
    if (!event.ok()) return internal(event.error());
    auto rules = rules_for_donation(*rt.store, rt.session_id, (*loaded)->rule_snapshot);
    if (!rules.ok()) return internal(rules.error());

    // The typed amount stands as both the value and the original money, in VND, so no exchange
    // rate enters an approval.
    EventValuation valuation;
    valuation.amount_vnd = approval.amount_vnd;
    valuation.method = "estimated";
    valuation.original_amount = approval.amount_vnd;
    valuation.original_currency = "VND";
    auto timed = calculate_event_seconds(*event, valuation, rules->timer_rule, rules->reduction_rule);
    if (!timed.ok()) return refused_amount(timed.error());
    const EventSeconds& seconds = *timed;
    const std::string reason = approval.reason.value_or("admin approval");
    auto approve = [&](const store::InOrder& in_order) {
        return tt::approve_donation(*rt.store, donation_id, approval.amount_vnd, seconds.total_seconds, reason, in_order);
    };
    auto publish = [&rt](const TimerState& timer) { publish_timer_state(rt, timer); };
    // The timer's state changes inside the store call, so that call receives the ordering handle
    // and publishing waits for its turn; otherwise two approvals finishing together could show the
    // older timer last.
    KV_TRY(auto timer, publish_in_turn(rt.realtime, approve, publish));

    // The approval is committed and published by now, so an error from here on reports
    // review_internal without taking the added seconds back.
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
    // A payload that does not parse becomes null and the replay goes on, because the amounts come
    // from the normalized event read above.
    event->raw = raw.ok() ? std::move(*raw) : Json(nullptr);
    if (event->original_money && rt.fx) {
        // A failed refresh is dropped: the valuation below then decides.
        (void)resolve_fx_rate(*rt.fx, event->original_money->currency);
    }
    KV_TRY(auto rules, rules_for_donation(*rt.store, rt.session_id, loaded->rule_snapshot));
    ValuationResult valued = value_money_event(std::move(*event), *rt.store, *rt.fx);
    // Stays empty when the event could not be valued. The store call still runs then and decides
    // the outcome from the valuation result and the missing seconds.
    std::optional<EventSeconds> seconds;
    if (valued.valuation) {
        auto timed = calculate_event_seconds(valued.event, *valued.valuation, rules.timer_rule, rules.reduction_rule);
        if (!timed.ok()) return refused_amount(timed.error());
        seconds = std::move(*timed);
    }
    auto replay = [&](const store::InOrder& in_order) {
        return tt::replay_donation(*rt.store, donation_id, valued, seconds, rules, in_order);
    };
    auto publish = [&rt](const EventOutcome& outcome) { publish_event_outcome_and_timer(rt, outcome); };
    KV_TRY(auto outcome, publish_in_turn(rt.realtime, replay, publish));
    // Other outcomes skip both steps. Errors here keep their own codes, unlike in approve_event,
    // which wraps them.
    if (outcome.outcome == OutcomeKind::processed) {
        KV_TRY_STATUS(rt.features->ledger_changed(rt));
        KV_TRY_STATUS(offer_spin_for_donation(rt, donation_id, valued.valuation->amount_vnd));
    }
    return outcome;
}

}  // namespace events
}  // namespace korvanel::runtime
