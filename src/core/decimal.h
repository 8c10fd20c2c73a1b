// Exact decimal numbers for money, rates and rule numbers. Binary floating
// point never carries an amount: a value is a 96-bit unsigned coefficient, a
// sign and a scale of 0..28 (value = coefficient / 10^scale), the same range as
// the decimal type the stored texts were first written with, so every stored
// text reads back and sums the same way.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanel {

enum class RoundingMode {
    half_away_from_zero,  // 2.5 -> 3, -2.5 -> -3
    half_even,            // 2.5 -> 2, 3.5 -> 4
    toward_zero,
    floor,    // toward negative infinity
    ceiling,  // toward positive infinity
};

class Decimal {
public:
    static constexpr int max_scale = 28;

    constexpr Decimal() = default;  // zero

    // Plain decimal text: optional '+' or '-', digits, optional '.' followed by
    // digits (".5" and "5." are accepted, a lone "." is not). No exponent, no
    // white space, no digit grouping. More than 28 fraction digits are rounded
    // half to even; a value beyond 96 bits fails with "decimal_overflow", any
    // other text with "decimal_invalid".
    static Result<Decimal> parse(std::string_view text);
    // parse(), and when that fails and the text holds an 'e' or 'E', scientific
    // notation ("1.5e3", "2E-2"); for decimal texts in request bodies and
    // documents. A number reads as the same value however it is spelled: the
    // exponent counts against the mantissa's own places, whatever the length
    // of either, and the rounding and the refusals are those of parse().
    static Result<Decimal> parse_plain_or_scientific(std::string_view text);
    // parse() where digits may be grouped with "_" between two digits
    // ("50_000"); for the configured VND prices, whose check and whose
    // revaluation must read the same texts.
    static Result<Decimal> parse_digit_grouped(std::string_view text);

    static Decimal from_int64(std::int64_t value);
    // The shortest decimal text that reads back to the same double, taken as a
    // decimal (0.1 -> 0.1, 27000.5 -> 27000.5). NaN and infinities fail with
    // "decimal_invalid", magnitudes beyond the range with "decimal_overflow";
    // digits past the 28th fraction digit are rounded half to even.
    static Result<Decimal> from_double(double value);

    // Normalised text: trailing fraction zeros and a bare point dropped, no
    // exponent, "0" for zero, never "-0".
    std::string to_string() const;
    // The text keeping the scale's fraction digits (1.50 stays "1.50").
    std::string to_string_with_scale() const;

    Result<Decimal> add(const Decimal& other) const;
    Result<Decimal> sub(const Decimal& other) const;
    // Products and quotients that need more than 28 fraction digits are rounded
    // half to even to fit; the integer part must fit in 96 bits.
    Result<Decimal> mul(const Decimal& other) const;
    // The exact product rounded once, by `mode`, to `decimal_places` fraction
    // digits (0..28): no digit is rounded away before the mode decides.
    // "decimal_overflow" when the rounded value does not fit in 96 bits.
    Result<Decimal> mul_rounded(const Decimal& other, int decimal_places, RoundingMode mode) const;
    Result<Decimal> div(const Decimal& other) const;  // "decimal_division_by_zero"
    // The exact product divided by `quantum` and rounded once, by `mode`, to a
    // whole number of quanta, times the quantum: neither the product nor the
    // quotient is rounded before the mode decides. The quantum must be whole
    // and above zero ("decimal_invalid"); "decimal_overflow" when the
    // multiple does not fit in 96 bits.
    Result<Decimal> mul_to_multiple(const Decimal& other, const Decimal& quantum, RoundingMode mode) const;

    // Rounds to `decimal_places` fraction digits (0..28); never fails, since a
    // rounded coefficient always fits.
    Decimal round(int decimal_places, RoundingMode mode = RoundingMode::half_away_from_zero) const;
    Decimal floor() const { return round(0, RoundingMode::floor); }
    Decimal ceil() const { return round(0, RoundingMode::ceiling); }
    Decimal trunc() const { return round(0, RoundingMode::toward_zero); }

    // The whole value as int64; fails with "decimal_not_integer" when there is a
    // fraction and "decimal_overflow" outside the int64 range.
    Result<std::int64_t> to_int64() const;
    // For display and physics only; never feed the result back into money.

    bool is_zero() const { return lo_ == 0 && hi_ == 0; }
    bool is_negative() const { return negative_ && !is_zero(); }
    bool is_integer() const;
    int scale() const { return scale_; }
    Decimal abs() const;
    Decimal negate() const;
    // Same value with trailing fraction zeros removed (1.50 -> 1.5, scale 1).
    Decimal normalized() const;

    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
    friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }
    // a × b against c × d, both products exact.
    friend std::strong_ordering compare_products(const Decimal& a, const Decimal& b, const Decimal& c,
                                                 const Decimal& d);

private:
    friend struct DecimalAccess;
    std::uint64_t lo_ = 0;
    std::uint32_t hi_ = 0;
    std::uint8_t scale_ = 0;
    bool negative_ = false;
};

// Decimal text read for a named value; fails with code "decimal_invalid" and
// the text "invalid " followed by the label.
Result<Decimal> parse_decimal(std::string_view text, std::string_view label);
// The one reader of an amount of money as text (plain or scientific), for
// every road money comes in by: a number beyond the decimal type fails with
// "amount_too_many_digits" and its sentence (the reader's own error as the
// cause); any other text that does not read fails with the reader's own
// "decimal_invalid" error.
Result<Decimal> parse_amount(std::string_view text);
// Rounds to a whole number with halves away from zero and writes it in plain
// digits ("-0" never appears); the form of every VND amount. Cannot fail.
std::string format_decimal(const Decimal& value);

}  // namespace korvanel
