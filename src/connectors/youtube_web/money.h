// The price of a super chat or super sticker, read from YouTube's display
// text ("₫50.000", "$1,234.56", "1.234,56 €") by the chat readers' paid-text
// rules and checked against the renderer's `currency` and `amountMicros`
// when they are there. A price whose reading is not certain gives nothing
// rather than a guess.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace korvanel::connectors::youtube_web::money {

struct Amount {
    std::string amount;    // shortest decimal text, above zero
    std::string currency;  // three upper-case letters
};

std::optional<Amount> parse_amount(const Json& renderer);

}  // namespace korvanel::connectors::youtube_web::money
