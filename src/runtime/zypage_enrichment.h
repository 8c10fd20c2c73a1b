// ZyPage reports a donation that requests a song twice: as a donation and,
// a little later, as an entry of the music queue. The entry is matched to the
// donation already recorded, which becomes a "donate_music" donation, so the
// money is counted once; only an entry that matches nothing within a few
// seconds is recorded as an event of its own.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "engine_records/money_event.h"
#include "store/zypage_music.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::store::timer_transactions {

// One matching attempt in one transaction.
Result<ZypageLinkResult> link_zypage_music(Store& store, std::string_view session_id, const runtime::MoneyEvent& entry);

}  // namespace korvanel::store::timer_transactions

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::events {

// Blocking: up to 20 attempts 250 ms apart, then the entry is processed as
// an event of its own. Run it detached, off the io threads; failures are
// logged, never returned.
void run_event_enrichment(AppRuntime& rt, MoneyEvent entry);

// The same, started from any thread and returning at once: the waits are
// timers of the runtime's io threads and each attempt runs on its blocking
// pool (without an io runtime, it runs here and blocks).
void start_event_enrichment(AppRuntime& rt, MoneyEvent entry);

}  // namespace korvanel::runtime::events
