/*
 * Pins the JSON form of the timer rule, the reduction rule and the snapshot that joins them, by
 * reading text, writing it back and comparing the results. A table of bad timer documents drives
 * one parameterised test that looks for a given piece in the error text. Readers return a result
 * that holds either a value or an error, so the tests assert ok() before they dereference it.
 */
#include <gtest/gtest.h>

#include "engine_records/timer_rules.h"

namespace korvanel::runtime {
namespace {

TEST(TimerRuleDocument, DefaultRuleTextAndRoundTrip) {
    // Empty multipliers and bonuses are left out of the text, so the reader must accept their
    // absence for the round trip to work.
    EXPECT_EQ(to_text(default_timer_rule()), R"({"vndPerUnit":"10000","secondsPerUnit":60})");
    auto back = read_timer_rule(to_text(default_timer_rule()));
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->multipliers.empty());
    EXPECT_TRUE(back->bonuses.empty());
}

TEST(TimerRuleDocument, WritersKeepDeclarationOrderAndSortMultipliers) {
    auto rule = read_timer_rule(
        R"({"bonuses":[{"bonusSeconds":5,"thresholdVnd":"100"},{"thresholdVnd":"100","bonusSeconds":7}],)"
        R"("multipliers":{"super_chat":"2","default":"1"},"secondsPerUnit":60,"vndPerUnit":"10000"})");
    ASSERT_TRUE(rule.ok()) << rule.error().full_text();
    // The input lists its keys in reverse, yet the output follows the fixed field order.
    // Multiplier keys come out sorted, while the two bonuses with the same threshold of 100 keep
    // their input order, 5 before 7.
    EXPECT_EQ(to_text(*rule),
              R"({"vndPerUnit":"10000","secondsPerUnit":60,"multipliers":{"default":"1","super_chat":"2"},)"
              R"("bonuses":[{"thresholdVnd":"100","bonusSeconds":5},{"thresholdVnd":"100","bonusSeconds":7}]})");
    // rfind from position 0 can match only at the start, so this is a prefix test: sorted writing
    // puts bonuses ahead of vndPerUnit.
    EXPECT_EQ(write_sorted(to_json(*rule)).rfind(R"({"bonuses":)", 0), 0u);
}

struct RefusedCase {
    const char* name;
    const char* text;
    const char* needle;  // part of the error text
};

class TimerRuleRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(TimerRuleRefusalTest, Refused) {
    auto rule = read_timer_rule(GetParam().text);
    ASSERT_FALSE(rule.ok());
    EXPECT_NE(rule.error().full_text().find(GetParam().needle), std::string::npos) << rule.error().full_text();
}

// Each name becomes a test suffix, so it must be unique and hold only letters, digits and
// underscores. 9223372036854775808 is one past the largest signed 64-bit value, and the array has
// five items for four fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerRuleRefusalTest,
    ::testing::Values(
        RefusedCase{"multiplier_number", R"({"vndPerUnit":"1","secondsPerUnit":1,"multipliers":{"a":2}})", "multipliers"},
        RefusedCase{"per_unit_number", R"({"vndPerUnit":1,"secondsPerUnit":1})", "vndPerUnit"},
        RefusedCase{"multipliers_null", R"({"vndPerUnit":"1","secondsPerUnit":1,"multipliers":null})", "multipliers"},
        RefusedCase{"seconds_too_big", R"({"vndPerUnit":"1","secondsPerUnit":9223372036854775808})", "secondsPerUnit"},
        RefusedCase{"seconds_fraction", R"({"vndPerUnit":"1","secondsPerUnit":60.5})", "secondsPerUnit"},
        RefusedCase{"missing", R"({"vndPerUnit":"1"})", "missing field `secondsPerUnit`"},
        RefusedCase{"duplicate", R"({"vndPerUnit":"1","vndPerUnit":"2","secondsPerUnit":1})", "duplicate field `vndPerUnit`"},
        RefusedCase{"trailing", R"({"vndPerUnit":"1","secondsPerUnit":1} x)", ""},
        RefusedCase{"too_long_array", R"(["1",1,{},[],5])", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimerRuleDocument, LargestSecondsAndPositionalForm) {
    EXPECT_TRUE(read_timer_rule(R"({"vndPerUnit":"1","secondsPerUnit":9223372036854775807})").ok());
    // Array items fill the fields in order, and the last two may be left out.
    auto positional = read_timer_rule(R"(["5000",30])");
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ(positional->vnd_per_unit, "5000");
}

TEST(ReductionRuleDocument, MissingKeysTakeDefaults) {
    auto empty = read_reduction_rule("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, default_reduction_rule());
    EXPECT_EQ(empty->pattern, "[GI\xE1\xBA\xA2M]");
    auto disabled = read_reduction_rule(R"({"enabled":false})");
    ASSERT_TRUE(disabled.ok());
    EXPECT_FALSE(disabled->enabled);
    EXPECT_TRUE(disabled->same_as_timer_rule);
    // A missing key takes its default, but an explicit null is refused.
    EXPECT_FALSE(read_reduction_rule(R"({"pattern":null})").ok());
}

TEST(RuleSnapshot, ReductionRuleRequiredButBareTimerRuleFallsBack) {
    const std::string bare = to_text(default_timer_rule());
    EXPECT_FALSE(read_rule_snapshot(R"({"timerRule":{"vndPerUnit":"1","secondsPerUnit":1}})").ok());
    // The stored reader also accepts a timer rule on its own and leaves the reduction rule unset;
    // the strict reader above refuses a snapshot that lacks it.
    auto stored = read_stored_rule_snapshot(bare);
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(stored->reduction_rule);
    const EventRuleSnapshot full{default_timer_rule(), default_reduction_rule()};
    auto both = read_stored_rule_snapshot(to_text(full));
    ASSERT_TRUE(both.ok());
    EXPECT_TRUE(both->reduction_rule);
    EXPECT_FALSE(read_stored_rule_snapshot("[1]").ok());
}

}  // namespace
}  // namespace korvanel::runtime
