#include "runtime/events.h"

#include "core/json.h"
#include "core/log.h"
#include "engine_records/event_seconds.h"
#include "engine_records/recorded_texts.h"
#include "runtime/app_runtime.h"
#include "runtime/features.h"
#include "runtime/fx.h"
#include "runtime/realtime.h"
#include "runtime/valuation.h"
#include "store/feature_settings.h"
#include "store/store.h"
#include "store/timer_transactions.h"

namespace korvanel::runtime {

bool is_recovered_youtube_web_event(const MoneyEvent& event) {
    const WebChatReader reader = web_chat_reader();
    return reader.is_recovered != nullptr && reader.is_recovered(event);
}

namespace events {

namespace {
constexpr std::string_view kTarget = "korvanel::runtime";
}  // namespace

std::string_view event_kind_name(const MoneyEvent& event) {
    const WebChatReader reader = web_chat_reader();
    if (reader.is_membership_milestone != nullptr && reader.is_membership_milestone(event)) return "membership_milestone";
    return to_string(event.type);
}

Result<EventOutcome> process_money_event(AppRuntime& rt, MoneyEvent event, AmountRefusal refusal) {
    // Before the valuation, so that the review reason, the alert and the
    // record all name the donor and the level as they are kept.
    bound_recorded_texts(event);
    const bool recovered = is_recovered_youtube_web_event(event);
    // Only refreshes the cache the valuation reads: a missing rate surfaces
    // as the valuation's review reason, so the result is dropped here.
    if (event.original_money) (void)resolve_fx_rate(*rt.fx, event.original_money->currency);

    ValuationResult valued = value_money_event(std::move(event), *rt.store, *rt.fx);
    if (refusal == AmountRefusal::answer && valued.review_reason) {
        if (auto refused = amount_refusal(*valued.review_reason)) return document::refused(*refused);
    }
    // The rules are read in the recording transaction: one event takes the
    // store's lock once, where three takes made every donation wait for the
    // lock's hand-over between other events' steps.
    auto seconds_for = [&valued](const EventRuleSnapshot& rules) -> Result<EventSeconds> {
        auto seconds = calculate_event_seconds(valued.event, *valued.valuation, rules.timer_rule, rules.reduction_rule);
        if (!seconds.ok()) return refused_amount(seconds.error());
        return seconds;
    };
    FeatureLinks& features = *rt.features;
    const std::optional<std::string> amount_vnd =
        valued.valuation ? std::optional<std::string>(valued.valuation->amount_vnd) : std::nullopt;
    // Events recorded together wake their callers in any order; their
    // envelopes go out in the order of their timer versions all the same.
    auto record = [&](const store::InOrder& in_order) {
        return store::timer_transactions::record_valued_event(*rt.store, rt.session_id, valued, seconds_for, in_order);
    };
    auto publish = [&](const EventOutcome& recorded) {
        if (recorded.outcome == OutcomeKind::processed && !recovered) {
            features.paid_event_arrived(rt, valued.event, amount_vnd);
        }
        publish_event_outcome_and_timer(rt, recorded);
    };
    auto recorded = publish_in_turn(rt.realtime, record, publish);
    if (!recorded.ok() && refusal == AmountRefusal::keep_for_review && is_amount_refusal(recorded.error())) {
        log::warn(kTarget, "event kept for review: its amount is beyond what the timer counts",
                  {log::Field{"source", valued.event.source}, log::Field{"externalId", valued.event.external_id},
                   log::Field{"error", recorded.error().full_text()}});
        valued.valuation.reset();
        valued.review_reason = recorded.error().code();
        recorded = publish_in_turn(rt.realtime, record, publish);
    }
    KV_TRY(auto outcome, std::move(recorded));
    const bool processed = outcome.outcome == OutcomeKind::processed;
    if (processed) KV_TRY_STATUS(features.ledger_changed(rt));

    if (recovered) return outcome;
    if (processed) {
        std::optional<Json> spin;
        if (outcome.donation_id && amount_vnd) {
            KV_TRY(auto drawn, features.donation_recorded(rt, *outcome.donation_id, *amount_vnd));
            spin = std::move(drawn);
        }
        KV_TRY_STATUS(features.event_ready_to_show(rt, &valued.event, valued.valuation ? &*valued.valuation : nullptr,
                                                   spin ? &*spin : nullptr));
    } else if (outcome.outcome == OutcomeKind::needs_review &&
               (valued.event.type == MoneyEventType::membership ||
                valued.event.type == MoneyEventType::gift_membership)) {
        // A membership whose level has no price yet is still shown on stream
        // while it waits for its price.
        KV_TRY_STATUS(features.event_ready_to_show(rt, &valued.event, nullptr, nullptr));
    }
    return outcome;
}

}  // namespace events
}  // namespace korvanel::runtime
