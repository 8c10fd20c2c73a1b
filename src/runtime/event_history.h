// The session's event history: clearing it at the start of a new marathon
// (rows archived, never deleted; the timer left alone), exporting it,
// importing an export into a fresh database, and removing one item with its
// effect on the timer. Blocking; each flow publishes after its commit.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "engine_records/history_bundle.h"
#include "store/history_archive.h"

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::events {

// {ok, archived, timerChanged false}; publishes "events.history_reset".
Result<nlohmann::json> reset_event_history(AppRuntime& rt);
Result<HistoryBundle> export_event_history(AppRuntime& rt);
// The import's result; publishes "events.history_imported".
Result<nlohmann::json> import_event_history(AppRuntime& rt, const HistoryBundle& bundle);
// The removal's result; publishes "timer.updated" and "events.history_removed".
Result<nlohmann::json> remove_history_item(AppRuntime& rt, std::string_view kind, std::string_view id);

}  // namespace korvanel::runtime::events
