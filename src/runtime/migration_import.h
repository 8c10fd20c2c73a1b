// The migration of an earlier release's export (3.8.2, the format the
// migration route reads) into a fresh installation: the old history becomes
// the active session's, the timer continues from the exported remaining time
// (paused), and the spin wheel is configured as before.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "engine_records/history_bundle.h"

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::events {

// The migration result; publishes "timer.updated",
// "spinwheel.settings_updated" and "events.v382_imported" after the commit.
// Without spin wheel settings the default ones are stored.
Result<nlohmann::json> import_v382_export(AppRuntime& rt, const HistoryBundle& history,
                                          const std::optional<nlohmann::json>& spinwheel);

}  // namespace korvanel::runtime::events
