// The streamer's conversion rules: how many seconds an event worth some VND
// adds (TimerRuleConfig with its ThresholdBonus steps), when a tagged donation
// takes time off instead (ReductionRuleConfig), and the pair in force when one
// donation was valued (EventRuleSnapshot).
//
// Text forms keep declaration order and are compact; JSON values (for realtime
// payloads and snapshots) have sorted keys. Readers are strict: every value
// must have its JSON type, null is refused, a record key given twice fails
// ("duplicate field `key`"), a missing required key fails ("missing field
// `key`"); unknown keys are skipped; an array of the values in declaration
// order is read as the record too.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine_records/money_event.h"

namespace korvanel::runtime {

// The rule a new session starts with: 10,000 VND buys one minute. The
// dashboard's first-run checklist counts the rules step done once the rule
// differs from it, so the page is handed these values rather than its own.
inline constexpr std::string_view kStarterVndPerUnit = "10000";
inline constexpr std::int64_t kStarterSecondsPerUnit = 60;

struct ThresholdBonus {
    std::string threshold_vnd;
    std::int64_t bonus_seconds = 0;

    friend bool operator==(const ThresholdBonus&, const ThresholdBonus&) = default;
};

struct TimerRuleConfig {
    std::string vnd_per_unit;
    std::int64_t seconds_per_unit = 0;
    std::map<std::string, std::string> multipliers;  // ordered by key bytes
    std::vector<ThresholdBonus> bonuses;              // in the order given

    friend bool operator==(const TimerRuleConfig&, const TimerRuleConfig&) = default;
};

struct ReductionRuleConfig {
    bool enabled = true;
    bool same_as_timer_rule = true;
    std::string vnd_per_unit{kStarterVndPerUnit};
    std::int64_t seconds_per_unit = kStarterSecondsPerUnit;
    std::string pattern = "[GI\xE1\xBA\xA2M]";  // "[GIẢM]"
    bool case_sensitive = false;

    friend bool operator==(const ReductionRuleConfig&, const ReductionRuleConfig&) = default;
};

struct EventRuleSnapshot {
    TimerRuleConfig timer_rule;
    ReductionRuleConfig reduction_rule;
};

// A stored rule snapshot as read back: older rows hold a bare timer rule, which
// stands for a snapshot without a reduction rule.
struct StoredRuleSnapshot {
    TimerRuleConfig timer_rule;
    std::optional<ReductionRuleConfig> reduction_rule;
};

// {"vndPerUnit":"10000","secondsPerUnit":60}: 10,000 VND buys one minute.
TimerRuleConfig default_timer_rule();
ReductionRuleConfig default_reduction_rule();

// Compact text in declaration order; empty multipliers and bonuses are left out.
std::string to_text(const TimerRuleConfig& rule);
std::string to_text(const ReductionRuleConfig& rule);
std::string to_text(const EventRuleSnapshot& snapshot);
// JSON values with sorted keys, for embedding in other documents.
Json to_json(const TimerRuleConfig& rule);
Json to_json(const ReductionRuleConfig& rule);
Json to_json(const EventRuleSnapshot& snapshot);

// Readers from JSON text (stored documents and request bodies); the error
// names the failing key's path (codes of the JSON reader).
Result<TimerRuleConfig> read_timer_rule(std::string_view text);
Result<ReductionRuleConfig> read_reduction_rule(std::string_view text);
Result<EventRuleSnapshot> read_rule_snapshot(std::string_view text);
Result<TimerRuleConfig> timer_rule_from_json(const Json& value);
// Reads a donation's rule_snapshot: first as a snapshot, then as a bare timer
// rule; when both fail, the second error is the result.
Result<StoredRuleSnapshot> read_stored_rule_snapshot(std::string_view text);

}  // namespace korvanel::runtime
