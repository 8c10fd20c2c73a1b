#include "core/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvanel {
namespace {

constexpr const char* kMax = "79228162514264337593543950335";  // 2^96 - 1

Decimal dec(std::string_view text) {
    auto d = Decimal::parse(text);
    EXPECT_TRUE(d.ok()) << text;
    return d.ok() ? *d : Decimal();
}

struct TextCase {
    const char* input;
    const char* normalised;
};

TEST(Decimal, ParsesAndWritesTheNormalisedText) {
    constexpr TextCase cases[] = {
        {"1.50", "1.5"},        {"26000.00", "26000"},  {"4.990", "4.99"},   {"-0", "0"},
        {"-0.00", "0"},         {"007", "7"},           {".5", "0.5"},       {"5.", "5"},
        {"+3", "3"},            {"-12.340", "-12.34"},  {"0.05", "0.05"},    {kMax, kMax},
        {"-79228162514264337593543950335", "-79228162514264337593543950335"},
        {"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
        {"7922816251426433759354395033.5", "7922816251426433759354395033.5"},
        // Beyond 28 fraction digits the text is rounded half to even.
        {"0.00000000000000000000000000015", "0.0000000000000000000000000002"},
        {"0.00000000000000000000000000025", "0.0000000000000000000000000002"},
        {"0.000000000000000000000000000250001", "0.0000000000000000000000000003"},
        {"1.00000000000000000000000000000000000000000000000000000000000000001", "1"},
    };
    for (const auto& c : cases) {
        auto d = Decimal::parse(c.input);
        ASSERT_TRUE(d.ok()) << c.input;
        EXPECT_EQ(d->to_string(), c.normalised) << c.input;
    }
}

TEST(Decimal, RefusesTextThatIsNotPlainDecimal) {
    constexpr const char* invalid[] = {"",    " 1",  "1 ",  "1e5", "1,000", "1.2.3", ".",   "-",
                                       "+-1", "abc", "0x10", "NaN", "1_000", "--1",  "\t2", "１"};
    for (const char* text : invalid) {
        auto d = Decimal::parse(text);
        ASSERT_FALSE(d.ok()) << text;
        EXPECT_EQ(d.error().code(), "decimal_invalid") << text;
    }
    for (const char* text : {"79228162514264337593543950336", "-79228162514264337593543950336",
                             "100000000000000000000000000000000000000000000000000000000000000000000"}) {
        auto d = Decimal::parse(text);
        ASSERT_FALSE(d.ok()) << text;
        EXPECT_EQ(d.error().code(), "decimal_overflow") << text;
    }
}

struct RoundCase {
    const char* value;
    int places;
    RoundingMode mode;
    const char* expected;
};

TEST(Decimal, RoundsByEveryMode) {
    using M = RoundingMode;
    constexpr RoundCase cases[] = {
        {"2.5", 0, M::half_away_from_zero, "3"},  {"-2.5", 0, M::half_away_from_zero, "-3"},
        {"2.4999", 0, M::half_away_from_zero, "2"}, {"-0.4", 0, M::half_away_from_zero, "0"},
        {"2.5", 0, M::half_even, "2"},            {"3.5", 0, M::half_even, "4"},
        {"-2.5", 0, M::half_even, "-2"},          {"2.45", 1, M::half_even, "2.4"},
        {"2.55", 1, M::half_even, "2.6"},         {"2.451", 1, M::half_even, "2.5"},
        {"1.999", 2, M::toward_zero, "1.99"},     {"-1.999", 2, M::toward_zero, "-1.99"},
        {"-1.5", 0, M::floor, "-2"},              {"1.5", 0, M::floor, "1"},
        {"-1.5", 0, M::ceiling, "-1"},            {"1.2", 0, M::ceiling, "2"},
        {"100000.00", 0, M::half_away_from_zero, "100000"}, {"1.5", 3, M::half_even, "1.5"},
        {"7922816251426433759354395033.5", 0, M::half_away_from_zero, "7922816251426433759354395034"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dec(c.value).round(c.places, c.mode).to_string(), c.expected)
            << c.value << " to " << c.places << " mode " << static_cast<int>(c.mode);
    }
    EXPECT_EQ(dec("-2.7").floor().to_string(), "-3");
    EXPECT_EQ(dec("-2.7").ceil().to_string(), "-2");
    EXPECT_EQ(dec("-2.7").trunc().to_string(), "-2");
}

TEST(Decimal, FormatsWholeAmountsHalfAwayFromZero) {
    constexpr TextCase cases[] = {{"2.5", "3"}, {"-2.5", "-3"}, {"-0.4", "0"}, {"150000.00", "150000"},
                                  {"0", "0"}};
    for (const auto& c : cases) EXPECT_EQ(format_decimal(dec(c.input)), c.normalised) << c.input;
}

enum class Op { add, sub, mul, div };

struct ArithCase {
    Op op;
    const char* a;
    const char* b;
    const char* expected;  // nullptr: fails with `code`
    const char* code;
};

TEST(Decimal, ArithmeticIsExactAndFailsAsValues) {
    constexpr ArithCase cases[] = {
        {Op::add, "0.1", "0.2", "0.3", nullptr},
        {Op::add, "100000.00", "50000", "150000", nullptr},
        {Op::add, "-5", "2.25", "-2.75", nullptr},
        {Op::add, kMax, "1", nullptr, "decimal_overflow"},
        {Op::add, kMax, "0.4", kMax, nullptr},  // rounds back into range
        {Op::sub, "1", "1.00", "0", nullptr},
        {Op::sub, "-79228162514264337593543950335", "1", nullptr, "decimal_overflow"},
        {Op::mul, "1.5", "2", "3", nullptr},
        {Op::mul, "-0.5", "0.5", "-0.25", nullptr},
        {Op::mul, kMax, "2", nullptr, "decimal_overflow"},
        {Op::mul, kMax, "0.1", "7922816251426433759354395033.5", nullptr},
        {Op::mul, "0.00000000000001", "0.000000000000015", "0.0000000000000000000000000002", nullptr},
        {Op::mul, "0.00000000000001", "0.000000000000025", "0.0000000000000000000000000002", nullptr},
        {Op::mul, "0.0000000000001", "0.0000000000000001", "0", nullptr},
        {Op::div, "1", "3", "0.3333333333333333333333333333", nullptr},
        {Op::div, "2", "3", "0.6666666666666666666666666667", nullptr},
        {Op::div, "10", "4", "2.5", nullptr},
        {Op::div, "-7", "2", "-3.5", nullptr},
        {Op::div, "100", "0.01", "10000", nullptr},
        {Op::div, "1", "0", nullptr, "decimal_division_by_zero"},
        {Op::div, kMax, "0.1", nullptr, "decimal_overflow"},
        {Op::div, kMax, "1", kMax, nullptr},
        {Op::div, "26000", "3", "8666.666666666666666666666667", nullptr},
    };
    for (const auto& c : cases) {
        Decimal a = dec(c.a), b = dec(c.b);
        Result<Decimal> r = c.op == Op::add   ? a.add(b)
                            : c.op == Op::sub ? a.sub(b)
                            : c.op == Op::mul ? a.mul(b)
                                              : a.div(b);
        std::string label = std::string(c.a) + " op" + std::to_string(static_cast<int>(c.op)) + " " + c.b;
        if (c.expected != nullptr) {
            ASSERT_TRUE(r.ok()) << label << ": " << r.error().message();
            EXPECT_EQ(r->to_string(), c.expected) << label;
        } else {
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_EQ(r.error().code(), c.code) << label;
        }
    }
}

TEST(Decimal, ComparesByValue) {
    EXPECT_EQ(dec("1.50"), dec("1.5"));
    EXPECT_EQ(dec("-0.0"), dec("0"));
    EXPECT_LT(dec("-1"), dec("0.5"));
    EXPECT_LT(dec("-2"), dec("-1.5"));
    EXPECT_LT(dec("0.1"), dec("0.10001"));
    EXPECT_GT(dec(kMax), dec("79228162514264337593543950.334"));
    EXPECT_TRUE(dec("-0.00").is_zero());
    EXPECT_FALSE(dec("-0.00").is_negative());
    EXPECT_TRUE(dec("150000.00").is_integer());
    EXPECT_EQ(dec("-3.5").abs().to_string(), "3.5");
    EXPECT_EQ(dec("1.50").scale(), 2);
    EXPECT_EQ(dec("1.50").to_string_with_scale(), "1.50");
}

TEST(Decimal, ConvertsToAndFromIntegers) {
    EXPECT_EQ(*dec("9223372036854775807").to_int64(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(*dec("-9223372036854775808").to_int64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*dec("2.000").to_int64(), 2);
    EXPECT_EQ(dec("9223372036854775808").to_int64().error().code(), "decimal_overflow");
    EXPECT_EQ(dec("1.5").to_int64().error().code(), "decimal_not_integer");
    EXPECT_EQ(Decimal::from_int64(std::numeric_limits<std::int64_t>::min()).to_string(),
              "-9223372036854775808");
}

TEST(Decimal, ReadsDoublesByTheirShortestText) {
    constexpr std::pair<double, const char*> cases[] = {
        {0.1, "0.1"}, {27000.5, "27000.5"}, {25000.0, "25000"}, {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"}, {-0.0, "0"}, {0.1 + 0.2, "0.30000000000000004"}};
    for (const auto& [value, text] : cases) {
        auto d = Decimal::from_double(value);
        ASSERT_TRUE(d.ok()) << text;
        EXPECT_EQ(d->to_string(), text);
    }
    EXPECT_EQ(Decimal::from_double(std::nan("")).error().code(), "decimal_invalid");
    EXPECT_EQ(Decimal::from_double(1e30).error().code(), "decimal_overflow");
}

TEST(Decimal, ScientificNotationOnlyWhenAskedFor) {
    constexpr TextCase ok[] = {{"1.5e3", "1500"}, {"2E-2", "0.02"}, {"-1e+2", "-100"}, {"12.5", "12.5"},
                               {"1e-40", "0"}};
    for (const auto& c : ok) {
        auto d = Decimal::parse_plain_or_scientific(c.input);
        ASSERT_TRUE(d.ok()) << c.input;
        EXPECT_EQ(d->to_string(), c.normalised) << c.input;
    }
    for (const char* bad : {"1e", "e5", "1e5.5", "1.5x3", "1ee2"}) {
        EXPECT_FALSE(Decimal::parse_plain_or_scientific(bad).ok()) << bad;
    }
    EXPECT_EQ(Decimal::parse_plain_or_scientific("1e29").error().code(), "decimal_overflow");
    EXPECT_EQ(parse_decimal("x", "vndPerUnit").error().message(), "invalid vndPerUnit");
}

TEST(ParseDecimal, ReadsScientificTextsAndNamesTheFieldOnFailure) {
    EXPECT_EQ(parse_decimal("1e3", "amount")->to_string(), "1000");
    EXPECT_EQ(parse_decimal("1.5E-2", "rate")->to_string(), "0.015");
    EXPECT_EQ(parse_decimal("-12.50", "amount")->to_string_with_scale(), "-12.50");
    for (const char* bad : {"", "abc", " 1", "1 ", "e"}) {
        auto d = parse_decimal(bad, "amount");
        ASSERT_FALSE(d.ok()) << bad;
        EXPECT_EQ(d.error().message(), "invalid amount") << bad;
    }
}

}  // namespace
}  // namespace korvanel
