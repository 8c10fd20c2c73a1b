// Configured VND prices of membership levels and the one YouTube web gift
// price, all in membership_valuations keyed by (platform, level key).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/decimal.h"
#include "core/error.h"
#include "engine_records/money_event.h"
#include "store/sqlite.h"

namespace korvanel::store {

class Store;

// The configured price text of (platform, membership_level_key(level)), none
// when no row.
Result<std::optional<std::string>> membership_valuation(Store& store, std::string_view platform,
                                                        std::string_view level_name);

// Deleting an id that does not exist is no error.
Status delete_membership_valuation(Store& store, std::string_view id);

}  // namespace korvanel::store

namespace korvanel::store::youtube_web_gifts {

inline constexpr std::string_view platform = "youtube_web_gift";
inline constexpr std::string_view gift_level = "gift";

// A positive whole VND amount of at most 30 bytes of text; otherwise the
// decimal reader's error, or "YouTube Web gift price must be a positive
// integer VND amount".
Result<Decimal> validate_gift_price(std::string_view text);

// Upserts the one gift price row; setting it again keeps its id and creation time.
Status upsert_gift_price_row(Db& db, const Decimal& price);
Status store_gift_price(Store& store, const Decimal& price);

struct PendingGiftRow {
    std::string donation_id;
    std::string raw_event_id;
    runtime::MoneyEvent event;  // its raw member is the stored raw payload
    std::optional<std::string> rule_snapshot;
};

// The session's gifted memberships waiting for the gift price, oldest first;
// rows whose stored documents do not read back consistently are left out.
Result<std::vector<PendingGiftRow>> pending_gift_rows(Db& db, std::string_view session_id);

// {amountVnd, pendingEventCount, pendingQuantity, valuationId}: the gift price
// row (nulls without one) and the drafts pending_gift_rows lists, so the count
// is what an approval would approve. A quantity sum beyond 64 bits fails with
// "gift quantity overflow".
Result<nlohmann::json> gift_summary(Db& db, std::string_view session_id);

}  // namespace korvanel::store::youtube_web_gifts
