#include "connectors/paid_text.h"

#include <algorithm>
#include <array>

#include "chat/image_url.h"
#include "core/decimal.h"
#include "core/text.h"

namespace korvanel::connectors::onecomme_money {

namespace {

struct Places {
    std::string_view code;
    int places;
};
constexpr std::array<Places, 11> kPlaces{{
    {"VND", 0}, {"JPY", 0}, {"KRW", 0}, {"CLP", 0}, {"ISK", 0}, {"PYG", 0},
    {"BHD", 3}, {"KWD", 3}, {"OMR", 3}, {"JOD", 3}, {"TND", 3},
}};

struct Symbol {
    std::string_view token;  // as it reads after upper-casing
    std::string_view code;
};
constexpr std::array<Symbol, 30> kSymbols{{
    {"₫", "VND"},   {"Đ", "VND"},   {"VNĐ", "VND"}, {"US$", "USD"}, {"$US", "USD"},
    {"CA$", "CAD"}, {"$CA", "CAD"}, {"C$", "CAD"},  {"AU$", "AUD"}, {"$AU", "AUD"},
    {"A$", "AUD"},  {"NZ$", "NZD"}, {"HK$", "HKD"}, {"NT$", "TWD"}, {"SG$", "SGD"},
    {"S$", "SGD"},  {"MX$", "MXN"}, {"CL$", "CLP"}, {"AR$", "ARS"}, {"JP¥", "JPY"},
    {"CN¥", "CNY"}, {"€", "EUR"},   {"£", "GBP"},   {"₩", "KRW"},   {"₹", "INR"},
    {"฿", "THB"},   {"₱", "PHP"},   {"R$", "BRL"},  {"RM", "MYR"},  {"RP", "IDR"},
}};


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

}  // namespace

int decimal_places(std::string_view currency_code) {
    if (currency_code.size() != 3) return 2;
    for (const auto& p : kPlaces) {
        if (p.code == currency_code) return p.places;
    }
    return 2;
}

std::optional<std::string> currency_code_of(std::string_view token) {
    const std::string upper = text::to_upper_full(text::trim_unicode(token));
    for (const auto& s : kSymbols) {
        if (s.token == upper) return std::string(s.code);
    }
    if (upper.size() == 3 && std::all_of(upper.begin(), upper.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return upper;
    return std::nullopt;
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

std::optional<std::string> normalize_positive_amount(std::string_view text) {
    auto value = Decimal::parse(text);
    if (!value || value->is_zero() || value->is_negative()) return std::nullopt;
    return value->to_string();
}

std::optional<std::string> gift_image_url(std::string_view input) {
    // The image check of the chat features accepts gift pictures by this
    // same rule, so the rule lives there, below both.
    return chat::gift_asset_image_url(input);
}

std::optional<GiftImage> widest_gift_image(const std::vector<Json>& entries) {
    std::optional<GiftImage> best;
    for (const auto& e : entries) {
        if (!e.is_object()) continue;
        const auto u = e.find("url");
        if (u == e.end() || !u->is_string()) continue;
        auto url = gift_image_url(u->get_ref<const std::string&>());
        if (!url) continue;
        std::int64_t width = 0;
        const auto w = e.find("width");
        if (w != e.end() && w->is_number_unsigned()) {
            width = static_cast<std::int64_t>(std::min<std::uint64_t>(w->get<std::uint64_t>(), 2048));
        } else if (w != e.end() && w->is_number_integer() && w->get<std::int64_t>() >= 0) {
            width = std::min<std::int64_t>(w->get<std::int64_t>(), 2048);
        }
        if (!best || width >= best->width) best = GiftImage{std::move(*url), width};
    }
    return best;
}

}  // namespace korvanel::connectors::onecomme_money
