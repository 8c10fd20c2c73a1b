// The valuation and the seconds of random events, compared with a small
// reference written from the rules themselves: exact fractions in integers of
// any size instead of the engine's decimal type, and the number each text was
// written for instead of reading the text back. A reader that takes fewer
// spellings than the others, a check run in another order or a rounding that
// drifts fails here with the seed and the case; the numbers reach the edges
// of the decimal type (28 places, 96 bits, long mantissas) and seconds past
// 2^63 units.
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "engine_fixture.h"
#include "engine_records/event_seconds.h"
#include "runtime/fx.h"
#include "runtime/valuation.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::runtime::valuation_reference {
namespace {

// A signed integer of any size; division truncates toward zero, as the
// built-in integers' does.
class Big {
public:
    // A default value has no limbs, and that is the one form of zero: the sign is off and the list
    // is empty. is_zero and the comparisons rely on it.
    Big() = default;
    template <std::integral T>
    Big(T v) {  // NOLINT(implicit)
        // The value is widened to 128 bits before it is negated, because the magnitude of the
        // smallest 64-bit integer, 2^63, does not fit its own type.
        negative_ = v < 0;
        auto m = static_cast<unsigned __int128>(v < 0 ? -static_cast<__int128>(v) : static_cast<__int128>(v));
        // Limbs are cut off from the low end, so 2^32 + 5 becomes {5, 1}. Zero pushes nothing and
        // keeps the empty form.
        for (; m != 0; m >>= 32) limbs_.push_back(static_cast<std::uint32_t>(m));
    }
    // Takes bare digits with no sign or point, and does not check them. Each step is value * 10 +
    // digit, so "12" goes 1, 12. Leading zeros leave the limb list empty, which is why "0048"
    // gives plain 48.
    static Big of_digits(std::string_view digits) {
        Big out;
        for (char c : digits) {
            out.mul_add(10, static_cast<std::uint32_t>(c - '0'));
        }
        return out;
    }

