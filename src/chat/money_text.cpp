#include "chat/money_text.h"

#include <algorithm>
#include <array>
#include <span>

#include "core/decimal.h"
#include "core/text.h"

namespace korvanel::chat {

namespace {

// The currencies whose amounts are not written with two fraction digits.
// The paid-text readers allow `places` fraction digits (2 for a currency not
// listed); Streamlabs writes the `whole_on_streamlabs` ones without any.
struct CurrencyDigits {
    std::string_view code;
    int places;
    bool whole_on_streamlabs;
};
constexpr std::array<CurrencyDigits, 12> kCurrencyDigits{{
    {"VND", 0, true},  {"JPY", 0, true},  {"KRW", 0, true},  {"CLP", 0, true},
    {"ISK", 0, true},  {"PYG", 0, false}, {"IDR", 2, true},  {"BHD", 3, false},
    {"KWD", 3, false}, {"OMR", 3, false}, {"JOD", 3, false}, {"TND", 3, false},
}};

const CurrencyDigits* digits_of_currency(std::string_view code) {
    const auto it = std::find_if(kCurrencyDigits.begin(), kCurrencyDigits.end(),
                                 [&](const CurrencyDigits& c) { return c.code == code; });
    return it == kCurrencyDigits.end() ? nullptr : &*it;
}

// Which sources read a symbol as its currency when it stands alone.
enum class Reading : unsigned char {
    every_source,
    // The web page only; no OneComme comment is read by it.
    web_page,
    // The web page reads it as its code; OneComme only as the sign of the
    // currency its comment names, one of `sign_of`.
    web_page_or_sign,
};

constexpr std::string_view kDollarCurrencies[] = {"USD", "CAD", "AUD", "NZD", "HKD", "SGD", "TWD", "MXN", "ARS", "CLP"};
constexpr std::string_view kYenCurrencies[] = {"JPY", "CNY"};

struct MoneySymbol {
    std::string_view token;  // as it reads after Unicode upper-casing
    std::string_view code;
    Reading reading = Reading::every_source;
    std::span<const std::string_view> sign_of{};
};
constexpr std::array<MoneySymbol, 35> kSymbols{{
    {"$", "USD", Reading::web_page_or_sign, kDollarCurrencies},
    {"US$", "USD"},
    {"$US", "USD"},
    {"¥", "JPY", Reading::web_page_or_sign, kYenCurrencies},
    {"￥", "JPY", Reading::web_page_or_sign, kYenCurrencies},
    {"JP¥", "JPY"},
    {"CN¥", "CNY"},
    {"C$", "CAD"},
    {"CA$", "CAD"},
    {"$CA", "CAD"},
    {"A$", "AUD"},
    {"AU$", "AUD"},
    {"$AU", "AUD"},
    {"NZ$", "NZD"},
    {"HK$", "HKD"},
    {"S$", "SGD"},
    {"SG$", "SGD"},
    {"NT$", "TWD"},
    {"MX$", "MXN"},
    {"CL$", "CLP"},
    {"AR$", "ARS"},
    {"R$", "BRL"},
    {"£", "GBP"},
    {"€", "EUR"},
    {"₩", "KRW"},
    {"￦", "KRW", Reading::web_page},
    {"₹", "INR"},
    {"฿", "THB"},
    {"₱", "PHP"},
    {"₪", "ILS", Reading::web_page},
    {"RM", "MYR"},
    {"RP", "IDR"},
    {"₫", "VND"},
    {"Đ", "VND"},
    {"VNĐ", "VND"},
}};

std::string comparable(std::string_view token) { return text::to_upper_full(text::trim_unicode(token)); }

const MoneySymbol* symbol_named(std::string_view upper) {
    const auto it = std::find_if(kSymbols.begin(), kSymbols.end(), [&](const MoneySymbol& s) { return s.token == upper; });
    return it == kSymbols.end() ? nullptr : &*it;
}

// The two no-break spaces are multi-byte; each stands for one grouping
// character, so the amount is rewritten with one ASCII stand-in per kind
// ('N' for U+00A0, 'M' for U+202F) before the separators are looked at.
std::optional<std::string> to_amount_chars(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (text::is_ascii_digit(c) || c == ' ' || c == ',' || c == '.') {
            out += c;
            ++i;
        } else if (text.substr(i, 2) == "\xC2\xA0") {
            out += 'N';
            i += 2;
        } else if (text.substr(i, 3) == "\xE2\x80\xAF") {
            out += 'M';
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Integer digits of a possibly grouped integer part ("1.234.567"): one
// grouping character throughout, a first group of 1..3 digits and then groups
// of exactly 3. `decimal_mark` is the fraction's mark, which may not double
// as the grouping mark.
std::optional<std::string> ungroup(std::string_view part, std::optional<char> decimal_mark) {
    if (part.empty()) return std::nullopt;
    const auto first_mark = std::find_if(part.begin(), part.end(), [](char c) { return !text::is_ascii_digit(c); });
    if (first_mark == part.end()) return std::string(part);
    const char g = *first_mark;
    if (decimal_mark && g == *decimal_mark) return std::nullopt;
    std::string digits;
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const auto end = part.find(g, start);
        const std::string_view group = part.substr(start, end == std::string_view::npos ? part.npos : end - start);
        if (!text::all_ascii_digits(group)) return std::nullopt;  // a second kind of mark
        if (first ? (group.empty() || group.size() > 3) : group.size() != 3) return std::nullopt;
        digits += group;
        first = false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return digits;
}

std::string strip_leading_zeros(std::string digits) {
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    return digits.empty() ? "0" : digits;
}

std::string digits_only(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (text::is_ascii_digit(c)) out += c;
    }
    return out;
}

}  // namespace

int decimal_places(std::string_view currency_code) {
    const CurrencyDigits* digits = digits_of_currency(currency_code);
    return digits == nullptr ? 2 : digits->places;
}

std::optional<std::string> currency_code_of(std::string_view token, MoneyTextSource source) {
    const std::string upper = comparable(token);
    if (const MoneySymbol* symbol = symbol_named(upper)) {
        if (source == MoneyTextSource::youtube_web || symbol->reading == Reading::every_source)
            return std::string(symbol->code);
        return std::nullopt;
    }
    if (upper.size() == 3 && std::all_of(upper.begin(), upper.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return upper;
    return std::nullopt;
}

bool is_sign_of(std::string_view token, std::string_view currency_code) {
    const MoneySymbol* symbol = symbol_named(comparable(token));
    return symbol != nullptr && symbol->reading == Reading::web_page_or_sign &&
           std::find(symbol->sign_of.begin(), symbol->sign_of.end(), currency_code) != symbol->sign_of.end();
}

std::optional<PaidTextParts> split_paid_text(std::string_view text) {
    const auto first = text.find_first_of("0123456789");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = text.find_last_of("0123456789");
    std::string prefix = text::trim_unicode(text.substr(0, first));
    std::string suffix = text::trim_unicode(text.substr(last + 1));
    if (!prefix.empty() && !suffix.empty()) return std::nullopt;
    std::string marker = prefix.empty() ? std::move(suffix) : std::move(prefix);
    return PaidTextParts{std::string(text.substr(first, last - first + 1)), std::move(marker)};
}

std::optional<std::string> parse_paid_amount(std::string_view amount_text, std::string_view currency_code) {
    const auto chars = to_amount_chars(text::trim_unicode(amount_text));
    if (!chars || chars->empty()) return std::nullopt;
    const std::string& t = *chars;
    const int places = decimal_places(currency_code);

    const auto mark_at = t.find_last_of(",.");
    std::string_view integer_part = t;
    std::string_view fraction;
    std::optional<char> mark;
    if (mark_at != std::string::npos) {
        const std::string_view tail = std::string_view(t).substr(mark_at + 1);
        const bool both = t.find('.') != std::string::npos && t.find(',') != std::string::npos;
        const bool is_mark = !tail.empty() && text::all_ascii_digits(tail) &&
                             (tail.size() < 3 || (places == 3 && tail.size() == 3) || both);
        if (is_mark) {
            // More fraction digits than the currency has are only accepted
            // when they are zeros ("1,000.000" in USD): anything else is not
            // an amount this currency can show.
            if (static_cast<int>(tail.size()) > places &&
                !std::all_of(tail.begin(), tail.end(), [](char c) { return c == '0'; }))
                return std::nullopt;
            integer_part = std::string_view(t).substr(0, mark_at);
            fraction = tail;
            mark = t[mark_at];
        }
    }
    const auto digits = ungroup(integer_part, mark);
    if (!digits) return std::nullopt;
    std::string plain = *digits;
    if (mark) plain += "." + std::string(fraction);
    return normalize_positive_amount(plain);
}

std::optional<std::string> parse_formatted_amount(std::string_view formatted, std::string_view currency_code) {
    std::string kept;
    for (char c : formatted) {
        if (text::is_ascii_digit(c) || c == ',' || c == '.' || c == '-') kept.push_back(c);
    }
    if (kept.empty() || kept.front() == '-') return std::nullopt;
    const auto digits_in = [](std::string_view s) {
        std::string d;
        for (char c : s) {
            if (text::is_ascii_digit(c)) d.push_back(c);
        }
        return d;
    };
    const CurrencyDigits* digits = digits_of_currency(currency_code);
    const bool whole = digits != nullptr && digits->whole_on_streamlabs;
    std::string number;
    const auto mark = kept.find_last_of(".,");
    if (!whole && mark != std::string::npos && kept.size() - mark - 1 <= 2) {
        const std::string integer = digits_in(std::string_view(kept).substr(0, mark));
        const std::string fraction = digits_in(std::string_view(kept).substr(mark + 1));
        number = (integer.empty() ? "0" : integer) + (fraction.empty() ? "" : "." + fraction);
    } else {
        number = digits_in(kept);
    }
    if (number.empty()) return std::nullopt;
    return normalize_positive_amount(number);
}

std::optional<std::string> parse_zypage_amount(std::string_view amount, std::string_view currency_code) {
    std::string kept;
    for (char c : text::trim_unicode(amount)) {
        if (text::is_ascii_digit(c) || c == ',' || c == '-' || c == '.') kept += c;
    }
    if (kept.empty() || kept.front() == '-') return std::nullopt;
    const std::string code = text::to_upper_full(currency_code);
    const auto last = kept.find_last_of(",.");
    const std::size_t tail = last == std::string::npos ? 0 : kept.size() - last - 1;

    if (code == "VND" || code == "IDR") {
        // Whole-unit currencies are shown grouped ("50.000"), but a trailing
        // fraction of one or two digits ("50000.00") is a fraction: taking
        // its digits as more digits would multiply the amount by 100.
        if (last != std::string::npos && (tail == 1 || tail == 2) &&
            std::all_of(kept.begin() + static_cast<std::ptrdiff_t>(last) + 1, kept.end(), text::is_ascii_digit)) {
            const std::string whole = strip_leading_zeros(digits_only(std::string_view(kept).substr(0, last)));
            std::string fraction = kept.substr(last + 1);
            fraction.erase(fraction.find_last_not_of('0') + 1);
            return fraction.empty() ? whole : whole + "." + fraction;
        }
        return strip_leading_zeros(digits_only(kept));
    }

    std::string out;
    if (last == std::string::npos) {
        out = kept;
    } else if (tail >= 3) {
        for (char c : kept) {
            if (c != ',' && c != '.') out += c;
        }
    } else {
        for (char c : std::string_view(kept).substr(0, last)) {
            if (c != ',' && c != '.') out += c;
        }
        out += "." + kept.substr(last + 1);
    }
    if (out.empty() || std::count(out.begin(), out.end(), '.') > 1 ||
        !std::all_of(out.begin(), out.end(), [](char c) { return text::is_ascii_digit(c) || c == '.'; }))
        return std::nullopt;
    return out;
}

std::optional<std::string> normalize_positive_amount(std::string_view text) {
    auto value = Decimal::parse(text);
    if (value.ok()) {
        if (value->is_zero() || value->is_negative()) return std::nullopt;
        return value->to_string();
    }
    // Digits beyond what an amount can hold are still a donation: the text
    // goes on as written (without its leading and trailing zeros) so that the
    // engine refuses it in its own words, or keeps it for review, rather than
    // the event vanishing here.
    const bool plain = !text.empty() && std::count(text.begin(), text.end(), '.') <= 1 &&
                       std::all_of(text.begin(), text.end(), [](char c) { return text::is_ascii_digit(c) || c == '.'; });
    if (value.error().code() != "decimal_overflow" || !plain) return std::nullopt;
    std::string out(text);
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    return strip_leading_zeros(std::move(out));
}

}  // namespace korvanel::chat
