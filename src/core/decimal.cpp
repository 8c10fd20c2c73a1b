#include "core/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/refusals.h"

namespace korvanel {

using u128 = unsigned __int128;

namespace {

constexpr u128 kMaxCoefficient = (u128(1) << 96) - 1;

constexpr u128 pow10(int n) {
    u128 v = 1;
    for (int i = 0; i < n; ++i) v *= 10;
    return v;
}

// An unsigned integer of 256 bits, enough for aligned sums (below 2^191) and
// full products (below 2^192) before they are rounded back into 96 bits.
struct Wide {
    std::array<std::uint32_t, 8> limb{};

    static Wide of(u128 v) {
        Wide w;
        for (int i = 0; i < 4; ++i) {
            w.limb[i] = static_cast<std::uint32_t>(v);
            v >>= 32;
        }
        return w;
    }
    bool is_zero() const {
        for (auto l : limb)
            if (l != 0) return false;
        return true;
    }
    bool fits96() const {
        for (std::size_t i = 3; i < limb.size(); ++i)
            if (limb[i] != 0) return false;
        return true;
    }
    u128 low128() const {
        u128 v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 32) | limb[i];
        return v;
    }
    bool is_odd() const { return (limb[0] & 1u) != 0; }
    // Returns false when the result no longer fits.
    bool mul_small(std::uint32_t m) {
        std::uint64_t carry = 0;
        for (auto& l : limb) {
            std::uint64_t t = std::uint64_t(l) * m + carry;
            l = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        return carry == 0;
    }
    bool add_small(std::uint32_t a) {
        std::uint64_t carry = a;
        for (auto& l : limb) {
            if (carry == 0) break;
            std::uint64_t t = std::uint64_t(l) + carry;
            l = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        return carry == 0;
    }
    // Divides by d (0 < d < 2^96) and gives the remainder: each partial
    // remainder is below d, so it and the next limb fit in 128 bits.
    u128 divmod(u128 d) {
        u128 rem = 0;
        for (std::size_t i = limb.size(); i-- > 0;) {
            const u128 cur = (rem << 32) | limb[i];
            limb[i] = static_cast<std::uint32_t>(cur / d);
            rem = cur % d;
        }
        return rem;
    }
    std::uint32_t divmod_small(std::uint32_t d) {
        std::uint64_t rem = 0;
        for (std::size_t i = limb.size(); i-- > 0;) {
            std::uint64_t cur = (rem << 32) | limb[i];
            limb[i] = static_cast<std::uint32_t>(cur / d);
            rem = cur % d;
        }
        return static_cast<std::uint32_t>(rem);
    }
    void add(const Wide& o) {
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i < limb.size(); ++i) {
            std::uint64_t t = std::uint64_t(limb[i]) + o.limb[i] + carry;
            limb[i] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
    }
    // Requires *this >= o.
    void sub(const Wide& o) {
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < limb.size(); ++i) {
            std::int64_t t = std::int64_t(limb[i]) - o.limb[i] - borrow;
            borrow = t < 0 ? 1 : 0;
            if (t < 0) t += (std::int64_t(1) << 32);
            limb[i] = static_cast<std::uint32_t>(t);
        }
    }
    static int compare(const Wide& a, const Wide& b) {
        for (std::size_t i = a.limb.size(); i-- > 0;) {
            if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
        }
        return 0;
    }
    static Wide product(u128 a, u128 b) {
        Wide x = of(a);
        Wide y = of(b);
        Wide out;
        for (int i = 0; i < 4; ++i) {
            std::uint64_t carry = 0;
            for (int j = 0; j + i < 8; ++j) {
                std::uint64_t t = std::uint64_t(x.limb[i]) * y.limb[j] + out.limb[i + j] + carry;
                out.limb[i + j] = static_cast<std::uint32_t>(t);
                carry = t >> 32;
            }
        }
        return out;
    }
};

Error overflow_error() { return Error("decimal_overflow", std::string(core_refusals::kDecimalOutOfRange)); }
// The texts the streamer sees when a typed amount does not read ("Invalid
// decimal: empty" for an empty rule field).
Error invalid_error(std::string_view why) {
    return Error("decimal_invalid", std::string(core_refusals::kDecimalInvalidPrefix) + std::string(why));
}

// What was dropped below the lowest kept digit: the first dropped digit and
// whether anything non-zero followed it.
struct Dropped {
    std::uint32_t digit = 0;
    bool sticky = false;
};

// Where what was dropped lies against half a unit of the lowest kept digit.
enum class Rest { none, below_half, half, above_half };

Rest rest_of(Dropped dropped) {
    if (dropped.digit == 0 && !dropped.sticky) return Rest::none;
    if (dropped.digit < 5) return Rest::below_half;
    return dropped.digit == 5 && !dropped.sticky ? Rest::half : Rest::above_half;
}

// Whether a magnitude moves one unit up for what was dropped below it; the
// one table of the rounding modes.
bool rounds_up(RoundingMode mode, Rest rest, bool odd, bool negative) {
    switch (mode) {
        case RoundingMode::half_away_from_zero: return rest == Rest::half || rest == Rest::above_half;
        case RoundingMode::half_even: return rest == Rest::above_half || (rest == Rest::half && odd);
        case RoundingMode::toward_zero: return false;
        case RoundingMode::floor: return rest != Rest::none && negative;
        case RoundingMode::ceiling: return rest != Rest::none && !negative;
    }
    return false;
}

}  // namespace

struct DecimalAccess {
    static Decimal make(u128 coefficient, int scale, bool negative) {
        Decimal d;
        d.lo_ = static_cast<std::uint64_t>(coefficient);
        d.hi_ = static_cast<std::uint32_t>(coefficient >> 64);
        d.scale_ = static_cast<std::uint8_t>(scale);
        d.negative_ = negative && coefficient != 0;
        return d;
    }
    static u128 coefficient(const Decimal& d) { return (u128(d.hi_) << 64) | d.lo_; }
    static bool negative(const Decimal& d) { return d.negative_; }

