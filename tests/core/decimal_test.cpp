/*
 * Pins down a decimal type with a 96-bit coefficient and at most 28 fraction digits: its parsing,
 * rounding, arithmetic, comparison and conversions. Most tests walk a table of texts, build
 * operands through one parsing helper and compare the normalised output text or the error code.
 * Products get extra tables for results that must be rounded once from the exact value. Scientific
 * notation is checked by hand-picked long texts and then by random ones, whose expected values
 * come from a separate model working on digit strings.
 */
#include "core/decimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace korvanel {
namespace {

// The largest coefficient, and so the largest magnitude at scale 0. Tables use it to sit exactly
// on the edge of overflow.
constexpr const char* kMax = "79228162514264337593543950335";  // 2^96 - 1

// A text that does not parse is recorded as a test failure and replaced by a default value, so a
// failed result is not dereferenced. EXPECT is used because a fatal ASSERT needs a function that
// returns void.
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
    // The halfway rows count in units of the 28th place: 1.5 units go to 2, 2.5 units also go to
    // 2, and 2.50001 units are past the tie and go to 3.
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
    // Exponents are refused by this reader, although parse_plain_or_scientific takes them. The
    // last entry is a full-width digit, which is several bytes in UTF-8 and not an ASCII digit.
    constexpr const char* invalid[] = {"",    " 1",  "1 ",  "1e5", "1,000", "1.2.3", ".",   "-",
                                       "+-1", "abc", "0x10", "NaN", "1_000", "--1",  "\t2", "１"};
    for (const char* text : invalid) {
        auto d = Decimal::parse(text);
        ASSERT_FALSE(d.ok()) << text;
        EXPECT_EQ(d.error().code(), "decimal_invalid") << text;
    }
    // Well-formed numbers that are too large get their own code. The first is 2^96, one above the
    // largest coefficient.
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
    // 2.45 to one place is a tie and half_even keeps the even 4, while 2.451 is past the tie and
    // goes up to 2.5. A negative value that rounds to zero loses its sign, and asking for more
    // places than the value has leaves it unchanged.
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
    // A negative value tells the three apart: floor goes down to -3, while ceil and trunc both go
    // to -2.
    EXPECT_EQ(dec("-2.7").floor().to_string(), "-3");
    EXPECT_EQ(dec("-2.7").ceil().to_string(), "-2");
    EXPECT_EQ(dec("-2.7").trunc().to_string(), "-2");
}

TEST(Decimal, FormatsWholeAmountsHalfAwayFromZero) {
    constexpr TextCase cases[] = {{"2.5", "3"}, {"-2.5", "-3"}, {"-0.4", "0"}, {"150000.00", "150000"},
                                  {"0", "0"}};
    // 2.5 gives 3 here, where half to even would give 2.
    for (const auto& c : cases) EXPECT_EQ(format_decimal(dec(c.input)), c.normalised) << c.input;
}

enum class Op { add, sub, mul, div };

// Each row sets either `expected` or `code` and leaves the other null; the loop chooses its branch
// by `expected`.
struct ArithCase {
    Op op;
    const char* a;
    const char* b;
    const char* expected;  // nullptr: fails with `code`
    const char* code;
};