    bool is_zero() const { return limbs_.empty(); }
    // The digits of the magnitude.
    std::string digits() const {
        if (is_zero()) return "0";
        Big m = *this;
        std::string out;
        while (!m.is_zero()) {
            // Each division by 10^9 takes off the lowest nine decimal digits, so the text grows
            // from its right end.
            std::string chunk = std::to_string(m.div_small(1'000'000'000));
            // While digits remain above this chunk its own leading zeros count: 5,000,000,012
            // gives "12" first, padded to "000000012", and then "5". The topmost chunk stays
            // unpadded. The sign is not written here; callers add it.
            if (!m.is_zero()) chunk.insert(0, 9 - chunk.size(), '0');
            out.insert(0, chunk);
        }
        return out;
    }
    // Gives none outside the 64-bit range. Two limbs already hold any 64-bit magnitude, and the
    // range is tested after the sign is put back, so -2^63 fits while +2^63 does not.
    std::optional<std::int64_t> to_int64() const {
        if (limbs_.size() > 2) return std::nullopt;
        unsigned __int128 m = 0;
        for (std::size_t i = limbs_.size(); i-- > 0;) m = (m << 32) | limbs_[i];
        const __int128 v = negative_ ? -static_cast<__int128>(m) : static_cast<__int128>(m);
        if (v > std::numeric_limits<std::int64_t>::max() || v < std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }

    Big operator-() const {
        Big out = *this;
        // Zero keeps its sign off. A negative zero would compare unequal to the ordinary one.
        out.negative_ = !negative_ && !is_zero();
        return out;
    }
    friend Big operator+(const Big& a, const Big& b) {
        if (a.negative_ == b.negative_) return signed_of(add(a.limbs_, b.limbs_), a.negative_);
        // With unlike signs the smaller magnitude is taken from the larger, since sub cannot go
        // below zero, and the larger one gives the sign: 5 + -7 subtracts 5 from 7 and answers -2.
        if (compare(a.limbs_, b.limbs_) >= 0) return signed_of(sub(a.limbs_, b.limbs_), a.negative_);
        return signed_of(sub(b.limbs_, a.limbs_), b.negative_);
    }
    friend Big operator-(const Big& a, const Big& b) { return a + (-b); }
    friend Big operator*(const Big& a, const Big& b) {
        // Long multiplication, limb by limb. The product needs at most the sum of both lengths; an
        // unused top limb is trimmed by signed_of.
        std::vector<std::uint32_t> out(a.limbs_.size() + b.limbs_.size(), 0);
        for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
            std::uint64_t carry = 0;
            for (std::size_t j = 0; j < b.limbs_.size(); ++j) {
                // This cannot overflow: (2^32 - 1)^2 plus two more values of up to 2^32 - 1 is
                // exactly 2^64 - 1.
                const std::uint64_t t = std::uint64_t(a.limbs_[i]) * b.limbs_[j] + out[i + j] + carry;
                out[i + j] = static_cast<std::uint32_t>(t);
                carry = t >> 32;
            }
            // Earlier rows ended one limb below this one, so the slot is still zero and the carry
            // can be stored instead of added.
            out[i + b.limbs_.size()] = static_cast<std::uint32_t>(carry);
        }
        return signed_of(std::move(out), a.negative_ != b.negative_);
    }
    friend Big operator/(const Big& a, const Big& b) { return divide(a, b).first; }
    friend Big operator%(const Big& a, const Big& b) { return divide(a, b).second; }
    Big& operator*=(const Big& b) { return *this = *this * b; }
    Big& operator/=(const Big& b) { return *this = *this / b; }
    Big& operator+=(const Big& b) { return *this = *this + b; }

    // Comparing limbs one to one is enough because each number has a single form: no zero limb on
    // top and no sign on zero.
    friend bool operator==(const Big& a, const Big& b) { return a.negative_ == b.negative_ && a.limbs_ == b.limbs_; }
    friend std::strong_ordering operator<=>(const Big& a, const Big& b) {
        if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
        // Between two negatives the larger magnitude is the smaller number, so the operands change
        // places.
        const int c = a.negative_ ? compare(b.limbs_, a.limbs_) : compare(a.limbs_, b.limbs_);
        return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }

private:
    using Limbs = std::vector<std::uint32_t>;

    static void trim(Limbs& l) {
        while (!l.empty() && l.back() == 0) l.pop_back();
    }
    // Arithmetic results pass through here, where both rules of the type are restored: zero limbs
    // on top go, and a zero result loses its sign.
    static Big signed_of(Limbs l, bool negative) {
        Big out;
        trim(l);
        out.limbs_ = std::move(l);
        out.negative_ = negative && !out.limbs_.empty();
        return out;
    }
    // Compares magnitudes. The longer list wins without a look at its limbs, which holds just for
    // trimmed lists; an untrimmed one would count as too large.
    static int compare(const Limbs& a, const Limbs& b) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        for (std::size_t i = a.size(); i-- > 0;) {
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        }
        return 0;
    }
    static Limbs add(const Limbs& a, const Limbs& b) {
        // One limb more than the longer operand leaves room for the last carry. It is often zero,
        // and signed_of drops it.
        Limbs out(std::max(a.size(), b.size()) + 1, 0);
        std::uint64_t carry = 0;
        for (std::size_t i = 0; i + 1 < out.size(); ++i) {
            const std::uint64_t t = (i < a.size() ? a[i] : 0) + std::uint64_t(i < b.size() ? b[i] : 0) + carry;
            out[i] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        out.back() = static_cast<std::uint32_t>(carry);
        return out;
    }
    static Limbs sub(const Limbs& a, const Limbs& b) {  // a >= b
        Limbs out(a.size(), 0);
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // The difference is taken in signed 64 bits, so a limb that falls short shows as a
            // negative value and borrows 2^32 from the next one. The result may have zero limbs on
            // top; callers trim it.
            std::int64_t t = std::int64_t(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
            borrow = t < 0 ? 1 : 0;
            if (t < 0) t += std::int64_t(1) << 32;
            out[i] = static_cast<std::uint32_t>(t);
        }
        return out;
    }
    // Works in place on the magnitude as value * m + a. The carry enters as a, so an empty list
    // with a carry of 7 turns into {7}, and one with no carry stays empty.
    void mul_add(std::uint32_t m, std::uint32_t a) {
        std::uint64_t carry = a;
        for (auto& l : limbs_) {
            const std::uint64_t t = std::uint64_t(l) * m + carry;
            l = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
    }
    // Divides the magnitude in place and hands back the remainder; d must not be zero. Since rem
    // stays below d, each partial quotient fits 32 bits.
    std::uint32_t div_small(std::uint32_t d) {
        std::uint64_t rem = 0;
        for (std::size_t i = limbs_.size(); i-- > 0;) {
            const std::uint64_t cur = (rem << 32) | limbs_[i];
            limbs_[i] = static_cast<std::uint32_t>(cur / d);
            rem = cur % d;
        }
        trim(limbs_);
        // A quotient that has shrunk to zero must give up its sign too.
        if (limbs_.empty()) negative_ = false;
        return static_cast<std::uint32_t>(rem);
    }
    // Bit by bit: the numbers here are a few hundred bits.
    static std::pair<Big, Big> divide(const Big& a, const Big& b) {
        if (b.is_zero()) throw std::domain_error("division by zero");
        // Divisors of one limb, such as the 10 used for stripping zeros, take the short way. The
        // signs are set afterwards as for built-in integers: the remainder follows the dividend,
        // so -7 / 2 is -3 with remainder -1.
        if (b.limbs_.size() == 1) {
            Big q = a;
            q.negative_ = false;
            const std::uint32_t r = q.div_small(b.limbs_[0]);
            return {signed_of(q.limbs_, a.negative_ != b.negative_), signed_of({r}, a.negative_)};
        }
        // Long division in base two. Before each step r is trimmed and smaller than b.
        Limbs q(a.limbs_.size(), 0);
        Limbs r;
        for (std::size_t bit = a.limbs_.size() * 32; bit-- > 0;) {
            // r = r * 2 + the next bit of a
            std::uint32_t carry = (a.limbs_[bit / 32] >> (bit % 32)) & 1u;
            for (auto& l : r) {
                const std::uint32_t top = l >> 31;
                l = (l << 1) | carry;
                carry = top;
            }
            // The bit pushed out at the top opens a new limb. When r is still empty this is also
            // how the first set bit of a gets in.
            if (carry != 0) r.push_back(carry);
            if (compare(r, b.limbs_) >= 0) {
                // After doubling, r is below 2 * b, so a single subtraction brings it back under
                // b. The trim must follow, because the next compare goes by length first.
                r = sub(r, b.limbs_);
                trim(r);
                q[bit / 32] |= 1u << (bit % 32);
            }
        }
        return {signed_of(std::move(q), a.negative_ != b.negative_), signed_of(std::move(r), a.negative_)};
    }

    Limbs limbs_;  // least significant first, no zero limb on top
    bool negative_ = false;
};

// num / 10^scale, scale >= 0.
struct Exact {
    // One number has many forms here, 5 / 10^1 and 50 / 10^2 among them. Compare values by
    // cross-multiplying or through normal_text, not field by field.
    Big num = 0;
    int scale = 0;
};

Big pow10(int n) {
    // A negative n runs no round and gives 1, so callers must pass a difference of scales the
    // right way round.
    Big p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

std::string digits_of(const Big& v) { return v.digits(); }

// Plain digits, no trailing fraction zeros, no exponent.
std::string normal_text(Exact x) {
    const bool negative = x.num < 0;
    Big m = negative ? -x.num : x.num;
    int s = x.scale;
    // Zeros go while there is a fraction to shorten: 1200 / 10^1 ends as 120, whose last zero
    // belongs to the whole part. Zero itself runs down to scale 0 and prints as "0".
    while (s > 0 && m % 10 == 0) {
        m /= 10;
        --s;
    }
    std::string d = digits_of(m);
    if (s > 0) {
        // Pads until one digit stands before the point: 5 / 10^3 has the digits "5", becomes
        // "0005" and then "0.005".
        if (static_cast<int>(d.size()) <= s) d.insert(0, static_cast<std::size_t>(s) - d.size() + 1, '0');
        d.insert(d.size() - static_cast<std::size_t>(s), ".");
    }
    return (negative && m != 0 ? "-" : "") + d;
}

// The denominator must be positive. Rounding is done on the magnitude and the sign put back last,
// so -25 / 10 becomes 2 remainder 5, then 3, then -3.
Big round_half_away(Big num, Big den) {
    const bool negative = num < 0;
    const Big a = negative ? -num : num;
    Big q = a / den;
    // Doubling the remainder tests for a half without a fraction, and >= sends the exact tie
    // upward.
    if (2 * (a % den) >= den) q += 1;
    return negative ? -q : q;
}

Big round_half_even(Big num, Big den) {  // num >= 0
    Big q = num / den;
    const Big twice = 2 * (num % den);
    // On an exact tie the quotient moves only when it is odd: 2,500 / 1,000 stays 2, while 3,500 /
    // 1,000 goes from 3 to 4.
    if (twice > den || (twice == den && q % 2 == 1)) q += 1;
    return q;
}

// A decimal text and the number it was written for; none when it is no number.
struct Written {
    // The text goes to the engine and the value to the reference. Neither is read from the other,
    // so a fault in reading cannot hide on both sides.
    std::string text;
    std::optional<Exact> value;
};

std::string zero_run(int n) { return std::string(static_cast<std::size_t>(n), '0'); }

// Draws all random choices from one seeded generator. Adding, dropping or moving a draw changes
// every case after it, and a seed repeats the same cases only under the same standard library,
// whose distributions are its own choice.
class Writer {
public:
    explicit Writer(std::uint32_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. n must be at least 1, so one_of needs a list that is not empty.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }
    template <class T>
    const T& one_of(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
    }

    // m / 10^s in one of the spellings a platform, a setting or a streamer
    // uses: plain with or without trailing zeros, or scientific notation
    // with the point anywhere in the mantissa, now and then with a long run
    // of zeros before or after its digits.
    Written number(Big m, int s, bool negative = false) {
        // The value is fixed before any spelling is chosen. Whatever the branches below do to the
        // digits, they must make up for in the scale or the exponent.
        const Exact value{negative ? -m : m, s};
        const std::string sign = negative ? "-" : (chance(10) ? "+" : "");
        if (chance(55)) {
            // Extra zeros are written after the digits and counted into the scale: 1234 with s = 2
            // and one extra gives "12340" at scale 3, thus "12.340". One time in twenty the run
            // may reach 60 zeros.
            const int extra = chance(5) ? pick(61) : pick(3);
            std::string d = digits_of(m) + std::string(static_cast<std::size_t>(extra), '0');
            const int scale = s + extra;
            if (scale > 0) {
                if (static_cast<int>(d.size()) <= scale) d.insert(0, static_cast<std::size_t>(scale) - d.size() + 1, '0');
                d.insert(d.size() - static_cast<std::size_t>(scale), ".");
            }
            return {sign + d, value};
        }
        int zeros = 0;
        // Counts the zeros the mantissa can give up to the exponent. The test for zero is needed,
        // since 0 % 10 is 0 for ever and the loop would not end.
        for (Big v = m; v != 0 && v % 10 == 0; v /= 10) ++zeros;
        // Any number of them may go: 49000 has three, and with two dropped the mantissa is "490"
        // and the exponent owes 2.
        const int dropped = pick(zeros + 1);
        std::string d = digits_of(m / pow10(dropped));
        const int size = static_cast<int>(d.size());
        int exponent = 0;
        if (chance(12)) {
            const int lead = chance(50) ? pick(1200) : 0;
            const int trail = pick(1200);
            if (chance(50)) {
                // 0.000…ddd000…: every digit below the point.
                d = "0." + zero_run(lead) + d + zero_run(trail);
                // Written this way the digits are worth d / 10^(lead + size), which the exponent
                // has to undo. For 49000 with three zeros dropped and lead 4: 0.000049 and 4 + 2 +
                // 3 = 9, so 0.000049e9.
                exponent = lead + size + dropped - s;
            } else {
                // ddd000…: every digit above it.
                d += zero_run(trail);
                // The trailing zeros made the mantissa 10^trail times larger, so they are taken
                // off the exponent: 49 with five zeros is 4900000, and 3 - 0 - 5 = -2 brings back
                // 49000.
                exponent = dropped - s - trail;
            }
        } else {
            const int point = pick(size + 1);  // fraction digits of the mantissa
            // With all digits in the fraction a "0" is put before the point, so the mantissa does
            // not begin with a bare point.
            if (point == size) {
                d = "0." + d;
            } else if (point > 0) {
                d.insert(d.size() - static_cast<std::size_t>(point), ".");
            }
            // Each fraction digit raises the exponent by one. For 49000 written with "49" and one
            // digit after the point that is 1 - 0 + 3, giving 4.9e4.
            exponent = point - s + dropped;
        }
        const std::string exp = exponent < 0 ? "-" + std::to_string(-exponent)
                                             : (chance(30) ? "+" : "") + std::to_string(exponent);
        return {sign + d + (chance(50) ? "e" : "E") + exp, value};
    }
    // The mantissa lies in 1 to below - 1, so the number is above zero; below must be at least 2.
    Written positive(long long below, int max_scale) {
        return number(1 + Big(std::uniform_int_distribution<long long>(0, below - 2)(rng_)), pick(max_scale + 1));
    }
    // `min_digits` to `max_digits` random digits (at most 29, and then below
    // 7 * 10^28, inside the decimal type's 96 bits) with up to `max_scale` of
    // them after the point.
    Written long_positive(int min_digits, int max_digits, int max_scale) {
        const int count = min_digits + pick(max_digits - min_digits + 1);
        std::string d;
        // The first digit is not zero, so the number has exactly the count of digits asked for.
        // With 29 digits it is at most 6, because the largest 96-bit value begins with 7.9.
        for (int i = 0; i < count; ++i) d += static_cast<char>('0' + (i == 0 ? 1 + pick(count == 29 ? 6 : 9) : pick(10)));
        return number(Big::of_digits(d), pick(max_scale + 1));
    }
    Written not_a_number() {
        // Each text must be refused as a whole. " 7" and "7 " are among them: outer blanks are
        // forgiven in ids, level names and currency codes, but not in numbers.
        static const std::vector<std::string> texts = {"", "abc", "1,5", " 7", "7 ", "e5", "1e", "1e5.5", "--1", "1.2.3", "0x10"};
        return {one_of(texts), std::nullopt};
    }

private:
    std::mt19937 rng_;
};

struct Level {
    std::string name;  // as stored
    Written price;
};

// One random event with everything the valuation and the seconds read.
struct Case {
    // The event and the rules carry texts for the engine, while the Written fields hold the same
    // texts with their values for the reference. Set both together, or the two sides judge
    // different cases.
    MoneyEvent event;
    std::optional<Written> amount;  // with event.original_money
    std::optional<Written> quantum, tolerance;
    Written usd_rate, eur_rate;
    TimerRuleConfig rule;
    Written per_unit;
    std::map<std::string, Written> multipliers;
    std::vector<std::pair<Written, std::int64_t>> bonuses;
    ReductionRuleConfig reduction;
    std::optional<Written> reduction_per_unit;  // its own rule, when not the timer rule
    bool tagged = false;                        // the message holds the reduction pattern

    // Goes into the failure trace with the seed and the index, so numbers stand in quotes as they
    // were spelled and blanks can be seen.
    std::string describe() const {
        std::ostringstream out;
        out << event.source << ":" << to_string(event.type) << " id='" << event.external_id << "' q=" << event.quantity;
        if (event.original_money) out << " money='" << event.original_money->amount << "' '" << event.original_money->currency << "'";
        if (event.membership_level) out << " level='" << *event.membership_level << "'";
        if (event.vnd_snap_hint) out << " snap='" << event.vnd_snap_hint->quantum_vnd << "' '" << event.vnd_snap_hint->max_relative_adjustment << "'";
        out << " zero=" << event.allow_zero_amount << " USD='" << usd_rate.text << "' EUR='" << eur_rate.text << "' rule="
            << to_text(rule) << " reduction=" << to_text(reduction) << " tagged=" << tagged;
        return out.str();
    }
};

// Put into the cached rate and expected back in the valuation. The fixed cases use data() as a C
// string, which works because the view covers a whole literal.
constexpr std::string_view kUsdProvider = "open.er-api.com";
constexpr std::string_view kEurProvider = "configured";

// The reference's own folding of level names: "  Gold  Tier " becomes "gold tier". It is kept
// apart from the store's key function so that the two check each other.
std::string ascii_key(std::string_view name) {
    std::string out;
    bool blank = false;
    for (char c : name) {
        if (c == ' ') {
            // A blank is merely noted and written out before the next letter. Leading blanks are
            // not noted, trailing ones find no letter to follow, and a run counts as one.
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

Case random_case(Writer& w, int index, const std::vector<Level>& levels) {
    struct Kind {
        const char* source;
        MoneyEventType type;
    };
    static const std::vector<Kind> kinds = {
        {"wescan", MoneyEventType::donation},       {"youtube", MoneyEventType::super_chat},
        {"streamelements", MoneyEventType::donation}, {"zypage", MoneyEventType::donate_music},
        {"youtube", MoneyEventType::super_sticker},  {"youtube", MoneyEventType::membership},
        {"youtube", MoneyEventType::gift_membership}};
    Case c;
    const Kind& kind = w.one_of(kinds);
    c.event.source = kind.source;
    c.event.type = kind.type;
    c.event.external_id = w.chance(3) ? "  " : "e" + std::to_string(index);
    const bool money = is_money_kind(kind.type);
    // 0 and 10001 lie just outside the accepted range of 1 to 10000.
    c.event.quantity = w.chance(4) ? w.one_of(std::vector<std::int64_t>{0, 10001}) : (money ? 1 : 1 + w.pick(5));
    // Money events now and then lack their money, and memberships sometimes carry some. The
    // reference looks at the level price alone for the latter, so the extra amount must change
    // nothing.
    if (money ? !w.chance(3) : w.chance(20)) {
        const int roll = w.pick(100);
        // Now and then at the decimal type's edges: 28 places, 29 digits,
        // amounts whose units are past 2^63.
        c.amount = roll < 64   ? w.positive(100'000'000, 3)
                   : roll < 70 ? w.long_positive(1, 28, 28)
                   : roll < 74 ? w.long_positive(20, 29, 2)
                   : roll < 78 ? w.long_positive(19, 22, 0)
                   : roll < 85 ? w.number(0, w.pick(3))
                   : roll < 91 ? w.number(1 + w.pick(5000), w.pick(2), true)
                               : w.not_a_number();
        // Some codes need trimming or capitals, GBP is well formed but has no rate in the cache,
        // and the last three are malformed: four letters, a digit, a blank inside. Repeated
        // entries raise the share of VND and USD.
        static const std::vector<std::string> codes = {"VND", " vnd ", "USD", "usd", "EUR", "eur ", "VND",
                                                       "USD", "GBP", "ABCD", "U5D", "V N"};
        c.event.original_money = OriginalMoney{c.amount->text, w.one_of(codes)};
    }
    c.event.allow_zero_amount = w.chance(30);
    if (money && w.chance(35)) {
        // 1000.5, 0 and -1000 are no usable quantum, so the hint has to be ignored. The whole list
        // is built before one is picked, so the spellings not chosen use up draws as well.
        c.quantum = w.chance(8) ? w.not_a_number()
                                : w.one_of(std::vector<Written>{w.number(1000, 0), w.number(500, 0), w.number(10005, 1),
                                                                w.number(0, 0), w.number(1000, 0, true)});
        // 0.1 sits on the upper limit, 0.2 is above it and -0.01 below the lower one.
        c.tolerance = w.chance(8) ? w.not_a_number()
                                  : w.one_of(std::vector<Written>{w.number(2, 2), w.number(5, 2), w.number(1, 1),
                                                                  w.number(2, 1), w.number(0, 0), w.number(1, 2, true)});
        c.event.vnd_snap_hint = VndSnapHint{c.quantum->text, c.tolerance->text, "hint"};
    }
    if (!money) {
        const int roll = w.pick(100);
        if (roll < 75) {
            std::string name = w.one_of(levels).name;
            for (char& ch : name) {
                // Letter case is flipped at random and blanks are added outside, so the level is
                // found only if both sides fold names alike. Some levels have a price that leads
                // to a refusal.
                if (w.chance(30)) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : (ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
            }
            c.event.membership_level = (w.chance(30) ? "  " : "") + name + (w.chance(30) ? " " : "");
        } else if (roll < 88) {
            // No such level is stored. The blanks around it show whether the refusal names the
            // trimmed level.
            c.event.membership_level = " Silver ";
        } else if (roll < 94) {
            c.event.membership_level = "   ";
        }
    }
    // A zero or unreadable rate matters only when the event reaches its conversion. Both rates are
    // drawn for each event, whatever its currency.
    auto rate = [&w]() {
        const int roll = w.pick(100);
        return roll < 75   ? w.positive(1'000'000, 2)
               : roll < 85 ? w.long_positive(1, 20, 28)
               : roll < 92 ? w.number(0, 0)
                           : w.not_a_number();
    };
    c.usd_rate = rate();
    c.eur_rate = rate();

    c.per_unit = w.chance(6) ? (w.chance(50) ? w.not_a_number() : w.number(w.pick(2), 0, w.chance(50)))
                             : w.one_of(std::vector<Written>{w.number(10000, 0), w.number(25005, 1), w.number(5, 1),
                                                             w.number(1, 0), w.number(20000, 0)});
    c.rule.vnd_per_unit = c.per_unit.text;
    c.rule.seconds_per_unit = w.chance(3) ? -1 : w.one_of(std::vector<std::int64_t>{0, 1, 30, 60, 120});
    const std::string type(to_string(kind.type));
    // The first four keys are the ones the reference looks up, in that order. "other" is there to
    // have no effect.
    for (const std::string& key : {c.event.source + ":" + type, type, c.event.source, std::string("default"), std::string("other")}) {
        if (!w.chance(25)) continue;
        Written factor = w.chance(6)   ? w.not_a_number()
                         : w.chance(5) ? w.number(1, 0, true)
                                       : w.one_of(std::vector<Written>{w.number(2, 0), w.number(15, 1), w.number(0, 0),
                                                                       w.number(3, 0), w.number(125, 2)});
        c.rule.multipliers[key] = factor.text;
        // The text was copied into the rule one line above, so the value can be moved from here;
        // the other order would hand the rule an emptied text.
        c.multipliers.emplace(key, std::move(factor));
    }
    for (int i = w.pick(4); i > 0; --i) {
        // Thresholds are multiples of 25,000, some divided by 10. They come in no order and may
        // repeat or be zero, so bonuses cannot lean on sorted input.
        Written threshold = w.chance(5) ? w.not_a_number() : w.number(static_cast<Big>(w.pick(20)) * 25'000, w.pick(2));
        const std::int64_t seconds = w.pick(601);
        c.rule.bonuses.push_back(ThresholdBonus{threshold.text, seconds});
        c.bonuses.emplace_back(std::move(threshold), seconds);
    }

    c.reduction = default_reduction_rule();
    const int roll = w.pick(100);
    if (roll < 15) {
        c.reduction.enabled = false;
    } else if (roll < 30) {
        // With its own rule the reduction has a separate unit price. At 0.005 one VND is 200
        // units, so large amounts leave the range of seconds sooner.
        c.reduction.same_as_timer_rule = false;
        c.reduction_per_unit = w.one_of(std::vector<Written>{w.number(5000, 0), w.number(5, 3)});
        c.reduction.vnd_per_unit = c.reduction_per_unit->text;
        c.reduction.seconds_per_unit = 30;
    }
    const int message = w.pick(100);
    if (message < 35) {
        // The tag stands once inside other words and once alone in capitals; both must be
        // recognised. The flag below has to be set with it, as the reference does not search the
        // message.
        c.event.message = w.chance(50) ? "pls [gi\xE1\xBA\xA3m] now" : "[GI\xE1\xBA\xA2M]";
        c.tagged = true;
    } else if (message < 70) {
        c.event.message = "thanks";
    }
    return c;
}

// What the valuation gives, worked out from the rules.
struct Expected {
    // When a reason is set the event goes to review, and the other fields mean nothing.
    std::optional<std::string> reason;
    EventValuation valuation;
    Big amount_vnd = 0;
};

Expected review(std::string reason) { return Expected{std::move(reason), {}, 0}; }

bool positive(const std::optional<Exact>& x) { return x && x->num > 0; }

// The order of the checks is part of what is tested: an event with several faults must be refused
// for the first one here. A bad amount in a malformed currency, for instance, answers
// amount_invalid.
Expected expected_valuation(const Case& c, const std::vector<Level>& levels) {
    const MoneyEvent& e = c.event;
    if (trimmed(e.external_id).empty()) return review("external_id_missing");
    if (e.quantity < 1 || e.quantity > 10000) return review("quantity_invalid");
    Expected out;
    if (!is_money_kind(e.type)) {
        const std::string level = e.membership_level ? trimmed(*e.membership_level) : "";
        if (level.empty()) return review("membership_level_missing");
        const auto found = std::find_if(levels.begin(), levels.end(),
                                        [&](const Level& l) { return ascii_key(l.name) == ascii_key(level); });
        if (found == levels.end()) return review("membership_level_unconfigured:" + level);
        if (!positive(found->price.value)) return review("membership_valuation_invalid");
        // The price is multiplied before the one rounding. 12500.5 times 3 is 37501.5 and gives
        // 37502; rounding the price first would give 37503.
        out.amount_vnd = round_half_away(found->price.value->num * e.quantity, pow10(found->price.value->scale));
        out.valuation.amount_vnd = digits_of(out.amount_vnd);
        out.valuation.method = "configured";
        return out;
    }
    if (!e.original_money) return review("money_missing");
    if (!c.amount->value || c.amount->value->num < 0) return review("amount_invalid");
    std::string code = trimmed(e.original_money->currency);
    for (char& ch : code) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; })) {
        return review("currency_invalid");
    }
    const Exact amount = *c.amount->value;
    out.valuation.original_currency = code;
    // Zero is settled after the currency code is checked but before a rate is sought, so an
    // allowed zero in GBP is valued at "0" although no rate exists for it.
    if (amount.num == 0) {
        if (!e.allow_zero_amount) return review("amount_invalid");
        out.valuation.amount_vnd = "0";
        out.valuation.method = "exact";
        out.valuation.original_amount = "0";
        return out;
    }
    out.valuation.original_amount = normal_text(amount);
    // VND needs no rate and returns before the snap, so a hint on such an event has no effect.
    if (code == "VND") {
        out.amount_vnd = round_half_away(amount.num, pow10(amount.scale));
        out.valuation.amount_vnd = digits_of(out.amount_vnd);
        out.valuation.method = "exact";
        return out;
    }
    if (code != "USD" && code != "EUR") return review("fx_unavailable:rate_missing:" + code);
    const Written& rate = code == "USD" ? c.usd_rate : c.eur_rate;
    if (!positive(rate.value)) return review("fx_rate_invalid");
    // Numerators multiply and scales add, so the product is exact. Both the snap and the final
    // rounding start from it.
    Exact converted{amount.num * rate.value->num, amount.scale + rate.value->scale};
    // Beyond the decimal type's range no timer can take the amount.
    const Big kMaxDecimal = Big::of_digits("79228162514264337593543950335");
    if (round_half_away(converted.num, pow10(converted.scale)) > kMaxDecimal) return review("amount_too_large");
    std::string provider(code == "USD" ? kUsdProvider : kEurProvider);
    // A hint with unreadable or out-of-range parts is ignored, not refused, and the event keeps
    // its plain conversion.
    if (e.vnd_snap_hint && c.quantum->value && c.tolerance->value) {
        const Exact q = *c.quantum->value;
        const Exact t = *c.tolerance->value;
        // The quantum must be positive and whole: 1000.5 is 10005 / 10^1 and leaves 5. The
        // tolerance runs from 0 to 0.1 inclusive, so 0.2 fails as 2 * 10 > 10.
        const bool quantum_ok = q.num > 0 && q.num % pow10(q.scale) == 0;
        const bool tolerance_ok = t.num >= 0 && t.num * 10 <= pow10(t.scale);
        if (quantum_ok && tolerance_ok) {
            // converted / q = converted.num * 10^q.scale / (10^converted.scale * q.num)
            const Big units = round_half_even(converted.num * pow10(q.scale), pow10(converted.scale) * q.num);
            // Both amounts are brought to the larger scale, so that they can be compared and
            // subtracted as integers; neither power below gets a negative exponent.
            const int k = std::max(q.scale, converted.scale);
            const Big snapped = units * q.num * pow10(k - q.scale);
            const Big exact = converted.num * pow10(k - converted.scale);
            const Big gap = snapped > exact ? snapped - exact : exact - snapped;
            // A snap down to zero is refused. The rest is gap / snapped <= tolerance without a
            // division: 9,500 against 10,000 at scale 2 gives 50,000 * 100 <= 5 * 1,000,000, which
            // is equal and so accepted.
            if (snapped > 0 && snapped / pow10(k) <= kMaxDecimal && gap * pow10(t.scale) <= t.num * snapped) {
                converted = Exact{snapped, k};
                // The quantum appears in its normal form, so "1e3" and "1000.0" both leave "1000".
                // The mark is added even when the amount already lay on a multiple and did not
                // move.
                provider += "+vnd-snap:" + normal_text(q) + ":hint";
            }
        }
    }
    out.amount_vnd = round_half_away(converted.num, pow10(converted.scale));
    out.valuation.amount_vnd = digits_of(out.amount_vnd);
    out.valuation.method = "fx";
    out.valuation.fx_rate = normal_text(*rate.value);
    out.valuation.fx_provider = provider;
    return out;
}

// The seconds of an event worth `amount` whole VND: a total, or the error text.
struct Seconds {
    std::optional<std::string> error;
    std::int64_t total = 0;
};

// The errors are tried in a fixed order and the first is returned with its exact text, which the
// test compares. with_extras turns multipliers and bonuses on.
Seconds seconds_under(const Case& c, Big amount, const Written& per_unit, std::int64_t seconds_per_unit,
                      bool with_extras) {
    const Big kMax = std::numeric_limits<std::int64_t>::max();
    if (!per_unit.value) return {"invalid vndPerUnit"};
    if (per_unit.value->num <= 0) return {"vndPerUnit must be positive"};
    if (seconds_per_unit < 0) return {"secondsPerUnit must be non-negative"};
    Exact factor{1, 0};
    if (with_extras) {
        const std::string type(to_string(c.event.type));
        // The most specific key that exists decides, even when its factor is broken: the answer is
        // then an error, not a fall back to the default. Without a key the factor stays 1.
        for (const std::string& key : {c.event.source + ":" + type, type, c.event.source, std::string("default")}) {
            const auto found = c.multipliers.find(key);
            if (found == c.multipliers.end()) continue;
            if (!found->second.value) return {"invalid multiplier"};
            if (found->second.value->num < 0) return {"multiplier must be non-negative"};
            factor = *found->second.value;
            break;
        }
    }
    // floor(amount * factor / per_unit)
    const Big units = amount * factor.num * pow10(per_unit.value->scale) / (pow10(factor.scale) * per_unit.value->num);
    // Part units earn nothing: 25,000 at a factor of 1.5 is 37,500, or 3 units of 10,000, and 60
    // seconds each make 180. Truncation equals floor here because nothing is negative.
    const Big base = units * seconds_per_unit;
    // Tested before the thresholds are looked at, so a base that is too large is reported ahead of
    // an unreadable threshold.
    if (base > kMax) return {"calculated seconds out of range"};
    Big bonus = 0;
    if (with_extras) {
        for (const auto& [threshold, seconds] : c.bonuses) {
            if (!threshold.value) return {"invalid threshold"};
            // The plain amount is compared, without the multiplier, and reaching the threshold
            // exactly is enough. Every threshold met adds its seconds, not just the highest.
            if (amount * pow10(threshold.value->scale) >= threshold.value->num) bonus += seconds;
        }
    }
    const Big total = base + bonus;
    if (total > kMax || total < 0) return {"calculated seconds out of range"};
    return {std::nullopt, *total.to_int64()};
}

Seconds expected_seconds(const Case& c, Big amount) {
    // All three must hold: the reduction is on, the event is a money kind and its message has the
    // tag. A tagged membership still adds time.
    const bool reduces = c.reduction.enabled && is_money_kind(c.event.type) && c.tagged;
    if (!reduces) return seconds_under(c, amount, c.per_unit, c.rule.seconds_per_unit, true);
    Seconds s = c.reduction.same_as_timer_rule
                    ? seconds_under(c, amount, c.per_unit, c.rule.seconds_per_unit, true)
                    : seconds_under(c, amount, *c.reduction_per_unit, c.reduction.seconds_per_unit, false);
    // The seconds are worked out as for an addition and negated last. The largest total still fits
    // when negative, and after an error the total is 0 and stays so.
    s.total = -s.total;
    return s;
}

class ValuationAgainstReference : public testing::EngineStoreTest {
protected:
    void SetUp() override {
        // The base must run first, as it provides the store that the service and the inserts below
        // use.
        EngineStoreTest::SetUp();
        fx_ = std::make_unique<FxService>(store_, std::map<std::string, std::string>{}, 6);
        set_web_chat_reader({});  // no gift is a web gift purchase here
        // The names and prices cover several spellings, with a double blank inside the first name.
        // The last three prices are zero, negative and unreadable, and each must lead to
        // membership_valuation_invalid.
        levels_ = {{"Gold  Tier", {"49000", Exact{49000, 0}}}, {"Short", {"4.9E4", Exact{49000, 0}}},
                   {"Half", {"12500.5", Exact{125005, 1}}}, {"Tiny", {"1e3", Exact{1000, 0}}},
                   {"Free", {"0", Exact{0, 0}}},          {"Owed", {"-5", Exact{-5, 0}}},
                   {"Broken", {"abc", std::nullopt}}};
        for (const Level& level : levels_) {
            ASSERT_TRUE(store_->with_connection([&](store::Db& db) -> Status {
                KV_TRY(auto st, db.prepare("INSERT INTO membership_valuations(id,platform,level_name,level_key,"
                                           "amount_vnd,created_at,updated_at) VALUES(?,'youtube',?,?,?,'t','t')"));
                // The level key comes from the store's function, while the reference matches
                // through ascii_key. Platform and times are literals in the statement, so just
                // four values are bound.
                return st.bind_text(1, store::new_id())
                    .bind_text(2, level.name)
                    .bind_text(3, store::membership_level_key(level.name))
                    .bind_text(4, level.price.text)
                    .run();
            }).ok());
        }
    }

    void set_rates(const Case& c) {
        // Rates are put straight into the cache, which lets zero and unreadable texts reach the
        // valuation. The handle lives until this method returns, before the event is valued.
        auto cache = fx_->cache().lock();
        ASSERT_TRUE(cache.ok());
        const auto at = *time::parse_rfc3339("2025-01-01T00:00:00Z");
        (**cache)["USD"] = FxRate{c.usd_rate.text, std::string(kUsdProvider), at};
        (**cache)["EUR"] = FxRate{c.eur_rate.text, std::string(kEurProvider), at};
    }

    // Values and times the case through the engine and holds both to the
    // reference; answers what the reference expects.
    std::pair<Expected, Seconds> expect_as_the_rules_say(const Case& c) {
        set_rates(c);
        const Expected want = expected_valuation(c, levels_);
        const ValuationResult got = value_money_event(c.event, *store_, *fx_);
        EXPECT_EQ(got.review_reason, want.reason);
        // A refusal on either side ends the case, as there is no valuation to compare. If only one
        // side refused, the line above has recorded it.
        if (want.reason || got.review_reason) return {want, {}};
        EXPECT_TRUE(got.valuation);
        if (!got.valuation) return {want, {}};
        const EventValuation& v = *got.valuation;
        EXPECT_EQ(v.amount_vnd, want.valuation.amount_vnd);
        EXPECT_EQ(v.method, want.valuation.method);
        EXPECT_EQ(v.original_amount, want.valuation.original_amount);
        EXPECT_EQ(v.original_currency, want.valuation.original_currency);
        EXPECT_EQ(v.fx_rate, want.valuation.fx_rate);
        EXPECT_EQ(v.fx_provider, want.valuation.fx_provider);

        // The amount is passed on as a Big, because it may be far beyond 64 bits and still give a
        // valid number of seconds, zero for example.
        const Seconds due = expected_seconds(c, want.amount_vnd);
        const auto seconds = calculate_event_seconds(got.event, v, c.rule, c.reduction);
        if (due.error) {
            // The streamed part is evaluated only when the check fails, and then a result is there
            // to read. The same holds for the error text in the other branch.
            EXPECT_FALSE(seconds.ok()) << seconds->total_seconds;
            if (!seconds.ok()) {
                EXPECT_EQ(seconds.error().message(), *due.error);
            }
        } else {
            EXPECT_TRUE(seconds.ok()) << seconds.error().full_text();
            if (seconds.ok()) {
                EXPECT_EQ(seconds->total_seconds, due.total);
            }
        }
        return {want, due};
    }

    std::unique_ptr<FxService> fx_;
    std::vector<Level> levels_;
};

TEST_F(ValuationAgainstReference, RandomEventsAreValuedAndTimedAsTheRulesSay) {
    constexpr std::uint32_t kSeed = 20250611;
    constexpr int kCases = 600;
    Writer w(kSeed);
    int valued = 0, timed = 0, edges = 0;
    // This is 2^63, the first amount that a signed 64-bit integer cannot hold.
    const Big past_int64 = Big(std::numeric_limits<std::int64_t>::max()) + 1;
    for (int i = 0; i < kCases; ++i) {
        const Case c = random_case(w, i, levels_);
        SCOPED_TRACE("seed " + std::to_string(kSeed) + " case " + std::to_string(i) + ": " + c.describe());
        const auto [want, due] = expect_as_the_rules_say(c);
        // Stops at the first failing case, so the output shows one trace instead of hundreds that
        // follow from the same fault.
        if (::testing::Test::HasFailure()) return;
        if (want.reason) continue;
        ++valued;
        if (!due.error) ++timed;
        if (want.amount_vnd >= past_int64) ++edges;
    }
    // The mix reaches every road, not only the refusals, and amounts whose
    // units lie past 2^63.
    EXPECT_GT(valued, kCases / 3);
    // These floors guard the test itself: if a change to the generator turned most events into
    // refusals, the loop would still pass while checking little.
    EXPECT_GT(timed, kCases / 4);
    EXPECT_GT(edges, 10);
}

// A plain decimal text and its value, for the fixed cases.
Written plain(std::string text) {
    // Reads unsigned digits with at most one point and no exponent: "0.048" gives the digits
    // "0048" and scale 3, so 48 / 10^3.
    const auto point = text.find('.');
    std::string digits = text;
    int scale = 0;
    if (point != std::string::npos) {
        digits.erase(point, 1);
        scale = static_cast<int>(text.size() - point - 1);
    }
    return {text, Exact{Big::of_digits(digits), scale}};
}

// The expected results are written out by hand. A null provider stands for a valuation without a
// rate, and missing seconds for the out-of-range error.
struct FixedCase {
    const char* name;
    const char* amount;  // USD at `rate`, or VND
    const char* currency;
    const char* rate;
    std::optional<std::pair<const char*, const char*>> snap;  // quantum, tolerance
    const char* per_unit;
    std::int64_t seconds_per_unit;
    const char* amount_vnd;  // what the rules give
    const char* provider;
    std::optional<std::int64_t> seconds;  // none: out of range
};

// Rules that no random case is likely to reach exactly: the whole amount of a
// conversion rounds half away from zero (not to even, not down, not up), once,
// from the exact product; the snap decides from the exact product too, and
// its adjustment is measured against the snapped amount, not the converted
// one; and seconds at the 2^63 boundary.
TEST_F(ValuationAgainstReference, FixedCasesHoldTheRoundingTheSnapAndTheLimits) {
    // Must outlive the table below, which keeps pointers into it.
    const std::string snap_of = std::string(kUsdProvider) + "+vnd-snap:1000:hint";
    const FixedCase cases[] = {
        // 0.5 x 5 = 2.5: half to even, floor and toward zero give 2.
        {"tie_rounds_away_from_zero", "0.5", "USD", "5", {}, "1", 1, "3", kUsdProvider.data(), 3},
        // 2.4: ceiling gives 3.
        {"below_half_rounds_down", "0.48", "USD", "5", {}, "1", 1, "2", kUsdProvider.data(), 2},
        // 2.6: floor and toward zero give 2.
        {"above_half_rounds_up", "0.52", "USD", "5", {}, "1", 1, "3", kUsdProvider.data(), 3},
        // A product of 29 integer digits and a half: 96 bits hold no fraction
        // digit, and rounding it to fit first would go to even.
        {"tie_at_the_edge_of_the_type", "7922816251426433759354395033.5", "USD", "3", {}, "1", 0,
         "23768448754279301278063185101", kUsdProvider.data(), 0},
        // …002.46 has room for one fraction digit only; rounding it to fit
        // first (…002.5) and then away from zero would give …003.
        {"no_rounding_before_the_whole_amount", "2000000000000000000000000002", "USD", "1.23", {}, "1", 0,
         "2460000000000000000000000002", kUsdProvider.data(), 0},
        // 9,500 snaps to 10,000: 500 / 10,000 = 0.05 is within 0.05 (against
        // the converted 9,500 it would be 0.0526, beyond it).
        {"snap_measured_against_the_snapped_amount", "0.38", "USD", "25000", {{"1000", "0.05"}}, "1000", 1,
         "10000", snap_of.c_str(), 10},
        // 10,500 stays: 500 / 10,000 = 0.05 is beyond 0.048 (against the
        // converted 10,500 it would be 0.0476, within it).
        {"snap_refused_against_the_snapped_amount", "0.42", "USD", "25000", {{"1000", "0.048"}}, "1000", 1,
         "10500", kUsdProvider.data(), 10},
        // 26,500.000…0002 and 27,499.999…9999, exactly: a product rounded to
        // the decimal type's digits first lands on the tie at 26,500 (to even:
        // 26,000) or 27,500 (to even: 28,000).
        {"snap_from_the_exact_product_above_a_tie", "50458.79", "USD", "0.5251810437784972647976695438",
         {{"1000", "0.02"}}, "1000", 1, "27000", snap_of.c_str(), 27},
        {"snap_from_the_exact_product_below_a_tie", "7448.69", "USD", "3.6919243517987726700936674771",
         {{"1000", "0.02"}}, "1000", 1, "27000", snap_of.c_str(), 27},
        // 7,140.000…000102 lies a hair beyond 2 % of 7,000; its adjustment
        // rounded to 28 places is exactly 2 %.
        {"snap_tolerance_from_the_exact_product", "1020", "USD", "7.0000000000000000000000000001",
         {{"1000", "0.02"}}, "1000", 1, "7140", kUsdProvider.data(), 7},
        {"largest_seconds", "9223372036854775807", "VND", "1", {}, "1", 1, "9223372036854775807", nullptr,
         std::numeric_limits<std::int64_t>::max()},
        {"one_unit_past_2_63", "9223372036854775808", "VND", "1", {}, "1", 1, "9223372036854775808", nullptr, {}},
        {"units_past_2_63_at_no_seconds", "36893488147419103232", "VND", "1", {}, "0.5", 0, "36893488147419103232",
         nullptr, 0},
    };
    int index = 0;
    for (const FixedCase& f : cases) {
        Case c;
        c.event.source = "wescan";
        c.event.type = MoneyEventType::donation;
        c.event.external_id = "fixed-" + std::to_string(index++);
        c.event.quantity = 1;
        c.event.original_money = OriginalMoney{f.amount, f.currency};
        c.amount = plain(f.amount);
        if (f.snap) {
            c.quantum = plain(f.snap->first);
            c.tolerance = plain(f.snap->second);
            // The last field has to be the same word the reference appends to the provider after a
            // snap.
            c.event.vnd_snap_hint = VndSnapHint{f.snap->first, f.snap->second, "hint"};
        }
        // Both rates are filled for each case because set_rates reads them both, even when the
        // amount is in VND and needs none.
        c.usd_rate = plain(f.rate);
        c.eur_rate = plain("28000");
        c.per_unit = plain(f.per_unit);
        c.rule.vnd_per_unit = f.per_unit;
        c.rule.seconds_per_unit = f.seconds_per_unit;
        c.reduction = default_reduction_rule();
        // With the reduction off, the seconds in the table are plain additions.
        c.reduction.enabled = false;
        SCOPED_TRACE(std::string(f.name) + ": " + c.describe());
        // The reference says what the rules say, and the engine agrees.
        const auto [want, due] = expect_as_the_rules_say(c);
        ASSERT_FALSE(want.reason) << *want.reason;
        // Here the reference is held to the table, so a mistake it shared with the engine would
        // still show.
        EXPECT_EQ(want.valuation.amount_vnd, f.amount_vnd);
        // A null pointer must become an empty optional first; building a string from it is not
        // allowed.
        EXPECT_EQ(want.valuation.fx_provider, f.provider ? std::optional<std::string>(f.provider) : std::nullopt);
        EXPECT_EQ(due.error ? std::nullopt : std::optional<std::int64_t>(due.total), f.seconds);
    }
}

}  // namespace
}  // namespace korvanel::runtime::valuation_reference
