#include "connectors/youtube_web/money.h"

#include <algorithm>
#include <array>

#include "connectors/paid_text.h"
#include "connectors/youtube_web/text.h"
#include "core/text.h"

namespace korvanel::connectors::youtube_web::money {

namespace {

struct MoneySymbol {
    std::string_view symbol;  // after Unicode upper-casing
    std::string_view code;
};
constexpr std::array<MoneySymbol, 35> kMoneySymbols{{
    {"$", "USD"},    {"US$", "USD"},  {"$US", "USD"},  {"¥", "JPY"},   {"￥", "JPY"},  {"JP¥", "JPY"},
    {"CN¥", "CNY"},  {"C$", "CAD"},   {"CA$", "CAD"},  {"$CA", "CAD"},  {"A$", "AUD"},  {"AU$", "AUD"},
    {"$AU", "AUD"},  {"NZ$", "NZD"},  {"HK$", "HKD"},  {"S$", "SGD"},   {"SG$", "SGD"}, {"NT$", "TWD"},
    {"MX$", "MXN"},  {"CL$", "CLP"},  {"AR$", "ARS"},  {"R$", "BRL"},   {"£", "GBP"},   {"€", "EUR"},
    {"₩", "KRW"},    {"￦", "KRW"},   {"₹", "INR"},    {"฿", "THB"},    {"₱", "PHP"},   {"₪", "ILS"},
    {"RM", "MYR"},   {"RP", "IDR"},   {"₫", "VND"},    {"Đ", "VND"},    {"VNĐ", "VND"},
}};


// Digits, blanks, "," and "." with each no-break space (U+00A0, U+202F)
// rewritten to one ASCII stand-in, so separators can be looked at byte by
// byte; nothing when another character is there.
std::optional<std::string> number_chars(std::string_view text) {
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

std::optional<std::string> integer_digits(std::string_view part, std::optional<char> decimal_point) {
    if (part.empty()) return std::nullopt;
    const auto first = std::find_if(part.begin(), part.end(), [](char c) { return !text::is_ascii_digit(c); });
    if (first == part.end()) return std::string(part);
    const char separator = *first;
    if (decimal_point && separator == *decimal_point) return std::nullopt;
    std::string digits;
    std::size_t start = 0;
    for (bool first_group = true;; first_group = false) {
        const auto end = part.find(separator, start);
        const std::string_view group = part.substr(start, end == std::string_view::npos ? part.npos : end - start);
        if (!text::all_ascii_digits(group)) return std::nullopt;
        if (first_group ? (group.empty() || group.size() > 3) : group.size() != 3) return std::nullopt;
        digits += group;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return digits;
}

}  // namespace

std::optional<std::string> currency_from_symbol(std::string_view text) {
    const std::string upper = text::to_upper_full(text::trim_unicode(text));
    if (upper.empty() || upper.size() > 4) return std::nullopt;
    for (const auto& s : kMoneySymbols) {
        if (s.symbol == upper) return std::string(s.code);
    }
    if (upper.size() == 3 && std::all_of(upper.begin(), upper.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return upper;
    return std::nullopt;
}

std::optional<Amount> parse_amount(const Json& renderer) {
    const auto shown = message_text(member(&renderer, "purchaseAmountText"));
    if (!shown || shown->size() > 128) return std::nullopt;
    const std::string& t = *shown;
    const auto first = t.find_first_of("0123456789");
    if (first == std::string::npos) return std::nullopt;
    const auto last = t.find_last_of("0123456789");
    const std::string prefix = text::trim_unicode(std::string_view(t).substr(0, first));
    const std::string suffix = text::trim_unicode(std::string_view(t).substr(last + 1));
    if (!prefix.empty() && !suffix.empty()) return std::nullopt;
    const std::string& symbol = prefix.empty() ? suffix : prefix;
    if (symbol.empty()) return std::nullopt;
    auto currency = currency_from_symbol(symbol);
    if (!currency) return std::nullopt;

    const auto chars = number_chars(std::string_view(t).substr(first, last - first + 1));
    if (!chars) return std::nullopt;
    const std::string& n = *chars;
    const int places = onecomme_money::decimal_places(*currency);
    std::string_view integer_part = n;
    std::string_view fraction;
    std::optional<char> point;
    if (const auto at = n.find_last_of(",."); at != std::string::npos) {
        const std::string_view tail = std::string_view(n).substr(at + 1);
        const bool both = n.find('.') != std::string::npos && n.find(',') != std::string::npos;
        if (!tail.empty() && text::all_ascii_digits(tail) &&
            (both || tail.size() <= 2 || (tail.size() == 3 && places == 3))) {
            // More fraction digits than the currency shows are only zeros
            // ("₫10.00"); anything else is not a price of that currency.
            if (static_cast<int>(tail.size()) > places &&
                !std::all_of(tail.begin(), tail.end(), [](char c) { return c == '0'; }))
                return std::nullopt;
            integer_part = std::string_view(n).substr(0, at);
            fraction = tail;
            point = n[at];
        }
    }
    const auto digits = integer_digits(integer_part, point);
    if (!digits) return std::nullopt;
    std::string plain = *digits;
    if (point) plain += "." + std::string(fraction);
    auto amount = onecomme_money::normalize_positive_amount(plain);
    if (!amount) return std::nullopt;

    if (const Json* code = member(&renderer, "currency")) {
        if (!code->is_string() || code->get_ref<const std::string&>().size() != 3) return std::nullopt;
        if (currency_from_symbol(code->get_ref<const std::string&>()) != currency) return std::nullopt;
    }
    if (const Json* micros = member(&renderer, "amountMicros")) {
        if (!micros->is_string()) return std::nullopt;
        const auto& m = micros->get_ref<const std::string&>();
        if (m.empty() || !text::all_ascii_digits(m)) return std::nullopt;
        // Millionths by moving the point six places: exact, whatever the length.
        std::string padded = std::string(m.size() < 7 ? 7 - m.size() : 0, '0') + m;
        padded.insert(padded.size() - 6, ".");
        const auto from_micros = onecomme_money::normalize_positive_amount(padded);
        if (!from_micros || *from_micros != *amount) return std::nullopt;
    }
    return Amount{std::move(*amount), std::move(*currency)};
}

}  // namespace korvanel::connectors::youtube_web::money