    // Brings a wide coefficient at any scale >= 0 into 96 bits and scale <= 28,
    // dropping digits with round-half-to-even; overflow when the integer part
    // alone does not fit.
    static Result<Decimal> fit(Wide w, int scale, bool negative, Dropped dropped = {}) {
        for (;;) {
            bool dropped_any = dropped.digit != 0 || dropped.sticky;
            while (scale > Decimal::max_scale || !w.fits96() || w.low128() > kMaxCoefficient) {
                if (scale == 0) return overflow_error();
                dropped.sticky = dropped.sticky || dropped.digit != 0;
                dropped.digit = w.divmod_small(10);
                --scale;
                dropped_any = true;
            }
            if (!dropped_any) break;
            bool up = rounds_up(RoundingMode::half_even, rest_of(dropped), w.is_odd(), negative);
            dropped = {};
            if (!up) break;
            w.add_small(1);
            // A carry out of the top (…335 + 1) needs one more digit dropped.
            if (w.fits96() && w.low128() <= kMaxCoefficient) break;
        }
        return make(w.low128(), scale, negative);
    }

    // Magnitude of d scaled up to `scale` (>= d's scale).
    static Wide aligned(const Decimal& d, int scale) {
        Wide w = Wide::of(coefficient(d));
        for (int i = d.scale_; i < scale; ++i) w.mul_small(10);
        return w;
    }
};

namespace {

// Sign, digits, optional fraction, times ten to `exponent`: the value is
// exact when the type holds it, rounded half to even when it has more
// fraction digits than 96 bits and 28 places hold, and refused when its
// integer part does not fit. Sixty significant digits are far more than 96
// bits hold at any scale the type keeps, so later digits only decide the
// rounding (`dropped`); a later integer digit raises the exponent instead.
Result<Decimal> read_decimal(std::string_view text, std::int64_t exponent = 0) {
    if (text.empty()) return invalid_error("empty");
    std::size_t i = 0;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    Wide w;
    int digits_kept = 0;
    bool any_digit = false;
    bool seen_point = false;
    bool first_dropped = true;
    Dropped dropped;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (seen_point) return invalid_error("two decimal points");
            seen_point = true;
            continue;
        }
        if (c < '0' || c > '9') return invalid_error("unknown character");
        any_digit = true;
        const auto digit = static_cast<std::uint32_t>(c - '0');
        if (digits_kept == 0 && digit == 0) {
            if (seen_point) --exponent;
            continue;
        }
        if (digits_kept < 60) {
            w.mul_small(10);
            w.add_small(digit);
            ++digits_kept;
            if (seen_point) --exponent;
            continue;
        }
        if (!seen_point) ++exponent;
        if (first_dropped) {
            dropped.digit = digit;
            first_dropped = false;
        } else {
            dropped.sticky = dropped.sticky || digit != 0;
        }
    }
    if (!any_digit) return invalid_error("no digits");
    // A whole exponent puts every kept digit in the integer part, where at
    // most 29 fit (a dropped digit means 60 were kept: out of range).
    if (w.is_zero()) exponent = std::min<std::int64_t>(exponent, 0);
    for (; exponent > 0; --exponent) {
        if (!w.mul_small(10) || !w.fits96()) return overflow_error();
    }
    // Below 10^60 * 10^-98 the value rounds to zero at the 28th place; skip
    // the digit-by-digit walk.
    if (-exponent > Decimal::max_scale + 70) return DecimalAccess::make(0, 0, false);
    return DecimalAccess::fit(w, static_cast<int>(-exponent), negative, dropped);
}

