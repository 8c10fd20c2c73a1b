/*
 * Saves the dashboard's edits to the timer rule, the reduction rule and the timer's look, then
 * tells the connected pages. In each edit the store comes before the publishing, so a refused or
 * failed save announces nothing. The two rules are linked: a reduction rule marked as same as the
 * timer rule takes its price and seconds from it, so saving either one has to consider the other.
 * Failures of storage come back as internal errors, while values that are not accepted come back
 * as refusals.
 */
#include "runtime/timer_rule_edits.h"

#include "core/decimal.h"
#include "core/document_table_json.h"
#include "core/json.h"
#include "core/text.h"
#include "runtime/app_runtime.h"
#include "engine_records/reduction_rule_table.h"
#include "runtime/refusals.h"
#include "runtime/realtime.h"
#include "runtime/review.h"
#include "store/store.h"
#include "store/timer_transactions.h"

namespace korvanel::runtime::events {

namespace {

Error rules_internal(const Error& cause) { return Error(std::string(review_errors::internal), "rule step failed").with_cause(cause); }

// Text that is not a number counts as a failure here, just like a negative one; zero passes.
bool non_negative_decimal(const std::string& text) {
    auto value = Decimal::parse_plain_or_scientific(text);
    return value.ok() && !value->is_negative();
}

}  // namespace

Status validate_timer_rule(const TimerRuleConfig& rule) {
    auto per_unit = Decimal::parse_plain_or_scientific(rule.vnd_per_unit);
    // The decimal reader's own refusal says why the text does not read.
    if (!per_unit.ok()) return per_unit.error();
    const auto& text = runtime::refusals::kTimerRuleInvalid;
    // The price per unit must be above zero, while zero seconds per unit is allowed.
    if (per_unit->is_negative() || per_unit->is_zero() || rule.seconds_per_unit < 0) return document::refused(text);
    for (const auto& bonus : rule.bonuses) {
        if (bonus.bonus_seconds < 0 || !non_negative_decimal(bonus.threshold_vnd)) return document::refused(text);
    }
    // Just the values are checked, not the keys. A multiplier of "0" is accepted.
    for (const auto& [key, value] : rule.multipliers) {
        if (!non_negative_decimal(value)) return document::refused(text);
    }
    return ok_status();
}

// Changes its argument: the trimmed and lowered texts are left in the caller's object, which is
// what the caller should then save and publish.
Status validate_timer_appearance(store::features::TimerAppearance& a) {
    a.font_family = text::trim_unicode(a.font_family);
    a.overlay_title_font_family = text::trim_unicode(a.overlay_title_font_family);
    a.overlay_title = text::trim_unicode(a.overlay_title);
    // Lowered before the check, so the stored colours are lower case.
    a.color = text::to_lower_full(a.color);
    a.overlay_title_color = text::to_lower_full(a.overlay_title_color);
    // Runs after the trimming, so the table's bounds apply to the texts as they will be stored.
    // The message of the failed check is kept, under one code for all fields.
    auto checked = document::check_fields<store::features::TimerAppearance>(store::features::tables::kTimerAppearance,
                                                                             store::features::tables::kAppearanceOrder, a);
    if (!checked.ok()) return Error(std::string(runtime::refusals::kTimerAppearanceInvalid), checked.error().message());
    return ok_status();
}

Result<TimerRuleConfig> put_timer_rule(AppRuntime& rt, const TimerRuleConfig& rule) {
    KV_TRY_STATUS(validate_timer_rule(rule));
    auto saved = store::timer_transactions::save_timer_rule(*rt.store, rt.session_id, rule);
    if (!saved.ok()) {
        // A storage failure hides its inner text behind the internal code; any other error is
        // taken as a refusal of the rule and keeps the store's message.
        if (is_storage_failure(saved.error())) return rules_internal(saved.error());
        return Error("invalid_request", saved.error().message());
    }
    publish_timer_rule(rt, rule);
    // The timer rule is already saved and published here, so a failure to load the reduction rule
    // returns an error without undoing it.
    auto reduction = store::features::load_reduction_rule(*rt.store, rt.session_id);
    if (!reduction.ok()) return rules_internal(reduction.error());
    if (reduction->same_as_timer_rule) {
        // A linked reduction rule changes along with the timer rule, so pages need its new values
        // too. With a timer rule of 10000 VND per 60 seconds, the copy goes out with 10000 and 60
        // and its other fields as stored. The copy is published and not saved.
        ReductionRuleConfig following = *reduction;
        following.vnd_per_unit = rule.vnd_per_unit;
        following.seconds_per_unit = rule.seconds_per_unit;
        publish_reduction_rule(rt, following);
    }
    return rule;
}

Result<ReductionRuleConfig> put_reduction_rule(AppRuntime& rt, ReductionRuleConfig rule) {
    // Whatever price and seconds the form sent are overwritten for a linked rule, so the saved row
    // matches the timer rule of that moment.
    if (rule.same_as_timer_rule) {
        auto timer_rule = store::load_timer_rule_locked(*rt.store, rt.session_id);
        if (!timer_rule.ok()) return rules_internal(timer_rule.error());
        rule.vnd_per_unit = timer_rule->vnd_per_unit;
        rule.seconds_per_unit = timer_rule->seconds_per_unit;
    }
    auto stored = store::features::save_reduction_rule(*rt.store, rt.session_id, std::move(rule));
    if (!stored.ok()) {
        if (is_storage_failure(stored.error())) return rules_internal(stored.error());
        // Unlike put_timer_rule, this replaces the store's message with one fixed sentence.
        return Error(std::string(runtime::refusals::kReductionRuleInvalid), std::string(tables::kReductionRefused));
    }
    // Publishes and returns the rule as the store gave it back, not the one that was passed in.
    publish_reduction_rule(rt, *stored);
    return *stored;
}

// Takes its own copy, which validation normalizes; that same copy is saved, published and
// returned, so the form gets the stored spelling back.
Result<store::features::TimerAppearance> put_timer_appearance(AppRuntime& rt, store::features::TimerAppearance appearance) {
    KV_TRY_STATUS(validate_timer_appearance(appearance));
    auto saved = store::features::save_timer_appearance(*rt.store, rt.session_id, appearance);
    if (!saved.ok()) return rules_internal(saved.error());
    publish_timer_appearance(rt, store::features::to_json(appearance));
    return appearance;
}

// The look to publish comes from the store's reset, so there is no input to validate.
Result<store::features::TimerAppearance> reset_timer_appearance(AppRuntime& rt) {
    auto reset = store::features::reset_timer_appearance(*rt.store, rt.session_id);
    if (!reset.ok()) return rules_internal(reset.error());
    publish_timer_appearance(rt, store::features::to_json(*reset));
    return *reset;
}

}  // namespace korvanel::runtime::events
