// Reading the money out of paid display texts ("₫50.000", "US$5.00",
// "12,50 €") as chat services show them, written in the viewer's locale:
// one symbol table and one amount reader for every source that reads them.
// The caller cuts the text into the currency token and the amount text
// (split_paid_text); these functions turn the two into an exact decimal
// amount and a three-letter code without guessing wrongly between a
// thousands separator and a decimal point.
//
// The sources differ only in the signs they take on their own: the YouTube
// web page reader takes a lone "$" for USD and a lone "¥" for JPY, and
// reads "￦" and "₪"; OneComme's comments name their currency beside the
// text, so a lone "$" or "¥" there is only the sign of that currency, and
// "￦" and "₪" are no currency.
//
// Streamlabs and ZyPage send the currency beside a formatted amount and
// read the text by looser rules of their own (parse_formatted_amount,
// parse_zypage_amount).
//
// Every function is pure and answers a value or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvanel::chat {

// The chat source whose paid texts are read.
enum class MoneyTextSource { onecomme, youtube_web };

// Fraction digits a well-formed amount of the currency can have (0, 2 or 3).
int decimal_places(std::string_view currency_code);

// "₫", "đ", "VNĐ" -> "VND", "US$" -> "USD", "RP" -> "IDR", any three ASCII
// letters -> themselves (after upper-casing); the signs only one source
// takes alone (above) by that source's rule.
std::optional<std::string> currency_code_of(std::string_view token, MoneyTextSource source);

// Whether `token` is a sign that OneComme shows for the currency its comment
// names: "$" for the dollars, "¥" and "￥" for the yen and the yuan.
bool is_sign_of(std::string_view token, std::string_view currency_code);

// A paid text cut at its digits: the amount text runs from the first ASCII
// digit to the last, the marker is the trimmed text before or after it.
struct PaidTextParts {
    std::string amount_text;
    std::string marker;  // empty when the text has none
};
// Nothing for a text without a digit or with a marker on both sides.
std::optional<PaidTextParts> split_paid_text(std::string_view text);

// "50.000" (VND) -> "50000", "12,50" (EUR) -> "12.5", "1,000" (USD) -> "1000";
// nothing for text that could mean two amounts, is badly grouped, or is not
// above zero.
std::optional<std::string> parse_paid_amount(std::string_view amount_text, std::string_view currency_code);

// Streamlabs' formatted amount ("$1,234.56", "€1.234,56") in the currency
// its message names: only the digits, ",", "." and "-" count, and it must not
// start with "-". A currency Streamlabs shows without a fraction takes all
// the digits; any other takes its last "," or "." as the decimal mark when at
// most two characters follow it, else all the digits. Nothing when the
// result is not above zero.
std::optional<std::string> parse_formatted_amount(std::string_view formatted, std::string_view currency_code);

// ZyPage's displayed amount ("50.000đ" in VND -> "50000", "1.234,56" in EUR
// -> "1234.56") in the currency its record names: only the digits, ",", "."
// and "-" count, and it must not start with "-". VND and IDR take every
// digit but a trailing fraction of one or two digits; any other currency
// takes its last "," or "." as the decimal mark when at most two characters
// follow it, else all the digits. Nothing when no amount can be read.
std::optional<std::string> parse_zypage_amount(std::string_view amount, std::string_view currency_code);

// Normalised decimal text ("12.50" -> "12.5") of an exact decimal above zero.
// Plain digits beyond what an amount holds come back without their leading
// and trailing zeros, for the engine to refuse as too many digits.
std::optional<std::string> normalize_positive_amount(std::string_view text);

}  // namespace korvanel::chat
