// The one price of a membership gifted through a YouTube web gift purchase:
// setting it alone, approving every waiting gift purchase at it,
// and the streamer's hand-entered gift of memberships.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::store::youtube_web_gifts {

// Checks the price and upserts the row; no draft is touched.
Status set_gift_price(Store& store, std::string_view price);

}  // namespace korvanel::store::youtube_web_gifts

namespace korvanel::runtime {
class AppRuntime;
struct EventOutcome;
}

namespace korvanel::runtime::events {

// PUT with the gift scope: {ok, valuation {scope, amountVnd}}.
Result<nlohmann::json> set_web_gift_price(AppRuntime& rt, std::string_view amount_vnd);
// POST approve with the gift scope: the DraftApprovalResult.
Result<nlohmann::json> approve_web_gift_drafts(AppRuntime& rt, std::string_view amount_vnd);

struct ManualGift {
    std::string level_name;
    std::int64_t quantity = 0;
};
// "Gói hoặc số lượng membership không hợp lệ." out of bounds; the outcome of
// the money event processing otherwise.
Result<EventOutcome> add_manual_gift(AppRuntime& rt, const ManualGift& gift);

}  // namespace korvanel::runtime::events
