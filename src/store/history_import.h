// Changes to the recorded history of a session besides event processing: the
// import of a history file into a database that holds no event yet, the
// migration of an older release's export (history plus spin wheel) into a new
// store, and the removal of one history item with its effect on the timer.
//
// Each imported donation keeps, in its raw event, a document the money event
// reader reads back, so an imported donation waiting for review can still be
// approved or replayed.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "engine_records/history_bundle.h"
#include "store/in_order.h"
#include "store/connection.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::store::audit_history {

// Checks a bundle before anything is stored; the first failing check's text.
Status validate_history_bundle(const runtime::HistoryBundle& bundle);

// Inside the caller's transaction, on a validated bundle. The result object
// has sorted keys: donations, ok, timer, timerChanged, timerEvents.
Result<nlohmann::json> import_history(Db& db, std::string_view session_id, const runtime::HistoryBundle& bundle,
                                      bool migration);

// The history import: validation, then one immediate transaction.
// `in_order` (here and below) as the store's InOrder.
Result<nlohmann::json> import_history_transaction(Store& store, std::string_view session_id,
                                                  const runtime::HistoryBundle& bundle, const InOrder& in_order = {});

// The migration of an older release's export into a store whose timer and
// spin wheel were never used; the result also carries spinwheel and spinwheels.
Result<nlohmann::json> import_spinwheel_history(Store& store, std::string_view session_id,
                                                const runtime::HistoryBundle& bundle,
                                                const nlohmann::json& spinwheel_settings,
                                                const InOrder& in_order = {});

// Archives one donation ("donation") or manual timer action ("timer") and
// takes its effect back out of the timer and the session totals.
Result<nlohmann::json> delete_history_item(Store& store, std::string_view session_id, std::string_view kind,
                                           std::string_view id, const InOrder& in_order = {});

}  // namespace korvanel::store::audit_history
