// The store's side of joining a ZyPage music queue entry to the donation
// already recorded for it: the donations it may belong to, and the writes
// that make the chosen one a "donate_music" donation.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::store::timer_transactions {

struct ZypageLinkResult {
    enum class Kind { linked, already_handled, no_single_match } kind = Kind::no_single_match;
    std::string donation_id;  // when linked
};

}  // namespace korvanel::store::timer_transactions

namespace korvanel::store {

// An accepted ZyPage donation of the session, a candidate for an entry.
struct MusicEntryCandidate {
    std::string donation_id;
    std::string raw_event_id;
    std::optional<std::string> donor_name;
    std::optional<std::string> original_amount;
    std::optional<std::string> original_currency;
};
// The index of the candidate the entry belongs to; none when no single one does.
using ChooseMusicDonation = std::function<std::optional<std::size_t>(const std::vector<MusicEntryCandidate>&)>;

// One matching attempt in one transaction: already handled when a link or a
// raw event carries the entry's external id; otherwise the session's
// candidates recorded within `window`, newest first (at most 64), for
// `choose`, and for the donation chosen: it and its raw event become
// "donate_music", and the entry's link to that raw event is recorded.
Result<timer_transactions::ZypageLinkResult> link_music_entry(Store& store, std::string_view session_id,
                                                              std::string_view external_id,
                                                              std::chrono::seconds window,
                                                              const ChooseMusicDonation& choose);

}  // namespace korvanel::store
