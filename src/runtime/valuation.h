// What one money event is worth in VND, or why it waits for review.
#pragma once

#include <string_view>

#include "core/refusals.h"
#include "engine_records/money_event.h"
#include "engine_records/refusals.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::runtime {

class FxService;

// The review reasons (exact texts; two carry a suffix).
namespace review {
inline constexpr std::string_view external_id_missing = "external_id_missing";
inline constexpr std::string_view quantity_invalid = "quantity_invalid";
inline constexpr std::string_view membership_level_missing = "membership_level_missing";
inline constexpr std::string_view membership_level_unconfigured = "membership_level_unconfigured:";  // + level
inline constexpr std::string_view membership_valuation_invalid = "membership_valuation_invalid";
inline constexpr std::string_view money_missing = "money_missing";
inline constexpr std::string_view amount_invalid = "amount_invalid";
// The refusals of an amount no timer can take, by their codes.
inline constexpr std::string_view amount_too_many_digits = core_refusals::kAmountTooManyDigits.code;
inline constexpr std::string_view amount_too_large = seconds_refusals::kAmountTooLarge.code;
inline constexpr std::string_view currency_invalid = "currency_invalid";
inline constexpr std::string_view fx_unavailable = "fx_unavailable:";  // + the cache's error text
inline constexpr std::string_view fx_rate_invalid = "fx_rate_invalid";
}  // namespace review

// The refusal of an amount no timer can take, by the review reason the
// valuation gives it; none for every other reason.
std::optional<document::Refusal> amount_refusal(std::string_view review_reason);

// Values the event from the configured membership prices or the cached
// exchange rate (it never fetches: the caller refreshes the rate first). Never
// fails: every problem is a review reason, and the event is handed back.
ValuationResult value_money_event(MoneyEvent event, store::Store& store, FxService& fx);

// A currency code as the engine uses it: trimmed, upper-cased, and exactly
// three ASCII letters; none otherwise. Applied before a code becomes a cache
// key or part of a request path.
std::optional<std::string> normalize_currency_code(std::string_view code);

}  // namespace korvanel::runtime
