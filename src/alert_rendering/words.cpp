// Amounts and numbers in Vietnamese, and the spoken templates.
#include <array>
#include <charconv>
#include <limits>

#include "alert_rendering/rendering.h"
#include "core/decimal.h"
#include "core/text.h"

namespace korvanel::alerts::rendering {

namespace {

struct Currency {
    std::string_view code;
    std::string_view symbol;  // before the number; empty: the code after it
    std::string_view words;
};

constexpr Currency kCurrencies[] = {
    {"VND", "", "Việt Nam đồng"}, {"USD", "$", "đô la Mỹ"},       {"EUR", "€", "euro"},
    {"GBP", "£", "bảng Anh"},     {"JPY", "¥", "yên Nhật"},       {"KRW", "₩", "won Hàn Quốc"},
    {"AUD", "", "đô la Úc"},      {"CAD", "", "đô la Canada"},    {"SGD", "", "đô la Singapore"},
    {"THB", "", "baht Thái"},     {"IDR", "", "rupiah Indonesia"}, {"PHP", "", "peso Philippines"},
    {"MYR", "", "ringgit Malaysia"},
};

constexpr std::array<std::string_view, 10> kDigits = {"không", "một", "hai", "ba",  "bốn",
                                                      "năm",   "sáu", "bảy", "tám", "chín"};
// Scale words of the groups of three digits, lowest first. The seventh
// group (10^18 and more) says "tỷ tỷ".
constexpr std::array<std::string_view, 7> kScales = {"", "nghìn", "triệu", "tỷ", "nghìn tỷ", "triệu tỷ", "tỷ tỷ"};

const Currency* find_currency(std::string_view code) {
    for (const auto& c : kCurrencies) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

// An amount that is not a number (or is beyond the decimal range: a huge
// exponent never expands into digits) counts as 0.
Decimal read_amount(std::string_view text) {
    auto parsed = Decimal::parse_plain_or_scientific(text);
    return parsed.ok() ? *parsed : Decimal();
}

std::uint64_t to_u64_saturating(const Decimal& whole) {
    const std::string digits = whole.to_string();
    std::uint64_t out = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    return ec == std::errc() ? out : 0;
}

void add_word(std::string& out, std::string_view word) {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
}

void units_after_muoi(std::string& out, unsigned u) {
    if (u == 0) return;
    add_word(out, u == 1 ? "mốt" : u == 4 ? "tư" : u == 5 ? "lăm" : kDigits[u]);
}

void tens_and_units(std::string& out, unsigned t, unsigned u, bool hundreds_form) {
    if (t >= 2) {
        add_word(out, kDigits[t]);
        add_word(out, "mươi");
        units_after_muoi(out, u);
    } else if (t == 1) {
        add_word(out, "mười");
        if (u == 5) {
            add_word(out, "lăm");
        } else if (u != 0) {
            add_word(out, kDigits[u]);
        }
    } else if (hundreds_form) {
        if (u != 0) {
            add_word(out, "lẻ");
            add_word(out, kDigits[u]);
        }
    } else {
        add_word(out, kDigits[u]);
    }
}

}  // namespace

std::string number_to_vietnamese_words(std::uint64_t number) {
    if (number == 0) return "không";
    std::array<unsigned, 7> groups{};
    int top = 0;
    for (int i = 0; number > 0; ++i) {
        groups[i] = static_cast<unsigned>(number % 1000);
        number /= 1000;
        top = i;
    }
    std::string out;
    for (int i = top; i >= 0; --i) {
        const unsigned g = groups[i];
        if (g == 0) continue;
        const unsigned h = g / 100, t = (g / 10) % 10, u = g % 10;
        const bool hundreds_form = g >= 100 || (i == 0 && !out.empty());
        if (hundreds_form) {
            add_word(out, kDigits[h]);
            add_word(out, "trăm");
        }
        tens_and_units(out, t, u, hundreds_form);
        add_word(out, kScales[i]);
    }
    return out;
}

std::string amount_display_text(std::string_view amount, std::string_view currency) {
    const bool vnd = currency == "VND";
    const int places = vnd ? 0 : 2;
    const std::string plain = read_amount(amount).round(places, RoundingMode::toward_zero).to_string();
    std::string_view rest = plain;
    std::string sign;
    if (!rest.empty() && rest.front() == '-') {
        sign = "-";
        rest.remove_prefix(1);
    }
    const auto point = rest.find('.');
    const std::string_view whole = rest.substr(0, point);
    std::string fraction = point == std::string_view::npos ? std::string() : std::string(rest.substr(point + 1));
    fraction.resize(static_cast<std::size_t>(places), '0');

    std::string grouped;
    const char separator = vnd ? '.' : ',';
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += separator;
        grouped += whole[i];
    }
    std::string number = sign + grouped;
    if (places > 0) number += "." + fraction;

    const Currency* known = find_currency(currency);
    if (vnd) return number + "₫";
    if (known != nullptr && !known->symbol.empty()) {
        // The sign stays inside the number, after the symbol: "$-5.00".
        return std::string(known->symbol) + number;
    }
    return number + " " + std::string(currency);
}

std::string currency_name_words(std::string_view amount, std::string_view currency) {
    const Decimal value = read_amount(amount).abs();
    const Decimal whole = value.trunc();
    const Currency* known = find_currency(currency);
    std::string out = number_to_vietnamese_words(to_u64_saturating(whole));
    out += ' ';
    out += known != nullptr ? known->words : "đơn vị tiền tệ";
    if (currency != "VND") {
        auto fraction = value.sub(whole);
        auto cents = fraction.ok() ? fraction->mul(Decimal::from_int64(100)) : Result<Decimal>(Decimal());
        const std::uint64_t c = cents.ok() ? to_u64_saturating(cents->round(0)) : 0;
        if (c != 0) {
            out += ' ';
            out += number_to_vietnamese_words(c);
            out += " xu";
        }
    }
    return out;
}

std::string render_template(std::string_view template_text, const AlertQueueItem& item) {
    const std::string quantity = std::to_string(item.membership_quantity);
    const std::string months = item.membership_months ? std::to_string(*item.membership_months) : std::string();
    const std::pair<std::string_view, std::string_view> replacements[] = {
        {"<donor_name>", item.donor_name},
        {"<donation_amount>", item.donation_amount},
        {"<donation_amount_words>", item.donation_amount_words},
        {"<donate_method>", item.donate_method},
        {"<donation_message>", item.donation_message},
        {"<membership_level>", item.membership_level},
        {"<membership_quantity>", quantity},
        {"<membership_months>", months},
        {"<membership_months_words>", item.membership_months_words},
        {"<membership_quantity_words>", item.membership_quantity_words},
    };
    std::string text(template_text);
    for (const auto& [placeholder, value] : replacements) {
        std::string next;
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
            next.append(text, from, at - from);
            next.append(value);
        }
        next.append(text, from, std::string::npos);
        text = std::move(next);
    }
    return text::collapse_whitespace(text);
}

}  // namespace korvanel::alerts::rendering
