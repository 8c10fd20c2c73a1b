// Turns one money event into the values an alert shows and speaks: donor,
// amount as display text and in Vietnamese words, platform label, message,
// membership data and sticker image; and fills the placeholders of a spoken
// template with them. Every function here is pure apart from the item's
// random id and the clock, and none fails: an amount that is not a number
// reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "alerts/queue_item.h"

namespace korvanel::runtime {
struct MoneyEvent;
}

namespace korvanel::alerts::rendering {

// The item of an event; none when its source has no canonical platform.
// `fallback_amount_vnd` stands in for events without originalMoney.
std::optional<AlertQueueItem> build_render_context(const runtime::MoneyEvent& event,
                                                   const std::optional<std::string>& fallback_amount_vnd,
                                                   std::uint64_t sequence, bool preview);

// Every placeholder replaced in its fixed order, then white space collapsed.
std::string render_template(std::string_view template_text, const AlertQueueItem& item);

// "50.000₫", "$12.50", "10.00 SGD": the amount cut (never rounded) to 0
// fraction digits for VND and 2 otherwise, grouped in threes.
std::string amount_display_text(std::string_view amount, std::string_view currency);
// The amount's whole part in words, the currency words and, outside VND,
// the cents as "xu".
std::string currency_name_words(std::string_view amount, std::string_view currency);
std::string number_to_vietnamese_words(std::uint64_t number);

}  // namespace korvanel::alerts::rendering
