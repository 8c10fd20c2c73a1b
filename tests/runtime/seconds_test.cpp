/*
 * Checks how an event's amount turns into timer seconds, and when a tagged message turns that gain
 * into a loss. Small builders make events, valuations and rules, and two tables feed them to
 * seconds_for_amount: one for expected totals, one for exact error messages. The reduction tests
 * then go through calculate_event_seconds, which takes both rules and gives a negative total when
 * the reduction applies. Amounts, multipliers and thresholds are passed as decimal text, so
 * unreadable numbers are part of what is tested.
 */
#include <gtest/gtest.h>

#include "engine_records/event_seconds.h"

namespace korvanel::runtime {
namespace {

// Sets just the three fields that the calculations here vary; the rest of the event keeps its
// defaults.
MoneyEvent event_of(std::string source, MoneyEventType type, std::optional<std::string> message = std::nullopt) {
    MoneyEvent e;
    e.source = std::move(source);
    e.type = type;
    e.message = std::move(message);
    return e;
}

EventValuation worth(std::string vnd) { return EventValuation{std::move(vnd), "exact", {}, {}, {}, {}, {}}; }

// On top of the default of 60 seconds per 10000, super chats count double, other youtube events
// count 1.5 times, and reaching 100000 adds 300 seconds.
TimerRuleConfig worked_rule() {
    TimerRuleConfig rule = default_timer_rule();
    rule.multipliers = {{"super_chat", "2"}, {"youtube", "1.5"}};
    rule.bonuses = {{"100000", 300}};
    return rule;
}

// One row of the success table. The rule is held by value, so each row owns its own configuration.
struct SecondsCase {
    const char* name;
    const char* source;
    MoneyEventType type;
    const char* amount;
    TimerRuleConfig rule;
    std::int64_t expected;
};

class SecondsTest : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(SecondsTest, SecondsForAmount) {
    const auto& c = GetParam();
    auto seconds = seconds_for_amount(event_of(c.source, c.type), worth(c.amount), c.rule);
    // Stops here on an error, since the next line reads through the result.
    ASSERT_TRUE(seconds.ok()) << seconds.error().full_text();
    EXPECT_EQ(seconds->total_seconds, c.expected);
}

// Starts from the default 10000 and 60, so a row states just the multipliers and bonuses it is
// about.
TimerRuleConfig with(std::map<std::string, std::string> multipliers, std::vector<ThresholdBonus> bonuses = {}) {
    TimerRuleConfig rule = default_timer_rule();
    rule.multipliers = std::move(multipliers);
    rule.bonuses = std::move(bonuses);
    return rule;
}

// Each key carries a different multiplier, so the resulting seconds show which key was chosen:
// source and type together, then type, then default.
const TimerRuleConfig kPrecedence = with({{"youtube:donation", "3"}, {"donation", "2"}, {"default", "1.5"}});

// The multiplier applies before the amount is cut to whole units: 25000 doubled is 50000, or 5
// units, giving 300 seconds, where cutting first would give 240. Likewise 150000 times 1.5 is
// 225000, cut to 22 units, so 1320 plus the 300 bonus makes 1620. Bonus thresholds look at the
// amount before multiplying, so a zero multiplier still leaves the 5 seconds earned at threshold
// 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecondsTest,
    ::testing::Values(
        SecondsCase{"super_chat_takes_type_key", "youtube", MoneyEventType::super_chat, "25000", worked_rule(), 300},
        SecondsCase{"youtube_donation_takes_source_key_and_bonus", "youtube", MoneyEventType::donation, "150000", worked_rule(), 1620},
        SecondsCase{"below_one_unit", "wescan", MoneyEventType::donation, "9999", worked_rule(), 0},
        SecondsCase{"zero_amount_gets_zero_threshold_bonus", "wescan", MoneyEventType::donation, "0", with({}, {{"0", 15}}), 15},
        SecondsCase{"every_reached_bonus_counts", "wescan", MoneyEventType::donation, "600000", with({}, {{"500000", 20}, {"100000", 10}}), 3600 + 30},
        SecondsCase{"source_type_key_first", "youtube", MoneyEventType::donation, "10000", kPrecedence, 180},
        SecondsCase{"type_key_second", "wescan", MoneyEventType::donation, "10000", kPrecedence, 120},
        SecondsCase{"default_key_last", "youtube", MoneyEventType::super_chat, "20000", kPrecedence, 180},
        SecondsCase{"zero_multiplier_keeps_bonus", "wescan", MoneyEventType::donation, "50000", with({{"default", "0"}}, {{"1", 5}}), 5},
        SecondsCase{"scientific_amount", "wescan", MoneyEventType::donation, "2E4", default_timer_rule(), 120},
        // More whole units than 64 bits count, at 0 seconds each: 0 base
        // seconds, and the bonus still counts.
        SecondsCase{"zero_seconds_per_unit_with_units_past_64_bits", "wescan", MoneyEventType::donation,
                    "79228162514264337593543950335", TimerRuleConfig{"1", 0, {}, {{"0", 7}}}, 7}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    const char* amount;
    TimerRuleConfig rule;
    const char* message;
};

class SecondsFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SecondsFailureTest, FailsWithItsText) {
    const auto& c = GetParam();
    auto seconds = seconds_for_amount(event_of("youtube", MoneyEventType::donation), worth(c.amount), c.rule);
    ASSERT_FALSE(seconds.ok());
    // Compares the whole message, so rewording an error breaks these rows.
    EXPECT_EQ(seconds.error().message(), c.message);
}

// Sets both base numbers directly, for rows that need values the default rule does not have.
TimerRuleConfig rule_of(std::string per_unit, std::int64_t seconds) { return TimerRuleConfig{std::move(per_unit), seconds, {}, {}}; }

// An unreadable multiplier under the most specific key is an error, even though a usable default
// stands beside it. In bonus_overflow the amount 1 reaches both thresholds, so 1 is added to the
// largest 64-bit value. In negative_total the amount is below one unit, so the base is 0 and the
// bonus of -5 takes the total under zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecondsFailureTest,
    ::testing::Values(
        FailureCase{"unreadable_first_key", "10000", with({{"youtube:donation", "abc"}, {"default", "1"}}), "invalid multiplier"},
        FailureCase{"negative_multiplier", "10000", with({{"default", "-1"}}), "multiplier must be non-negative"},
        FailureCase{"negative_amount", "-1", default_timer_rule(), "amountVnd must be non-negative"},
        FailureCase{"bad_amount", "abc", default_timer_rule(), "invalid amountVnd"},
        FailureCase{"zero_per_unit", "1", rule_of("0", 60), "vndPerUnit must be positive"},
        FailureCase{"negative_seconds", "1", rule_of("1", -1), "secondsPerUnit must be non-negative"},
        FailureCase{"bad_threshold", "1", with({}, {{"x", 1}}), "invalid threshold"},
        FailureCase{"bonus_overflow", "1", with({}, {{"0", INT64_MAX}, {"1", 1}}), "bonus seconds overflow"},
        FailureCase{"base_overflow", "79228162514264337593543950335", rule_of("1", 2), "calculated seconds out of range"},
        FailureCase{"negative_total", "1", with({}, {{"0", -5}}), "calculated seconds out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReductionRule, TaggedMoneyEventsTakeTheirSecondsOff) {
    const ReductionRuleConfig reduction = default_reduction_rule();
    const TimerRuleConfig timer = worked_rule();
    // Lower-case "giảm" inside brackets matches the default pattern.
    auto chat = event_of("youtube", MoneyEventType::super_chat, "hello [gi\xE1\xBA\xA3m] pls");
    auto seconds = calculate_event_seconds(chat, worth("150000"), timer, reduction);
    ASSERT_TRUE(seconds.ok());
    // 150000 doubled by the super_chat key is 30 units, or 1800 seconds; the amount also reaches
    // the 100000 bonus. The whole gain, bonus included, is negated.
    EXPECT_EQ(seconds->total_seconds, -(1800 + 300));
    EXPECT_EQ(seconds->reason, "reduction pattern [GI\xE1\xBA\xA2M]");

    // The tag alone is not enough: a membership carrying it still adds time.
    auto membership = event_of("youtube", MoneyEventType::membership, "[GI\xE1\xBA\xA2M]");
    EXPECT_GT(calculate_event_seconds(membership, worth("10000"), timer, reduction)->total_seconds, 0);

    // With same_as_timer_rule off, the rule's own numbers are used: 10000 is two units of 5000 at
    // 30 seconds each, so 60 seconds come off.
    ReductionRuleConfig own = reduction;
    own.same_as_timer_rule = false;
    own.vnd_per_unit = "5000";
    own.seconds_per_unit = 30;
    auto donation = event_of("wescan", MoneyEventType::donation, "[GI\xE1\xBA\xA2M]");
    EXPECT_EQ(calculate_event_seconds(donation, worth("10000"), timer, own)->total_seconds, -60);

    ReductionRuleConfig off = reduction;
    off.enabled = false;
    EXPECT_FALSE(reduction_rule_matches(donation, off));
    // An event without a message cannot match, even with the rule enabled.
    EXPECT_FALSE(reduction_rule_matches(event_of("wescan", MoneyEventType::donation), reduction));
    // The lower-case tag in chat matched earlier just because case is ignored by default.
    ReductionRuleConfig exact = reduction;
    exact.case_sensitive = true;
    EXPECT_FALSE(reduction_rule_matches(chat, exact));
}

TEST(WebGiftPurchase, NotRecognisedWithoutTheWebReader) {
    MoneyEvent gift = event_of("youtube", MoneyEventType::gift_membership);
    // The raw payload holds the purchase announcement key, yet the check is expected to answer
    // false in this build.
    gift.raw = Json{{"liveChatSponsorshipsGiftPurchaseAnnouncementRenderer", Json::object()}};
    EXPECT_FALSE(is_youtube_web_gift_purchase(gift));
}

}  // namespace
}  // namespace korvanel::runtime
