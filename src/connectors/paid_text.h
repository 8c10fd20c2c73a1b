// Reading the money out of paid display texts ("₫50.000", "US$5.00",
// "12,50 €") as chat services show them, written in the viewer's locale.
// The caller cuts the text into the currency token and the amount text
// (first digit to last digit); these functions turn the two into an exact
// decimal amount and a three-letter code without guessing wrongly between a
// thousands separator and a decimal point. Also here: the check of a YouTube
// gift image address and the choice of the widest gift image.
//
// Every function is pure and answers a value or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/image_url.h"
#include "core/json.h"

namespace korvanel::connectors::onecomme_money {

// The host YouTube serves gift assets from.
inline constexpr std::string_view kGiftAssetHost = chat::kGiftAssetHost;

// Fraction digits a well-formed amount of the currency can have (0, 2 or 3).
int decimal_places(std::string_view currency_code);

// "₫", "đ", "VNĐ" -> "VND", "US$" -> "USD", "RP" -> "IDR", any three ASCII
// letters -> themselves (after upper-casing); a lone "$" or "¥" -> nothing.
std::optional<std::string> currency_code_of(std::string_view token);

// "50.000" (VND) -> "50000", "12,50" (EUR) -> "12.5", "1,000" (USD) -> "1000";
// nothing for text that could mean two amounts, is badly grouped, or is not
// above zero.
std::optional<std::string> parse_paid_amount(std::string_view amount_text, std::string_view currency_code);

// Normalised decimal text ("12.50" -> "12.5") of an exact decimal above zero.
std::optional<std::string> normalize_positive_amount(std::string_view text);

// The address when it is an https gift asset of the YouTube gift host
// ("//host/..." gets "https:" in front); nothing otherwise.
std::optional<std::string> gift_image_url(std::string_view text);

struct GiftImage {
    std::string url;
    std::int64_t width = 0;
};
// Of JSON entries {"url", "width"}: the widest one with an accepted address
// (width capped at 2048; on a tie the later entry).
std::optional<GiftImage> widest_gift_image(const std::vector<Json>& entries);

}  // namespace korvanel::connectors::onecomme_money
