// Configured VND prices of membership levels and the one YouTube web gift
// price, all in membership_valuations keyed by (platform, level key), and the
// settling of the memberships that waited for a price when one is set.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/decimal.h"
#include "core/error.h"
#include "engine_records/money_event.h"
#include "engine_records/timer_state.h"
#include "store/in_order.h"
#include "store/connection.h"

namespace korvanel::store {

class Store;

// The configured price text of (platform, membership_level_key(level)), none
// when no row.
Result<std::optional<std::string>> membership_valuation(Store& store, std::string_view platform,
                                                        std::string_view level_name);

// Deleting an id that does not exist is no error.
Status delete_membership_valuation(Store& store, std::string_view id);

// What accepting one waiting draft writes: the donation at its price (with
// its level when one is given), its raw event's valued document, an admin
// ledger row and the "youtube" session total.
struct AcceptedDraft {
    std::string donation_id;
    std::string raw_event_id;
    runtime::MoneyEvent event;
    runtime::EventValuation valuation;
    std::int64_t seconds = 0;
    std::optional<std::string> level;
    std::string ledger_reason;
};

// The drafts a new price accepts, and the timer's one move by their seconds.
struct DraftSettlement {
    std::vector<AcceptedDraft> accepted;
    std::int64_t timer_seconds = 0;
};

// Decides, inside the pricing's transaction, which of the waiting drafts the
// price accepts; an error rolls the whole pricing back.
template <class Draft>
using SettleDrafts = std::function<Result<DraftSettlement>(const std::vector<Draft>&)>;

// A YouTube membership of the session waiting in review because its level
// had no price ("membership_level_unconfigured:<level>").
struct MembershipDraft {
    std::string donation_id;
    std::string raw_event_id;
    std::int64_t quantity = 1;
    std::optional<std::string> level;
    std::optional<std::string> rule_snapshot;
    std::string normalized;  // its raw event's stored document
};

// Prices a YouTube membership level (amount_vnd in its normal form) and
// settles the drafts that waited for it, in one transaction: the level's price
// row, the session's drafts (oldest first) for `settle`, the writes of the
// drafts it accepts and, when it accepts any, the timer's one move. Gives the
// timer after that move, viewed now; none when nothing was accepted.
// `in_order` as the store's InOrder.
Result<std::optional<runtime::TimerState>> price_membership_level(Store& store, std::string_view session_id,
                                                                  std::string_view level_name,
                                                                  std::string_view amount_vnd,
                                                                  const SettleDrafts<MembershipDraft>& settle,
                                                                  const InOrder& in_order = {});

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

// The same as price_membership_level for the gift price and the gifts
// pending_gift_rows lists.
Result<std::optional<runtime::TimerState>> price_gift_drafts(Store& store, std::string_view session_id,
                                                             const Decimal& price,
                                                             const SettleDrafts<PendingGiftRow>& settle,
                                                             const InOrder& in_order = {});

// {amountVnd, pendingEventCount, pendingQuantity, valuationId}: the gift price
// row (nulls without one) and the drafts pending_gift_rows lists, so the count
// is what an approval would approve. A quantity sum beyond 64 bits fails with
// "gift quantity overflow".
Result<nlohmann::json> gift_summary(Db& db, std::string_view session_id);

}  // namespace korvanel::store::youtube_web_gifts
