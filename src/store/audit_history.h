// Reads of a session's history: the history export.
// Each call holds the store lock from its first statement to its last, without
// a transaction (every write takes the same lock, so nothing falls between).
#pragma once

#include <string_view>

#include "core/error.h"
#include "runtime/history_bundle.h"

namespace korvanel::store {
class Store;

// The session's timer as it stands, and every unarchived donation and manual
// timer action, oldest first. A stored rule snapshot that is not JSON fails.
Result<runtime::HistoryBundle> export_history_rows(Store& store, std::string_view session_id);

}  // namespace korvanel::store
