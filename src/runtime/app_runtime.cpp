#include "runtime/app_runtime.h"

#include "core/log.h"
#include "runtime/fx.h"
#include "store/profile_backup.h"
#include "store/store.h"
#include "store/timer_transactions.h"

namespace korvanel::runtime {

namespace {

// The program version the profile backup is taken for.
constexpr std::string_view kProgramVersion = "5.1.0";

}  // namespace

Result<std::shared_ptr<AppRuntime>> build(const AppConfig& config) {
    // The backup comes first so that a profile is saved before anything of
    // this version touches the database.
    KV_TRY_STATUS(store::profile_backup::create_backup(config, kProgramVersion));
    KV_TRY(auto db, store::open(config.sqlite_path));
    KV_TRY(auto session_id, store::ensure_session(*db, config.session_name));

    auto runtime = std::make_shared<AppRuntime>(make_realtime_channel(realtime_capacity));
    runtime->config = config;
    runtime->store = db;
    runtime->session_id = std::move(session_id);
    runtime->fx = std::make_shared<FxService>(db, config.fx_rates, config.fx_cache_hours);
    return runtime;
}

Status set_http_origin(AppRuntime& runtime, std::string origin) {
    KV_TRY(auto guard, runtime.http_origin.lock());
    *guard = std::move(origin);
    return ok_status();
}

std::optional<std::string> http_origin(AppRuntime& runtime) {
    auto guard = runtime.http_origin.lock();
    if (!guard.ok()) return std::nullopt;
    return **guard;
}

void shutdown(AppRuntime& runtime) {
    if (!runtime.store) return;
    // A running timer is paused so no time is lost while the program is not
    // running.
    auto stopped = store::timer_transactions::stop_timer(*runtime.store, runtime.session_id);
    if (stopped.ok()) {
        publish_timer_state(runtime, *stopped);
    } else {
        log::warn("korvanel::runtime", "timer stop at shutdown failed",
                  {{"error", stopped.error().full_text()}});
    }
    auto checkpoint = store::checkpoint_wal(*runtime.store);
    if (!checkpoint.ok()) {
        log::warn("korvanel::runtime", "wal checkpoint at shutdown failed",
                  {{"error", checkpoint.error().full_text()}});
    }
}

}  // namespace korvanel::runtime