std::string digits_of(u128 v) {
    if (v == 0) return "0";
    char buf[48];
    int n = 0;
    while (v != 0) {
        buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    std::string out;
    out.reserve(n);
    while (n > 0) out.push_back(buf[--n]);
    return out;
}

}  // namespace

Result<Decimal> Decimal::parse(std::string_view text) { return read_decimal(text); }

Result<Decimal> Decimal::parse_digit_grouped(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '_') {
            digits.push_back(text[i]);
            continue;
        }
        if (i == 0 || i + 1 == text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1])) {
            return invalid_error("unknown character");
        }
    }
    return read_decimal(digits);
}

Result<Decimal> Decimal::parse_plain_or_scientific(std::string_view text) {
    auto plain = read_decimal(text);
    if (plain.ok()) return plain;
    std::size_t e = text.find_first_of("eE");
    if (e == std::string_view::npos) return plain;
    std::string_view mantissa = text.substr(0, e);
    std::string_view exponent = text.substr(e + 1);
    if (mantissa.empty() || exponent.empty()) return invalid_error("invalid exponent");
    std::size_t j = 0;
    bool exp_negative = false;
    if (exponent[0] == '+' || exponent[0] == '-') {
        exp_negative = exponent[0] == '-';
        j = 1;
    }
    if (j == exponent.size()) return invalid_error("invalid exponent");
    // The mantissa's digits move its point by at most its length; an exponent
    // beyond that length and 100 more leaves a value far past either end of
    // the range whatever its size, so it is held there and the arithmetic
    // below cannot overflow.
    const std::int64_t bound = static_cast<std::int64_t>(std::min<std::size_t>(text.size(), std::size_t{1} << 48)) + 100;
    std::int64_t exp = 0;
    for (; j < exponent.size(); ++j) {
        char c = exponent[j];
        if (c < '0' || c > '9') return invalid_error("invalid exponent");
        if (exp <= bound) exp = exp * 10 + (c - '0');
    }
    exp = std::min(exp, bound + 1);
    return read_decimal(mantissa, exp_negative ? -exp : exp);
}

Decimal Decimal::from_int64(std::int64_t value) {
    bool negative = value < 0;
    u128 magnitude = negative ? u128(-(value + 1)) + 1 : u128(value);
    return DecimalAccess::make(magnitude, 0, negative);
}

