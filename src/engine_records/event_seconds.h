// Seconds from VND by the session's rules, and the test that recognises a
// YouTube web gift purchase. Pure functions: no lock, no input or output, so
// the event processing can run them between its store transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "engine_records/money_event.h"
#include "engine_records/timer_rules.h"

namespace korvanel::runtime {

struct EventSeconds {
    std::int64_t base_seconds = 0;
    std::int64_t bonus_seconds = 0;
    std::int64_t total_seconds = 0;  // negative for a reduction
    // Empty for the timer rule; "reduction pattern " and the pattern when the
    // event takes time off.
    std::string reason;
};

// base = floor(amountVnd x factor / vndPerUnit) x secondsPerUnit, the factor
// being the first multiplier present among "source:type", "type", "source" and
// "default" (1 when none); bonus = the sum of every step whose threshold the
// amount reaches. Errors: "invalid amountVnd", "invalid vndPerUnit", "invalid
// multiplier", "invalid threshold", "amountVnd must be non-negative",
// "vndPerUnit must be positive", "secondsPerUnit must be non-negative",
// "multiplier must be non-negative" (code "seconds_invalid"); "bonus seconds
// overflow", "calculated seconds out of range" (code "seconds_overflow").
Result<EventSeconds> seconds_for_amount(const MoneyEvent& event, const EventValuation& valuation,
                                        const TimerRuleConfig& rule);

// Enabled, a money kind, a non-empty pattern and a message containing it
// (both sides fully lower-cased unless case-sensitive).
bool reduction_rule_matches(const MoneyEvent& event, const ReductionRuleConfig& rule);

// The seconds an event moves the timer by: the timer rule's, or, when the
// reduction rule matches, the negated seconds of the timer rule (same as timer
// rule) or of the reduction rule's own two numbers.
Result<EventSeconds> calculate_event_seconds(const MoneyEvent& event, const EventValuation& valuation,
                                             const TimerRuleConfig& timer_rule,
                                             const ReductionRuleConfig& reduction_rule);

// An amount no timer can take: more digits than an amount holds
// ("amount_too_many_digits", the amount reader's), or seconds or a source
// total past their range ("amount_too_large"). The roads that value money
// answer it to whoever sent the amount, or keep the event for review where
// it was already acknowledged.
bool is_amount_refusal(const Error& error);
// The seconds calculation's overflow ("seconds_overflow") as the refusal of
// the amount, with the calculation's own error as its cause; any other error
// unchanged.
Error refused_amount(Error seconds_error);

// The YouTube web chat reader's view of a stored live-chat payload. The reader
// lives in the connectors, above the engine, so it registers itself here at
// start-up; until it does, no event counts as a web gift purchase (such gifts
// wait for review as "membership_level_missing"), a membership milestone, a
// recovered web event or a jewel gift.
struct WebChatReader {
    // The live-chat renderer found in a stored payload: its kind name and the
    // renderer object, if any.
    std::optional<std::pair<std::string, Json>> (*find_renderer)(const Json& raw) = nullptr;
    // Maps {kind: renderer} to the money event the web reader makes of it.
    std::optional<MoneyEvent> (*map_money_item)(const Json& wrapped) = nullptr;
    // A "youtube" membership whose kept renderer is a membership milestone.
    bool (*is_membership_milestone)(const MoneyEvent& event) = nullptr;
    // An event marked recovered that still reads as a web event.
    bool (*is_recovered)(const MoneyEvent& event) = nullptr;
    // The picture of a jewel gift whose kept copy reads back as the same gift.
    std::optional<std::string> (*jewel_gift_image)(const MoneyEvent& event) = nullptr;
};
void set_web_chat_reader(WebChatReader reader);
// A copy of the registered reader (every member null until one registers).
WebChatReader web_chat_reader();

// A jewel gift the web reader recognises whose message, trimmed of white
// space, is exactly "sent Bow".
bool is_youtube_web_bow_gift(const MoneyEvent& event);

// True only for a "youtube" "gift_membership" without a level and without
// money whose payload is a gift purchase announcement that the web reader maps
// back to the same external id, instant, quantity and donor id.
bool is_youtube_web_gift_purchase(const MoneyEvent& event);

}  // namespace korvanel::runtime