TEST(Decimal, ArithmeticIsExactAndFailsAsValues) {
    // Results that need too many digits give up fraction places before they fail. The maximum plus
    // 0.4 rounds back to the maximum, but the maximum plus 1 has no places left to drop. 26000 / 3
    // stops at 24 places because a 25th would need the coefficient 86666666666666666666666666667,
    // which is above the limit. Products below the 28th place round half to even: 1.5 and 2.5
    // units both give 2, and 0.1 of a unit gives 0.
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
        // Overflow and division by zero arrive in the result as values, so one variable serves
        // both kinds of row.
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

// `expected` the normalised text, or nullptr for a failure with `error`.
void expect_value(const Result<Decimal>& r, const char* expected, std::string_view error, const std::string& label) {
    if (expected == nullptr) {
        // The streamed text is evaluated only when the assertion fails, which is when the result
        // does hold a value. A fatal failure leaves this helper but not the caller's loop, so
        // later rows still run.
        ASSERT_FALSE(r.ok()) << label << " gave " << r->to_string();
        EXPECT_EQ(r.error().code(), error) << label;
        return;
    }
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().message();
    EXPECT_EQ(r->to_string(), expected) << label;
}

struct RoundedProductCase {
    const char* a;
    const char* b;
    int places;
    RoundingMode mode;
    const char* expected;  // nullptr: "decimal_overflow"
};

// The product is rounded once, by the mode asked for, even where it has more
// digits than 96 bits hold: a plain product would be rounded half to even to
// fit first (…002.46 to …002.5), and then rounded again.
TEST(Decimal, RoundedProductsAreRoundedOnceByTheirMode) {
    using M = RoundingMode;
    // 1.25 × 1.1 is 1.375, which gives 1.4 to one place and 1.37 when cut to two; negated, floor
    // gives -1.4 and ceiling -1.3. The rows times 3 have the exact product
    // 23768448754279301278063185100.5, a tie that the two half modes settle differently. Places
    // beyond 28 are accepted, as 0.5 × 0.5 to 30 places shows. The last two rows overflow even
    // after rounding.
    constexpr RoundedProductCase cases[] = {
        {"2.5", "1", 0, M::half_away_from_zero, "3"},
        {"2.5", "1", 0, M::half_even, "2"},
        {"-2.5", "1", 0, M::half_away_from_zero, "-3"},
        {"1.25", "1.1", 1, M::half_even, "1.4"},
        {"1.25", "1.1", 2, M::toward_zero, "1.37"},
        {"-1.25", "1.1", 1, M::floor, "-1.4"},
        {"-1.25", "1.1", 1, M::ceiling, "-1.3"},
        {"12.34", "25432.1875", 0, M::half_away_from_zero, "313833"},
        {"0.5", "0.5", 30, M::half_even, "0.25"},
        {"2000000000000000000000000002", "1.23", 0, M::half_away_from_zero, "2460000000000000000000000002"},
        {"7922816251426433759354395033.5", "3", 0, M::half_away_from_zero, "23768448754279301278063185101"},
        {"7922816251426433759354395033.5", "3", 0, M::half_even, "23768448754279301278063185100"},
        {"0.0000000000000000000000000015", "0.1", 28, M::half_away_from_zero, "0.0000000000000000000000000002"},
        {kMax, "0.5", 0, M::half_away_from_zero, "39614081257132168796771975168"},
        {kMax, "2", 0, M::half_away_from_zero, nullptr},
        {kMax, "1.00000000000000000001", 0, M::toward_zero, nullptr},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.a) + " * " + c.b + " to " + std::to_string(c.places) + " mode " +
                                  std::to_string(static_cast<int>(c.mode));
        expect_value(dec(c.a).mul_rounded(dec(c.b), c.places, c.mode), c.expected, "decimal_overflow", label);
    }
    // What the plain product and a second rounding give instead.
    EXPECT_EQ(format_decimal(*dec("2000000000000000000000000002").mul(dec("1.23"))), "2460000000000000000000000003");
}

// The default for `error` lets successful rows leave it out; expect_value does not look at it when
// `expected` is set.
struct MultipleCase {
    const char* a;
    const char* b;
    const char* quantum;
    RoundingMode mode;
    const char* expected;  // nullptr: the error code below
    const char* error = "";
};

