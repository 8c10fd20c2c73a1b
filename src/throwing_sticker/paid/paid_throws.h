// Paid throws: a donation, super chat or super sticker (and a YouTube web
// jewel gift) becomes at most one throw request, with every reason for not
// throwing left in the paid decisions of the health document and the skip
// counter. Runs on the caller's task under the feature state's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "throwing_sticker/refusals.h"
#include "throwing_sticker/state.h"

namespace korvanel::runtime {
struct MoneyEvent;
}

namespace korvanel::throwing_sticker::paid {

inline constexpr std::uint16_t kMaxPaidStickers = refusals::kPaidStickersMax;
inline constexpr std::size_t kRememberedLimit = 4096;

// Stickers for a VND value at this price: the whole đồng divided by the
// price, at most 100; 0 for no value, a value that is not a decimal, a value
// of 0 or less, or a price of 0.
std::uint16_t paid_count(const std::optional<std::string>& value_vnd, std::uint64_t price_per_sticker);

// The decision for one processed money event (`value_vnd` its VND value as
// decimal text). Queues the throw and wakes the runner, or records why not.
void handle_paid_event(ThrowingStickerState& state, const runtime::MoneyEvent& event,
                       const std::optional<std::string>& value_vnd);

// A queued paid throw that failed for good: its record closes as failed,
// its queued rest leaves (an emoji throw keeps its other pictures) and the
// skip is counted.
void record_paid_outcome(ThrowingStickerState& state, const ThrowRequest& request, std::string_view reason);
// The same for a caller that holds the state lock.
void close_failed_paid_throw(ThrowingStickerState& state, ThrowingStickerState::Data& data,
                             const ThrowRequest& request, std::string_view reason);

}  // namespace korvanel::throwing_sticker::paid
