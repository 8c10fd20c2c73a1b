// The valuation and the seconds of random events, compared with a small
// reference written from the rules themselves: exact fractions in 128-bit
// integers instead of the engine's decimal type, and the number each text was
// written for instead of reading the text back. A reader that takes fewer
// spellings than the others, a check run in another order or a rounding that
// drifts fails here with the seed and the case.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <sstream>

#include "engine_fixture.h"
#include "engine_records/event_seconds.h"
#include "runtime/fx.h"
#include "runtime/valuation.h"
#include "store/store.h"

namespace korvanel::runtime::valuation_reference {
namespace {

using i128 = __int128;

// num / 10^scale, scale >= 0.
struct Exact {
    i128 num = 0;
    int scale = 0;
};

i128 pow10(int n) {
    i128 p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

std::string digits_of(i128 v) {
    if (v == 0) return "0";
    std::string out;
    for (; v > 0; v /= 10) out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    return out;
}

// Plain digits, no trailing fraction zeros, no exponent.
std::string normal_text(Exact x) {
    const bool negative = x.num < 0;
    i128 m = negative ? -x.num : x.num;
    int s = x.scale;
    while (s > 0 && m % 10 == 0) {
        m /= 10;
        --s;
    }
    std::string d = digits_of(m);
    if (s > 0) {
        if (static_cast<int>(d.size()) <= s) d.insert(0, static_cast<std::size_t>(s) - d.size() + 1, '0');
        d.insert(d.size() - static_cast<std::size_t>(s), ".");
    }
    return (negative && m != 0 ? "-" : "") + d;
}

i128 round_half_away(i128 num, i128 den) {
    const bool negative = num < 0;
    const i128 a = negative ? -num : num;
    i128 q = a / den;
    if (2 * (a % den) >= den) ++q;
    return negative ? -q : q;
}

i128 round_half_even(i128 num, i128 den) {  // num >= 0
    i128 q = num / den;
    const i128 twice = 2 * (num % den);
    if (twice > den || (twice == den && q % 2 == 1)) ++q;
    return q;
}

// A decimal text and the number it was written for; none when it is no number.
struct Written {
    std::string text;
    std::optional<Exact> value;
};

class Writer {
public:
    explicit Writer(std::uint32_t seed) : rng_(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }
    template <class T>
    const T& one_of(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
    }

    // m / 10^s in one of the spellings a platform, a setting or a streamer
    // uses: plain with or without trailing zeros, or scientific notation
    // with the point anywhere in the mantissa.
    Written number(i128 m, int s, bool negative = false) {
        const Exact value{negative ? -m : m, s};
        const std::string sign = negative ? "-" : (chance(10) ? "+" : "");
        if (chance(55)) {
            const int extra = pick(3);
            std::string d = digits_of(m) + std::string(static_cast<std::size_t>(extra), '0');
            const int scale = s + extra;
            if (scale > 0) {
                if (static_cast<int>(d.size()) <= scale) d.insert(0, static_cast<std::size_t>(scale) - d.size() + 1, '0');
                d.insert(d.size() - static_cast<std::size_t>(scale), ".");
            }
            return {sign + d, value};
        }
        int zeros = 0;
        for (i128 v = m; v != 0 && v % 10 == 0; v /= 10) ++zeros;
        const int dropped = pick(zeros + 1);
        std::string d = digits_of(m / pow10(dropped));
        const int point = pick(static_cast<int>(d.size()) + 1);  // fraction digits of the mantissa
        if (point == static_cast<int>(d.size())) {
            d = "0." + d;
        } else if (point > 0) {
            d.insert(d.size() - static_cast<std::size_t>(point), ".");
        }
        const int exponent = point - s + dropped;
        const std::string exp = exponent < 0 ? "-" + std::to_string(-exponent)
                                             : (chance(30) ? "+" : "") + std::to_string(exponent);
        return {sign + d + (chance(50) ? "e" : "E") + exp, value};
    }
    Written positive(i128 below, int max_scale) {
        return number(1 + static_cast<i128>(std::uniform_int_distribution<long long>(0, static_cast<long long>(below) - 2)(rng_)),
                      pick(max_scale + 1));
    }
    Written not_a_number() {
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

constexpr std::string_view kUsdProvider = "open.er-api.com";
constexpr std::string_view kEurProvider = "configured";

std::string ascii_key(std::string_view name) {
    std::string out;
    bool blank = false;
    for (char c : name) {
        if (c == ' ') {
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
    c.event.quantity = w.chance(4) ? w.one_of(std::vector<std::int64_t>{0, 10001}) : (money ? 1 : 1 + w.pick(5));
    if (money ? !w.chance(3) : w.chance(20)) {
        const int roll = w.pick(100);
        c.amount = roll < 78   ? w.positive(100'000'000, 3)
                   : roll < 85 ? w.number(0, w.pick(3))
                   : roll < 91 ? w.number(1 + w.pick(5000), w.pick(2), true)
                               : w.not_a_number();
        static const std::vector<std::string> codes = {"VND", " vnd ", "USD", "usd", "EUR", "eur ", "VND",
                                                       "USD", "GBP", "ABCD", "U5D", "V N"};
        c.event.original_money = OriginalMoney{c.amount->text, w.one_of(codes)};
    }
    c.event.allow_zero_amount = w.chance(30);
    if (money && w.chance(35)) {
        c.quantum = w.chance(8) ? w.not_a_number()
                                : w.one_of(std::vector<Written>{w.number(1000, 0), w.number(500, 0), w.number(10005, 1),
                                                                w.number(0, 0), w.number(1000, 0, true)});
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
                if (w.chance(30)) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : (ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
            }
            c.event.membership_level = (w.chance(30) ? "  " : "") + name + (w.chance(30) ? " " : "");
        } else if (roll < 88) {
            c.event.membership_level = " Silver ";
        } else if (roll < 94) {
            c.event.membership_level = "   ";
        }
    }
    auto rate = [&w]() {
        const int roll = w.pick(100);
        return roll < 85 ? w.positive(1'000'000, 2) : roll < 92 ? w.number(0, 0) : w.not_a_number();
    };
    c.usd_rate = rate();
    c.eur_rate = rate();

    c.per_unit = w.chance(6) ? (w.chance(50) ? w.not_a_number() : w.number(w.pick(2), 0, w.chance(50)))
                             : w.one_of(std::vector<Written>{w.number(10000, 0), w.number(25005, 1), w.number(5, 1),
                                                             w.number(1, 0), w.number(20000, 0)});
    c.rule.vnd_per_unit = c.per_unit.text;
    c.rule.seconds_per_unit = w.chance(3) ? -1 : w.one_of(std::vector<std::int64_t>{0, 1, 30, 60, 120});
    const std::string type(to_string(kind.type));
    for (const std::string& key : {c.event.source + ":" + type, type, c.event.source, std::string("default"), std::string("other")}) {
        if (!w.chance(25)) continue;
        Written factor = w.chance(6)   ? w.not_a_number()
                         : w.chance(5) ? w.number(1, 0, true)
                                       : w.one_of(std::vector<Written>{w.number(2, 0), w.number(15, 1), w.number(0, 0),
                                                                       w.number(3, 0), w.number(125, 2)});
        c.rule.multipliers[key] = factor.text;
        c.multipliers.emplace(key, std::move(factor));
    }
    for (int i = w.pick(4); i > 0; --i) {
        Written threshold = w.chance(5) ? w.not_a_number() : w.number(static_cast<i128>(w.pick(20)) * 25'000, w.pick(2));
        const std::int64_t seconds = w.pick(601);
        c.rule.bonuses.push_back(ThresholdBonus{threshold.text, seconds});
        c.bonuses.emplace_back(std::move(threshold), seconds);
    }

    c.reduction = default_reduction_rule();
    const int roll = w.pick(100);
    if (roll < 15) {
        c.reduction.enabled = false;
    } else if (roll < 30) {
        c.reduction.same_as_timer_rule = false;
        c.reduction_per_unit = w.one_of(std::vector<Written>{w.number(5000, 0), w.number(5, 3)});
        c.reduction.vnd_per_unit = c.reduction_per_unit->text;
        c.reduction.seconds_per_unit = 30;
    }
    const int message = w.pick(100);
    if (message < 35) {
        c.event.message = w.chance(50) ? "pls [gi\xE1\xBA\xA3m] now" : "[GI\xE1\xBA\xA2M]";
        c.tagged = true;
    } else if (message < 70) {
        c.event.message = "thanks";
    }
    return c;
}

// What the valuation gives, worked out from the rules.
struct Expected {
    std::optional<std::string> reason;
    EventValuation valuation;
    i128 amount_vnd = 0;
};

Expected review(std::string reason) { return Expected{std::move(reason), {}, 0}; }

bool positive(const std::optional<Exact>& x) { return x && x->num > 0; }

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
    if (amount.num == 0) {
        if (!e.allow_zero_amount) return review("amount_invalid");
        out.valuation.amount_vnd = "0";
        out.valuation.method = "exact";
        out.valuation.original_amount = "0";
        return out;
    }
    out.valuation.original_amount = normal_text(amount);
    if (code == "VND") {
        out.amount_vnd = round_half_away(amount.num, pow10(amount.scale));
        out.valuation.amount_vnd = digits_of(out.amount_vnd);
        out.valuation.method = "exact";
        return out;
    }
    if (code != "USD" && code != "EUR") return review("fx_unavailable:rate_missing:" + code);
    const Written& rate = code == "USD" ? c.usd_rate : c.eur_rate;
    if (!positive(rate.value)) return review("fx_rate_invalid");
    Exact converted{amount.num * rate.value->num, amount.scale + rate.value->scale};
    std::string provider(code == "USD" ? kUsdProvider : kEurProvider);
    if (e.vnd_snap_hint && c.quantum->value && c.tolerance->value) {
        const Exact q = *c.quantum->value;
        const Exact t = *c.tolerance->value;
        const bool quantum_ok = q.num > 0 && q.num % pow10(q.scale) == 0;
        const bool tolerance_ok = t.num >= 0 && t.num * 10 <= pow10(t.scale);
        if (quantum_ok && tolerance_ok) {
            // converted / q = converted.num * 10^q.scale / (10^converted.scale * q.num)
            const i128 units = round_half_even(converted.num * pow10(q.scale), pow10(converted.scale) * q.num);
            const int k = std::max(q.scale, converted.scale);
            const i128 snapped = units * q.num * pow10(k - q.scale);
            const i128 exact = converted.num * pow10(k - converted.scale);
            const i128 gap = snapped > exact ? snapped - exact : exact - snapped;
            if (snapped > 0 && gap * pow10(t.scale) <= t.num * snapped) {
                converted = Exact{snapped, k};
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

Seconds seconds_under(const Case& c, i128 amount, const Written& per_unit, std::int64_t seconds_per_unit,
                      bool with_extras) {
    constexpr i128 kMax = std::numeric_limits<std::int64_t>::max();
    if (!per_unit.value) return {"invalid vndPerUnit"};
    if (per_unit.value->num <= 0) return {"vndPerUnit must be positive"};
    if (seconds_per_unit < 0) return {"secondsPerUnit must be non-negative"};
    Exact factor{1, 0};
    if (with_extras) {
        const std::string type(to_string(c.event.type));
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
    const i128 units = amount * factor.num * pow10(per_unit.value->scale) / (pow10(factor.scale) * per_unit.value->num);
    const i128 base = units * seconds_per_unit;
    if (base > kMax) return {"calculated seconds out of range"};
    i128 bonus = 0;
    if (with_extras) {
        for (const auto& [threshold, seconds] : c.bonuses) {
            if (!threshold.value) return {"invalid threshold"};
            if (amount * pow10(threshold.value->scale) >= threshold.value->num) bonus += seconds;
        }
    }
    const i128 total = base + bonus;
    if (total > kMax || total < 0) return {"calculated seconds out of range"};
    return {std::nullopt, static_cast<std::int64_t>(total)};
}

Seconds expected_seconds(const Case& c, i128 amount) {
    const bool reduces = c.reduction.enabled && is_money_kind(c.event.type) && c.tagged;
    if (!reduces) return seconds_under(c, amount, c.per_unit, c.rule.seconds_per_unit, true);
    Seconds s = c.reduction.same_as_timer_rule
                    ? seconds_under(c, amount, c.per_unit, c.rule.seconds_per_unit, true)
                    : seconds_under(c, amount, *c.reduction_per_unit, c.reduction.seconds_per_unit, false);
    s.total = -s.total;
    return s;
}

class ValuationAgainstReference : public testing::EngineStoreTest {
protected:
    void SetUp() override {
        EngineStoreTest::SetUp();
        fx_ = std::make_unique<FxService>(store_, std::map<std::string, std::string>{}, 6);
        set_web_chat_reader({});  // no gift is a web gift purchase here
        levels_ = {{"Gold  Tier", {"49000", Exact{49000, 0}}}, {"Short", {"4.9E4", Exact{49000, 0}}},
                   {"Half", {"12500.5", Exact{125005, 1}}}, {"Tiny", {"1e3", Exact{1000, 0}}},
                   {"Free", {"0", Exact{0, 0}}},          {"Owed", {"-5", Exact{-5, 0}}},
                   {"Broken", {"abc", std::nullopt}}};
        for (const Level& level : levels_) {
            ASSERT_TRUE(store_->with_connection([&](store::Db& db) -> Status {
                KV_TRY(auto st, db.prepare("INSERT INTO membership_valuations(id,platform,level_name,level_key,"
                                           "amount_vnd,created_at,updated_at) VALUES(?,'youtube',?,?,?,'t','t')"));
                return st.bind_text(1, store::new_id())
                    .bind_text(2, level.name)
                    .bind_text(3, store::membership_level_key(level.name))
                    .bind_text(4, level.price.text)
                    .run();
            }).ok());
        }
    }

    void set_rates(const Case& c) {
        auto cache = fx_->cache().lock();
        ASSERT_TRUE(cache.ok());
        const auto at = *time::parse_rfc3339("2025-01-01T00:00:00Z");
        (**cache)["USD"] = FxRate{c.usd_rate.text, std::string(kUsdProvider), at};
        (**cache)["EUR"] = FxRate{c.eur_rate.text, std::string(kEurProvider), at};
    }

    std::unique_ptr<FxService> fx_;
    std::vector<Level> levels_;
};

TEST_F(ValuationAgainstReference, RandomEventsAreValuedAndTimedAsTheRulesSay) {
    constexpr std::uint32_t kSeed = 20250611;
    constexpr int kCases = 400;
    Writer w(kSeed);
    int valued = 0, timed = 0;
    for (int i = 0; i < kCases; ++i) {
        const Case c = random_case(w, i, levels_);
        SCOPED_TRACE("seed " + std::to_string(kSeed) + " case " + std::to_string(i) + ": " + c.describe());
        set_rates(c);
        const Expected want = expected_valuation(c, levels_);
        const ValuationResult got = value_money_event(c.event, *store_, *fx_);
        ASSERT_EQ(got.review_reason, want.reason);
        if (want.reason) continue;
        ASSERT_TRUE(got.valuation);
        ++valued;
        const EventValuation& v = *got.valuation;
        EXPECT_EQ(v.amount_vnd, want.valuation.amount_vnd);
        EXPECT_EQ(v.method, want.valuation.method);
        EXPECT_EQ(v.original_amount, want.valuation.original_amount);
        EXPECT_EQ(v.original_currency, want.valuation.original_currency);
        EXPECT_EQ(v.fx_rate, want.valuation.fx_rate);
        EXPECT_EQ(v.fx_provider, want.valuation.fx_provider);

        const Seconds due = expected_seconds(c, want.amount_vnd);
        const auto seconds = calculate_event_seconds(got.event, v, c.rule, c.reduction);
        if (due.error) {
            ASSERT_FALSE(seconds.ok()) << seconds->total_seconds;
            EXPECT_EQ(seconds.error().message(), *due.error);
        } else {
            ASSERT_TRUE(seconds.ok()) << seconds.error().full_text();
            EXPECT_EQ(seconds->total_seconds, due.total);
            ++timed;
        }
    }
    // The mix reaches every road, not only the refusals.
    EXPECT_GT(valued, kCases / 3);
    EXPECT_GT(timed, kCases / 4);
}

}  // namespace
}  // namespace korvanel::runtime::valuation_reference