// The exact product is snapped to a multiple of the quantum by one rounding:
// products and quotients with more digits than the type holds are not
// rounded to fit first, which would turn a near tie into a tie.
TEST(Decimal, ProductsSnapToAMultipleFromTheExactProduct) {
    using M = RoundingMode;
    // The result is the quantum times the rounded count of quanta: 10.5 × 1000 is 10.5 quanta, so
    // half_even gives 10000. 50458.79 × 0.525… lies just above 26.5 quanta and must go to 27000,
    // where a false tie would give 26000. 7448.69 × 3.69… lies just below 27.5 and must also give
    // 27000, not 28000. The maximum is a tie between multiples of 10, and the even one lies above
    // the range. The quantum must be a positive whole number by value, so 3.000 is accepted and
    // 0.5 is not.
    constexpr MultipleCase cases[] = {
        {"10.5", "1000", "1000", M::half_even, "10000"},
        {"11.5", "1000", "1000", M::half_even, "12000"},
        {"10.5", "1000", "1000", M::half_away_from_zero, "11000"},
        {"-10.5", "1000", "1000", M::half_away_from_zero, "-11000"},
        {"99.4", "1000", "1000", M::half_even, "99000"},
        {"0.4", "1000", "1000", M::half_even, "0"},
        {"7", "1", "3", M::half_even, "6"},
        {"7.5", "1", "3", M::half_even, "6"},    // 2.5 quanta, to even
        {"10.5", "1", "3", M::half_even, "12"},  // 3.5 quanta, to even
        {"4.4999999999999999999999999999", "1", "3", M::half_even, "3"},
        {"4.5000000000000000000000000001", "1", "3", M::half_away_from_zero, "6"},
        {"6.0000000000000000000000000001", "1", "3", M::ceiling, "9"},
        {"6", "1", "3.000", M::ceiling, "6"},
        {"50458.79", "0.5251810437784972647976695438", "1000", M::half_even, "27000"},
        {"7448.69", "3.6919243517987726700936674771", "1000", M::half_even, "27000"},
        {kMax, "1", "1", M::half_even, kMax},
        {kMax, "1", "10", M::half_even, nullptr, "decimal_overflow"},
        {kMax, kMax, "1000", M::half_even, nullptr, "decimal_overflow"},
        {"1", "1", "0.5", M::half_even, nullptr, "decimal_invalid"},
        {"1", "1", "0", M::half_even, nullptr, "decimal_invalid"},
        {"1", "1", "-1000", M::half_even, nullptr, "decimal_invalid"},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.a) + " * " + c.b + " to a multiple of " + c.quantum + " mode " +
                                  std::to_string(static_cast<int>(c.mode));
        expect_value(dec(c.a).mul_to_multiple(dec(c.b), dec(c.quantum), c.mode), c.expected, c.error, label);
    }
}

struct ProductOrderCase {
    const char* a;
    const char* b;
    const char* c;
    const char* d;
    int order;  // sign of a×b - c×d
};

TEST(Decimal, ProductsCompareExactly) {
    // Zero products are equal whatever the sign of the other factor. In the extreme rows one side
    // is about 6.3 × 10^57 and the other 10^-56, so neither exact product fits the decimal type
    // and the comparison cannot go through mul.
    constexpr ProductOrderCase cases[] = {
        {"2", "3", "6", "1", 0},
        {"1.5", "4", "6.00", "1", 0},
        {"-2", "3", "2", "-3", 0},
        {"-2", "3", "0", "5", -1},
        {"0", "-5", "0", "5", 0},
        {"-2", "-3", "5", "1", 1},
        {"-2", "3", "-5", "1", -1},
        // 26,500.000…0002 against 26,500 × 1: 30 places apart from the
        // integer, where a rounded product would say equal.
        {"50458.79", "0.5251810437784972647976695438", "26500", "1", 1},
        {"7448.69", "3.6919243517987726700936674771", "27500", "1", -1},
        // The whole scale of one side against 56 places of the other.
        {kMax, kMax, "0.0000000000000000000000000001", "0.0000000000000000000000000001", 1},
        {"0.0000000000000000000000000001", "0.0000000000000000000000000001", kMax, kMax, -1},
        {"-0.0000000000000000000000000001", "0.0000000000000000000000000001", "-79228162514264337593543950335", kMax, 1},
    };
    for (const auto& c : cases) {
        const auto order = compare_products(dec(c.a), dec(c.b), dec(c.c), dec(c.d));
        // Only the sign of the ordering matters, so it is reduced to the -1, 0 or 1 used in the
        // table.
        const int got = order < 0 ? -1 : (order > 0 ? 1 : 0);
        EXPECT_EQ(got, c.order) << c.a << " * " << c.b << " against " << c.c << " * " << c.d;
    }
}

