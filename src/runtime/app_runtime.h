// The engine's front door: the one runtime object of the running program.
// runtime::build creates it once at start-up; every route handler and
// long-running task holds a shared handle to it until the process ends.
//
// This is the first form, holding what the event and timer engine needs
// (configuration, store, session, realtime sender, exchange rates, dashboard
// origin). The other subsystems' component handles join it as they land.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/app_config.h"
#include "core/error.h"
#include "core/guarded.h"
#include "runtime/realtime.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::runtime {

class FxService;

class AppRuntime {
public:
    // Fields are set once by build() and never reassigned; what changes lives
    // behind their own locks and channels.
    AppConfig config;
    std::shared_ptr<store::Store> store;
    std::string session_id;
    std::shared_ptr<FxService> fx;
    // Sending side of the realtime channel (room for 512 envelopes). The
    // runtime keeps it for its whole life so socket receivers never see the
    // channel close under them.
    RealtimeSender realtime;
    // The dashboard origin, e.g. "http://127.0.0.1:3000" (no trailing "/").
    Guarded<std::optional<std::string>> http_origin{"http origin lock poisoned"};

    explicit AppRuntime(RealtimeSender sender) : realtime(std::move(sender)) {}
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;
};

// Opens the database, makes sure of the session and creates the realtime
// channel and the exchange-rate service. Called once per process, after the
// folder lock, the store defaults and the instance file.
Result<std::shared_ptr<AppRuntime>> build(const AppConfig& config);

// Stores the dashboard origin; fails only with "http origin lock poisoned".
Status set_http_origin(AppRuntime& runtime, std::string origin);
// The stored dashboard origin, if set (empty on a poisoned lock).
std::optional<std::string> http_origin(AppRuntime& runtime);

// Pauses a running timer and checkpoints the write-ahead log. Never fails:
// each step's failure is logged and the next step still runs.
void shutdown(AppRuntime& runtime);

}  // namespace korvanel::runtime
