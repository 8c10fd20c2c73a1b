// The streamer's edits of the session's timer rule, reduction rule and timer
// appearance: checks, storage and announcements. Refusals carry the code
// "invalid_request" and the streamer's text; "review_internal" marks a
// failure the routes answer as an internal error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "engine_records/timer_rules.h"
#include "store/feature_settings.h"

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::events {

// "Rule timer không hợp lệ.", or the decimal reader's text for vndPerUnit.
Status validate_timer_rule(const TimerRuleConfig& rule);
// Normalises in place; "Cấu hình giao diện timer không hợp lệ.".
Status validate_timer_appearance(store::features::TimerAppearance& appearance);

// The rule as received; publishes "rule.updated" and, when the stored
// reduction rule follows the timer rule, "reduction_rule.updated".
Result<TimerRuleConfig> put_timer_rule(AppRuntime& rt, const TimerRuleConfig& rule);
// The rule as stored; "Rule giảm giờ không hợp lệ." for any store failure.
Result<ReductionRuleConfig> put_reduction_rule(AppRuntime& rt, ReductionRuleConfig rule);
Result<store::features::TimerAppearance> put_timer_appearance(AppRuntime& rt, store::features::TimerAppearance appearance);
Result<store::features::TimerAppearance> reset_timer_appearance(AppRuntime& rt);

}  // namespace korvanel::runtime::events