Result<Decimal> Decimal::from_double(double value) {
    if (!std::isfinite(value)) return invalid_error("not a finite number");
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return invalid_error("not a finite number");
    return parse_plain_or_scientific(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

std::string Decimal::to_string() const { return normalized().to_string_with_scale(); }

std::string Decimal::to_string_with_scale() const {
    std::string digits = digits_of(DecimalAccess::coefficient(*this));
    if (scale_ > 0) {
        if (digits.size() <= scale_) digits.insert(0, scale_ - digits.size() + 1, '0');
        digits.insert(digits.size() - scale_, 1, '.');
    }
    if (is_negative()) digits.insert(0, 1, '-');
    return digits;
}

Result<Decimal> Decimal::add(const Decimal& other) const {
    int scale = std::max<int>(scale_, other.scale_);
    Wide a = DecimalAccess::aligned(*this, scale);
    Wide b = DecimalAccess::aligned(other, scale);
    bool neg_a = is_negative();
    bool neg_b = other.is_negative();
    if (neg_a == neg_b) {
        a.add(b);
        return DecimalAccess::fit(a, scale, neg_a);
    }
    if (Wide::compare(a, b) >= 0) {
        a.sub(b);
        return DecimalAccess::fit(a, scale, neg_a);
    }
    b.sub(a);
    return DecimalAccess::fit(b, scale, neg_b);
}

Result<Decimal> Decimal::sub(const Decimal& other) const { return add(other.negate()); }

Result<Decimal> Decimal::mul(const Decimal& other) const {
    Wide p = Wide::product(DecimalAccess::coefficient(*this), DecimalAccess::coefficient(other));
    return DecimalAccess::fit(p, scale_ + other.scale_, is_negative() != other.is_negative());
}

Result<Decimal> Decimal::mul_rounded(const Decimal& other, int decimal_places, RoundingMode mode) const {
    decimal_places = std::clamp(decimal_places, 0, max_scale);
    Wide p = Wide::product(DecimalAccess::coefficient(*this), DecimalAccess::coefficient(other));
    const bool negative = is_negative() != other.is_negative();
    int scale = scale_ + other.scale_;
    // The common product holds exactly: one rounding of the value itself.
    if (scale <= max_scale && p.fits96() && p.low128() <= kMaxCoefficient) {
        return DecimalAccess::make(p.low128(), scale, negative).round(decimal_places, mode);
    }
    Dropped dropped;
    for (; scale > decimal_places; --scale) {
        dropped.sticky = dropped.sticky || dropped.digit != 0;
        dropped.digit = p.divmod_small(10);
    }
    if (rounds_up(mode, rest_of(dropped), p.is_odd(), negative)) p.add_small(1);
    if (!p.fits96() || p.low128() > kMaxCoefficient) return overflow_error();
    return DecimalAccess::make(p.low128(), scale, negative);
}

Result<Decimal> Decimal::mul_to_multiple(const Decimal& other, const Decimal& quantum, RoundingMode mode) const {
    if (quantum.is_negative() || quantum.is_zero() || !quantum.is_integer()) {
        return invalid_error("quantum not a whole number above zero");
    }
    const u128 q = DecimalAccess::coefficient(quantum) / pow10(quantum.scale_);
    const bool negative = is_negative() != other.is_negative();
    Wide whole = Wide::product(DecimalAccess::coefficient(*this), DecimalAccess::coefficient(other));
    // The product's fraction, kept as its first digit and whether more follow.
    Dropped fraction;
    for (int scale = scale_ + other.scale_; scale > 0; --scale) {
        fraction.sticky = fraction.sticky || fraction.digit != 0;
        fraction.digit = whole.divmod_small(10);
    }
    Wide units = whole;
    const u128 r = units.divmod(q);
    // Where r + fraction lies against half a quantum: 2r is below 2^97, and
    // the fraction decides only when 2r + 1 is the quantum.
    const u128 twice = r * 2;
    Rest rest = Rest::above_half;
    if (r == 0 && fraction.digit == 0 && !fraction.sticky) {
        rest = Rest::none;
    } else if (twice + 1 < q) {
        rest = Rest::below_half;
    } else if (twice + 1 == q) {
        const Rest of_fraction = rest_of(fraction);
        rest = of_fraction == Rest::none ? Rest::below_half : of_fraction;
    } else if (twice == q) {
        rest = fraction.digit == 0 && !fraction.sticky ? Rest::half : Rest::above_half;
    }
    if (rounds_up(mode, rest, units.is_odd(), negative) && !units.add_small(1)) return overflow_error();
    if (!units.fits96()) return overflow_error();
    const Wide multiple = Wide::product(units.low128(), q);
    if (!multiple.fits96() || multiple.low128() > kMaxCoefficient) return overflow_error();
    return DecimalAccess::make(multiple.low128(), 0, negative);
}

Result<Decimal> Decimal::div(const Decimal& other) const {
    if (other.is_zero()) return Error("decimal_division_by_zero", "decimal division by zero");
    const u128 a = DecimalAccess::coefficient(*this);
    const u128 b = DecimalAccess::coefficient(other);
    const bool negative = is_negative() != other.is_negative();
    // Long division: the exact quotient is (a / b) * 10^(other.scale - scale);
    // each produced fraction digit raises the result's scale by one.
    u128 q = a / b;
    u128 r = a % b;
    int scale = int(scale_) - int(other.scale_);
    auto next_digit = [&](u128& rem) {
        rem *= 10;  // rem < b < 2^96, so this fits
        u128 d = rem / b;
        rem %= b;
        return static_cast<std::uint32_t>(d);
    };
    // A negative scale must be paid back with digits even when they are zeros.
    while (scale < 0) {
        std::uint32_t d = next_digit(r);
        if (q > (kMaxCoefficient - d) / 10) return overflow_error();
        q = q * 10 + d;
        ++scale;
    }
    Dropped dropped;
    while (r != 0) {
        std::uint32_t d = next_digit(r);
        if (scale >= max_scale || q > (kMaxCoefficient - d) / 10) {
            dropped.digit = d;
            dropped.sticky = r != 0;
            break;
        }
        q = q * 10 + d;
        ++scale;
    }
    KV_TRY(Decimal out, DecimalAccess::fit(Wide::of(q), scale, negative, dropped));
    return out.normalized();
}

Decimal Decimal::round(int decimal_places, RoundingMode mode) const {
    if (decimal_places < 0) decimal_places = 0;
    if (decimal_places >= scale_) return *this;
    const u128 p = pow10(scale_ - decimal_places);
    const u128 c = DecimalAccess::coefficient(*this);
    u128 q = c / p;
    const u128 r = c % p;
    const Rest rest = r == 0 ? Rest::none : (r * 2 < p ? Rest::below_half : (r * 2 == p ? Rest::half : Rest::above_half));
    if (rounds_up(mode, rest, (q & 1) != 0, is_negative())) ++q;  // q <= max / 10, so the increment fits
    return DecimalAccess::make(q, decimal_places, is_negative());
}

bool Decimal::is_integer() const {
    return DecimalAccess::coefficient(*this) % pow10(scale_) == 0;
}

Result<std::int64_t> Decimal::to_int64() const {
    if (!is_integer()) return Error("decimal_not_integer", "decimal value has a fraction");
    const u128 whole = DecimalAccess::coefficient(*this) / pow10(scale_);
    const u128 limit = u128(std::numeric_limits<std::int64_t>::max()) + (is_negative() ? 1 : 0);
    if (whole > limit) return overflow_error();
    if (is_negative()) return static_cast<std::int64_t>(-static_cast<std::int64_t>(whole - 1) - 1);
    return static_cast<std::int64_t>(whole);
}

Decimal Decimal::abs() const { return DecimalAccess::make(DecimalAccess::coefficient(*this), scale_, false); }

Decimal Decimal::negate() const {
    return DecimalAccess::make(DecimalAccess::coefficient(*this), scale_, !negative_);
}

Decimal Decimal::normalized() const {
    u128 c = DecimalAccess::coefficient(*this);
    int s = scale_;
    while (s > 0 && c % 10 == 0) {
        c /= 10;
        --s;
    }
    return DecimalAccess::make(c, s, negative_);
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    const bool na = a.is_negative();
    const bool nb = b.is_negative();
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    const int scale = std::max<int>(a.scale_, b.scale_);
    int c = Wide::compare(DecimalAccess::aligned(a, scale), DecimalAccess::aligned(b, scale));
    if (na) c = -c;
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering compare_products(const Decimal& a, const Decimal& b, const Decimal& c, const Decimal& d) {
    Wide left = Wide::product(DecimalAccess::coefficient(a), DecimalAccess::coefficient(b));
    Wide right = Wide::product(DecimalAccess::coefficient(c), DecimalAccess::coefficient(d));
    const bool left_negative = a.is_negative() != b.is_negative() && !left.is_zero();
    const bool right_negative = c.is_negative() != d.is_negative() && !right.is_zero();
    if (left_negative != right_negative) {
        return left_negative ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Both products are below 2^192; the one brought to the other's scale
    // passes 2^256 only when it is the larger.
    int magnitude = 0;
    int left_scale = a.scale_ + b.scale_;
    int right_scale = c.scale_ + d.scale_;
    for (; left_scale < right_scale && magnitude == 0; ++left_scale) {
        if (!left.mul_small(10)) magnitude = 1;
    }
    for (; right_scale < left_scale && magnitude == 0; ++right_scale) {
        if (!right.mul_small(10)) magnitude = -1;
    }
    if (magnitude == 0) magnitude = Wide::compare(left, right);
    if (left_negative) magnitude = -magnitude;
    return magnitude < 0 ? std::strong_ordering::less
                         : (magnitude > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Platforms and settings write amounts like "1e3" too: plain text first, then
// scientific notation when the text holds an "e" or "E".
Result<Decimal> parse_decimal(std::string_view text, std::string_view label) {
    auto d = Decimal::parse_plain_or_scientific(text);
    if (!d.ok()) return Error("decimal_invalid", "invalid " + std::string(label));
    return d;
}

Result<Decimal> parse_amount(std::string_view text) {
    auto d = Decimal::parse_plain_or_scientific(text);
    if (!d.ok() && d.error().code() == "decimal_overflow") {
        return document::refused(core_refusals::kAmountTooManyDigits).with_cause(d.error());
    }
    return d;
}

std::string format_decimal(const Decimal& value) {
    return value.round(0, RoundingMode::half_away_from_zero).to_string();
}

}  // namespace korvanel
