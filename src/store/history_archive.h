// Clearing the session's event history at the start of a new marathon: its
// rows are archived, never deleted, and the timer is left alone.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::store::timer_transactions {

struct HistoryArchiveCounts {
    std::int64_t donations = 0;
    std::int64_t raw_events = 0;
    std::int64_t timer_events = 0;
};
// {donations, rawEvents, timerEvents}
nlohmann::json to_json(const HistoryArchiveCounts& counts);

// Archives the session's donations, raw events and manual timer events and
// clears its source totals, in one transaction.
Result<HistoryArchiveCounts> archive_session_history(Store& store, std::string_view session_id);

}  // namespace korvanel::store::timer_transactions