TEST(Decimal, ComparesByValue) {
    // Equality ignores the scale, yet the scale is kept: 1.50 equals 1.5 but still reports two
    // places and can be written back as 1.50.
    EXPECT_EQ(dec("1.50"), dec("1.5"));
    EXPECT_EQ(dec("-0.0"), dec("0"));
    EXPECT_LT(dec("-1"), dec("0.5"));
    EXPECT_LT(dec("-2"), dec("-1.5"));
    EXPECT_LT(dec("0.1"), dec("0.10001"));
    // The two coefficients differ by only one, but the scales differ by three places. Bringing the
    // maximum to three places would multiply its coefficient past 96 bits, so the comparison has
    // to cope with that.
    EXPECT_GT(dec(kMax), dec("79228162514264337593543950.334"));
    EXPECT_TRUE(dec("-0.00").is_zero());
    EXPECT_FALSE(dec("-0.00").is_negative());
    EXPECT_TRUE(dec("150000.00").is_integer());
    EXPECT_EQ(dec("-3.5").abs().to_string(), "3.5");
    EXPECT_EQ(dec("1.50").scale(), 2);
    EXPECT_EQ(dec("1.50").to_string_with_scale(), "1.50");
}

TEST(Decimal, ConvertsToAndFromIntegers) {
    // Both ends of the 64-bit range must convert, and one past the top must fail. The minimum has
    // no positive counterpart in 64 bits, so its magnitude cannot be had by plain negation. A
    // fraction is refused, not cut off, though 2.000 passes because its value is whole.
    EXPECT_EQ(*dec("9223372036854775807").to_int64(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(*dec("-9223372036854775808").to_int64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*dec("2.000").to_int64(), 2);
    EXPECT_EQ(dec("9223372036854775808").to_int64().error().code(), "decimal_overflow");
    EXPECT_EQ(dec("1.5").to_int64().error().code(), "decimal_not_integer");
    EXPECT_EQ(Decimal::from_int64(std::numeric_limits<std::int64_t>::min()).to_string(),
              "-9223372036854775808");
}

TEST(Decimal, ReadsDoublesByTheirShortestText) {
    // The value is the shortest text that reads back as the same double, not the exact binary
    // expansion. So 0.1 stays 0.1, while 0.1 + 0.2 is a different double from 0.3 and shows its 17
    // digits.
    constexpr std::pair<double, const char*> cases[] = {
        {0.1, "0.1"}, {27000.5, "27000.5"}, {25000.0, "25000"}, {1e20, "100000000000000000000"},
        {1e-7, "0.0000001"}, {-0.0, "0"}, {0.1 + 0.2, "0.30000000000000004"}};
    for (const auto& [value, text] : cases) {
        auto d = Decimal::from_double(value);
        ASSERT_TRUE(d.ok()) << text;
        EXPECT_EQ(d->to_string(), text);
    }
    EXPECT_EQ(Decimal::from_double(std::nan("")).error().code(), "decimal_invalid");
    // Finite, but above the maximum of about 7.9 × 10^28, so it overflows where NaN is invalid.
    EXPECT_EQ(Decimal::from_double(1e30).error().code(), "decimal_overflow");
}

TEST(Decimal, ScientificNotationOnlyWhenAskedFor) {
    // A value too small for 28 places rounds to zero and is no error, unlike one that is too
    // large.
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

std::string zeros(std::size_t n) { return std::string(n, '0'); }

// The input is an owned string because the long texts are built at run time.
struct SpellingCase {
    std::string input;
    const char* normalised;  // nullptr: refused with "decimal_overflow"
};

// The exponent counts against the mantissa's own places however long either
// is: a long run of zeros on either side of the point never changes the value.
TEST(Decimal, ScientificTextKeepsItsValueWhateverTheLengthOfItsParts) {
    // With this mantissa the result is ten to the exponent minus 1000, so e1004 gives 10^4 and
    // e972 gives 10^-28, the finest place. e1028 still fits, and e1029 is refused.
    const std::string tiny = "0." + zeros(999) + "1";  // 10^-1000
    const SpellingCase cases[] = {
        {tiny + "e1004", "10000"},
        {"0." + zeros(1000) + "1e1001", "1"},
        {tiny + "e1000", "1"},
        {tiny + "e999", "0.1"},
        {tiny + "e1003", "1000"},
        {tiny + "e1005", "100000"},
        {"-" + tiny + "e1004", "-10000"},
        {"+" + tiny + "E+1004", "10000"},
        {tiny + "e1028", "10000000000000000000000000000"},
        {tiny + "e1029", nullptr},
        {tiny + "e972", "0.0000000000000000000000000001"},
        {"0." + zeros(998) + "25e972", "0.0000000000000000000000000025"},
        // Past the 28th place the rounding is the plain reader's, half to even.
        {"0." + zeros(998) + "15e971", "0.0000000000000000000000000002"},
        {"0." + zeros(998) + "25e971", "0.0000000000000000000000000002"},
        {tiny + "e971", "0"},
        {"0." + zeros(2000) + "1e2000", "0.1"},
        {"1" + zeros(1000) + "e-1000", "1"},
        {"1" + zeros(1000) + "e-972", "10000000000000000000000000000"},
        {"1" + zeros(1000) + "e-971", nullptr},
        {"79228162514264337593543950335" + zeros(500) + "e-500", "79228162514264337593543950335"},
        {"79228162514264337593543950336" + zeros(500) + "e-500", nullptr},
        {"7922816251426433759354395033.5" + zeros(40) + "e0", "7922816251426433759354395033.5"},
        {"0.000" + zeros(50) + "e7", "0"},
        // Exponents longer than any text: the value is far past either end.
        {"1e-99999999999999999999999999999999", "0"},
        {"1e99999999999999999999999999999999", nullptr},
        {"0e99999999999999999999999999999999", "0"},
        {tiny + "e" + std::string(40, '9'), nullptr},
        {"1" + zeros(1000) + "e-" + std::string(40, '9'), "0"},
    };
    for (const auto& c : cases) {
        // Long inputs are shortened to both ends, so a failure message still shows the sign and
        // the exponent.
        const std::string shown = c.input.size() > 60 ? c.input.substr(0, 20) + "..." + c.input.substr(c.input.size() - 30)
                                                       : c.input;
        auto d = Decimal::parse_plain_or_scientific(c.input);
        if (c.normalised == nullptr) {
            ASSERT_FALSE(d.ok()) << shown << " read as " << d->to_string();
            EXPECT_EQ(d.error().code(), "decimal_overflow") << shown;
            continue;
        }
        ASSERT_TRUE(d.ok()) << shown << ": " << d.error().message();
        EXPECT_EQ(d->to_string(), c.normalised) << shown;
    }
}

// What a decimal text is worth, from the rules alone and on digit strings:
// the written digits times ten to the written exponent, rounded half to even
// to the finest place (28 at most) whose coefficient fits in 96 bits; none
// when no place does.
std::optional<std::string> reference_value(bool negative, std::string digits, long long exponent) {
    // Strips leading zeros; when all digits are zero, the capped count empties the string. Zero is
    // answered before the exponent is looked at, so it can neither overflow nor carry a sign.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) return "0";
    std::string whole, fraction;
    if (exponent >= 0) {
        // The first digit is now nonzero, so more than 40 digits is far above the 29-digit limit,
        // and stopping here avoids building a huge string. Lengths from 30 to 40 are refused by
        // the comparison below.
        if (digits.size() + static_cast<std::size_t>(exponent) > 40) return std::nullopt;
        whole = digits + zeros(static_cast<std::size_t>(exponent));
    } else if (digits.size() > static_cast<std::size_t>(-exponent)) {
        // Digits 12345 with exponent -2 split into whole 123 and fraction 45.
        whole = digits.substr(0, digits.size() - static_cast<std::size_t>(-exponent));
        fraction = digits.substr(whole.size());
    } else {
        whole = "0";
        // Digits 5 with exponent -3 become whole 0 and fraction 005.
        fraction = zeros(static_cast<std::size_t>(-exponent) - digits.size()) + digits;
    }
    // Compares digit strings as numbers: without leading zeros the shorter is smaller, and at
    // equal length text order is numeric order. Only `a` is stripped, so `b` must come without
    // leading zeros.
    auto less_or_equal = [](std::string a, const std::string& b) {
        a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
        return a.size() != b.size() ? a.size() < b.size() : a <= b;
    };
    // Tries the finest place first and takes the first whose rounded coefficient fits. Each pass
    // starts again from the unrounded digits, so nothing is rounded twice.
    for (int places = static_cast<int>(std::min<std::size_t>(fraction.size(), Decimal::max_scale)); places >= 0; --places) {
        std::string coefficient = whole + fraction.substr(0, static_cast<std::size_t>(places));
        const std::string rest = fraction.substr(static_cast<std::size_t>(places));
        // A leading 5 in the dropped digits is above half only if some later digit is nonzero; 5
        // followed by nothing but zeros is the exact tie tested next.
        const bool above_half = !rest.empty() && (rest[0] > '5' || (rest[0] == '5' && rest.find_first_not_of('0', 1) != std::string::npos));
        const bool half = !rest.empty() && rest[0] == '5' && rest.find_first_not_of('0', 1) == std::string::npos;
        if (above_half || (half && (coefficient.back() - '0') % 2 == 1)) {
            // Adds one by hand: trailing nines turn to zeros and the digit before them goes up, so
            // 1299 becomes 1300. If all digits are nines, a 1 goes in front, so 999 becomes 1000.
            std::size_t at = coefficient.size();
            while (at > 0 && coefficient[at - 1] == '9') coefficient[--at] = '0';
            if (at == 0) coefficient.insert(0, "1");
            else ++coefficient[at - 1];
        }
        // Checked after rounding, because rounding up can push a coefficient over the limit. The
        // maximum plus 0.5 is a tie on an odd digit, goes up by one and no longer fits.
        if (!less_or_equal(coefficient, kMax)) continue;
        std::string text = coefficient;
        if (places > 0) {
            text.insert(text.size() - static_cast<std::size_t>(places), ".");
            // Trailing zeros are dropped only behind a point; in a whole number such as 100 they
            // carry value.
            text.erase(text.find_last_not_of('0') + 1);
            if (text.back() == '.') text.pop_back();
        }
        // Coefficient 005 with two places is 0.05 at this point; stripping leaves .05, and the
        // next line puts the single zero back.
        text.erase(0, std::min(text.find_first_not_of('0'), text.size()));
        if (text.empty() || text[0] == '.') text.insert(0, "0");
        // A negative value that rounds to zero is returned without its sign.
        if (text == "0") return text;
        return negative ? "-" + text : text;
    }
    return std::nullopt;
}

// Long mantissas (runs of zeros before and after up to 70 significant
// digits, the point anywhere) and exponents that land their digits at every
// place from far above the range to far below it.
TEST(Decimal, RandomLongScientificTextsReadAsTheirWrittenValue) {
    constexpr std::uint32_t kSeed = 20251227;
    // The fixed seed repeats the run, and the trace names the seed, case and text. The
    // distribution's algorithm is left to the standard library, so another library may draw other
    // cases.
    std::mt19937 rng(kSeed);
    auto pick = [&rng](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    int exact = 0, rounded_to_zero = 0, refused = 0;
    for (int i = 0; i < 3000; ++i) {
        const bool negative = pick(0, 9) == 0;
        // One case in four gets a long run of up to 1100 leading zeros, the rest at most three.
        std::string digits = zeros(static_cast<std::size_t>(pick(0, 3) == 0 ? pick(0, 1100) : pick(0, 3)));
        const int significant = pick(0, 19) == 0 ? 0 : pick(1, 70);
        // The first significant digit is never zero, so the leading run ends where it was meant
        // to.
        for (int k = 0; k < significant; ++k) digits += static_cast<char>('0' + (k == 0 ? pick(1, 9) : pick(0, 9)));
        const int trailing = pick(0, 3) == 0 ? pick(0, 1100) : pick(0, 3);
        digits += zeros(static_cast<std::size_t>(trailing));
        // A mantissa needs at least one digit; without this the text could be refused as
        // malformed.
        if (digits.empty()) digits = "0";
        const int point = pick(0, static_cast<int>(digits.size()));  // digits before the point
        const long long places = static_cast<long long>(digits.size()) - point;
        // Where the lowest significant digit lands: mostly near the range.
        const long long lowest = pick(0, 9) == 0 ? pick(-3000, 3000) : pick(-110, 40);
        // Solved from the wanted position: the last digit before the trailing zeros stands at
        // exponent - places + trailing. For 1.200 with lowest -1, places is 3 and trailing is 2,
        // so the exponent is 0 and the 2 stands in the tenths.
        const long long exponent = lowest + places - trailing;
        std::string text = negative ? "-" : (pick(0, 9) == 0 ? "+" : "");
        // With no digits after it, the point is written only half the time, so both 12. and 12
        // turn up.
        text += digits.substr(0, static_cast<std::size_t>(point)) + (point < static_cast<int>(digits.size()) || pick(0, 1) == 0 ? "." : "") +
                digits.substr(static_cast<std::size_t>(point));
        text += (pick(0, 1) == 0 ? "e" : "E") + std::to_string(exponent);
        // The model reads the digits as one integer, so the places behind the point come off the
        // exponent.
        const auto want = reference_value(negative, digits, exponent - places);
        SCOPED_TRACE("seed " + std::to_string(kSeed) + " case " + std::to_string(i) + ": " + text);
        auto got = Decimal::parse_plain_or_scientific(text);
        if (!want) {
            ASSERT_FALSE(got.ok()) << got->to_string();
            EXPECT_EQ(got.error().code(), "decimal_overflow");
            ++refused;
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->to_string(), *want);
        if (*want == "0") ++rounded_to_zero;
        else ++exact;
    }
    // The mix reaches the inside of the range, not only its ends.
    EXPECT_GT(exact, 800);
    EXPECT_GT(rounded_to_zero, 100);
    EXPECT_GT(refused, 100);
}

TEST(ParseDecimal, ReadsScientificTextsAndNamesTheFieldOnFailure) {
    EXPECT_EQ(parse_decimal("1e3", "amount")->to_string(), "1000");
    EXPECT_EQ(parse_decimal("1.5E-2", "rate")->to_string(), "0.015");
    EXPECT_EQ(parse_decimal("-12.50", "amount")->to_string_with_scale(), "-12.50");
    // The message names the field and does not say what was wrong with the text.
    for (const char* bad : {"", "abc", " 1", "1 ", "e"}) {
        auto d = parse_decimal(bad, "amount");
        ASSERT_FALSE(d.ok()) << bad;
        EXPECT_EQ(d.error().message(), "invalid amount") << bad;
    }
}

}  // namespace
}  // namespace korvanel
