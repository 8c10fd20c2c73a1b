#include "runtime/app_runtime.h"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "core/json.h"
#include "core/log.h"
#include "runtime/connector_loop.h"
#include "runtime/connectors/supervision.h"
#include "runtime/events.h"
#include "runtime/fx.h"
#include "runtime/membership_backfill.h"
#include "store/configuration_rows.h"
#include "store/profile_backup.h"
#include "store/store.h"
#include "store/timer_transactions.h"
#include "tts/service/service.h"
#include "youtube_browser/profile.h"
#include "youtube_web_session/operations.h"
#include "youtube_web_session/youtube_web_session.h"
#include "runtime/youtube_web_account/youtube_web_account.h"
#include "store/feature_settings.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::runtime {

namespace {

constexpr std::string_view kTarget = "korvanel::runtime";

// The program version the profile backup is taken for.
constexpr std::string_view kProgramVersion = "5.1.0";

namespace asio = boost::asio;

// The connector routes (webhook, replay, OneComme bridge) reach the money
// event road through supervision's hook; the processing blocks, so it runs
// on the pool. The hook is a process-wide table's entry: it takes the pool
// from the runtime it is handed and holds nothing of any run.
asio::awaitable<Result<Json>> process_on_pool(AppRuntime& rt, MoneyEvent event, events::AmountRefusal refusal) {
    auto job = [&rt, event = std::move(event), refusal]() mutable -> Result<Json> {
        KV_TRY(auto outcome, events::process_money_event(rt, std::move(event), refusal));
        return to_json(outcome);
    };
    co_return co_await rt.io->run_blocking(std::move(job));
}

void pause_timer_and_checkpoint(AppRuntime& rt) {
    auto stop = [&rt](const store::InOrder& in_order) {
        return store::timer_transactions::stop_timer(*rt.store, rt.session_id, in_order);
    };
    auto publish = [&rt](const TimerState& stopped) { publish_timer_state(rt, stopped); };
    auto stopped = publish_in_turn(rt.realtime, stop, publish);
    if (!stopped.ok()) {
        log::error(kTarget, "failed to pause timer during shutdown", {{"error", stopped.error().full_text()}});
    }
    // Dropped on failure: the integrity checks of the shutdown follow.
    (void)store::checkpoint_wal(*rt.store);
}

// Every wait on another task is bounded, so the timer is always paused and
// the log checkpointed even when a task does not end.
asio::awaitable<void> stop_connector_tasks(connectors::ConnectorSupervision& sup) {
    using namespace asio::experimental::awaitable_operators;
    auto locked = co_await (sup.lock_tasks() || async::sleep_for(shutdown_task_limit));
    if (locked.index() == 1) {
        log::warn(kTarget, "connector task map still held at shutdown; stopping tasks without it");
    }
    std::map<std::string, connectors::ConnectorSupervision::RunningTask, std::less<>> tasks;
    tasks.swap(sup.tasks());
    for (auto& [source, task] : tasks) {
        task.handle.abort();
        Status ended = co_await task.handle.join(shutdown_task_limit);
        if (!ended.ok() && ended.error().code() == "task_join_timeout") {
            log::warn(kTarget, "connector task did not stop in time", {{"source", source}});
        }
    }
    // The task-map guard (when it was taken) is released here, after the tasks.
}

}  // namespace

Result<std::shared_ptr<AppRuntime>> build(const AppConfig& config) {
    // The backup comes first so that a profile is saved before anything of
    // this version touches the database; a damaged key stops the start
    // before it, so that no backup keeps it as the copy to go back to. A
    // configuration made for the engine alone names no key file.
    if (!config.token_encryption_key_file.empty()) {
        KV_TRY_STATUS(connectors::refuse_unusable_settings_key(config));
    }
    KV_TRY_STATUS(store::profile_backup::create_backup(config, kProgramVersion));
    KV_TRY(auto db, store::open(config.sqlite_path));
    // Connector settings that cannot be opened (their key gone or wrong)
    // stop the start before anything is written. A configuration made for
    // the engine alone names no key file and has none to open.
    if (!config.token_encryption_key_file.empty()) {
        if (auto opened = connectors::open_connector_settings(config, *db); !opened.ok()) return opened.error();
    }
    // What this version found, before it looks anything up or writes.
    KV_TRY_STATUS(store::configuration_checkpoint::record_checkpoint(*db, kProgramVersion));
    KV_TRY_STATUS(store::configuration_checkpoint::ensure_profile_identity(*db));
    KV_TRY(auto session_id, store::ensure_session(*db, config.session_name));
    KV_TRY(auto repaired, store::streamlabs_membership::backfill_membership_levels(*db, session_id));
    (void)repaired;

    auto runtime = std::make_shared<AppRuntime>(make_realtime_channel(realtime_capacity));
    runtime->config = config;
    runtime->store = db;
    runtime->session_id = std::move(session_id);
    runtime->fx = std::make_shared<FxService>(db, config.fx_rates, config.fx_cache_hours);
    // Its start-up work (voices folder, status, diagnostics) never fails the build.
    runtime->tts = tts::service::refresh_engine(config.tts_engine_dir, config.tts_cache_dir, config.voices_dir);
    runtime->started_at = time::now_utc();
    return runtime;
}

Result<std::shared_ptr<AppRuntime>> build(const AppConfig& config, async::IoRuntime& io) {
    KV_TRY(auto runtime, build(config));
    runtime->io = &io;
    // The probe takes no lock and changes nothing: what it finds (a profile,
    // an unfinished logout, a refused check) is what the dashboard shows.
    runtime->youtube_web_session = youtube_web_session::YoutubeWebSession::from_probe(
        std::filesystem::absolute(config.data_root),
        youtube_browser::profile::probe_at_startup(std::filesystem::absolute(config.data_root)));
    // The configuration loader always names the token file; a configuration
    // made for the engine alone names none, and its sign-in finds no token.
    const std::filesystem::path token_path =
        config.youtube_token_path.empty() ? std::filesystem::path() : std::filesystem::absolute(config.youtube_token_path);
    KV_TRY(auto oauth, youtube_oauth::YoutubeOauthService::initialize(io, config.youtube_oauth_client_id,
                                                                      config.youtube_oauth_broker_url, token_path));
    runtime->youtube_oauth = std::move(oauth);
    // Every start is a new account generation: a dashboard that still shows
    // an older one reloads what it shows.
    KV_TRY(auto generation, store::features::write_youtube_web_account_generation(*runtime->store));
    runtime->youtube_web_account = std::make_shared<youtube_web_account::YoutubeWebAccount>(generation);
    KV_TRY(auto checkpoints, store::BackgroundCheckpoints::start(runtime->store));
    runtime->checkpoints = std::move(checkpoints);
    KV_TRY(auto supervision, connectors::build_connector_supervision(runtime, io));
    // The features come up before any connector task can reach them.
    for (const auto& make : registered_features()) runtime->features->add(make());
    KV_TRY_STATUS(runtime->features->start(*runtime));
    connectors::set_money_event_processor(&process_on_pool);
    // The consumer exists before any connector task can send.
    spawn_connector_message_loop(runtime, supervision->take_receiver(), io);
    auto start = [sup = supervision.get()]() -> asio::awaitable<Status> {
        co_return co_await connectors::start_connector_tasks(*sup);
    };
    KV_TRY_STATUS(io.block_on(start()));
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
    runtime.features->stop(runtime);
    auto supervision = connectors::supervision_of(runtime);
    if (supervision && runtime.io != nullptr) {
        try {
            runtime.io->block_on(stop_connector_tasks(*supervision));
        } catch (const std::exception& e) {
            log::warn(kTarget, "connector tasks not stopped cleanly", {{"error", e.what()}});
        }
        // Closed while the io runtime still runs: the message loop and any
        // task still waiting on the channel wake and end now. Left to the
        // destructor, the wake-ups would be posted to an io_context that is
        // already gone.
        if (supervision->sender()) supervision->sender().channel()->close();
    }
    // No browser process of this root outlives the program.
    if (runtime.youtube_web_session && runtime.io != nullptr) {
        try {
            runtime.io->block_on(youtube_web_session::stop(*runtime.youtube_web_session, *runtime.io));
        } catch (const std::exception& e) {
            log::warn(kTarget, "owned browser not stopped cleanly", {{"error", e.what()}});
        }
    }
    // Never waits for a busy voice worker.
    if (runtime.tts) tts::service::shutdown(*runtime.tts);
    // Ended first: the TRUNCATE checkpoint below must find no other checkpoint
    // running.
    if (runtime.checkpoints) runtime.checkpoints->stop();
    // A running timer is paused so no time is lost while the program is not
    // running.
    pause_timer_and_checkpoint(runtime);
}

// ---- Client presence ---------------------------------------------------------

namespace {

struct PageKind {
    std::string_view path;
    std::string_view kind;
};
constexpr std::array<PageKind, 7> kPageKinds = {{
    {"/overlay/obs", "overlay-obs"},
    {"/overlay/alerts/gank", "overlay-alerts-gank"},
    {"/studio/notifications", "studio-notifications"},
    {"/overlay/alerts/zypage", "overlay-alerts-zypage"},
    {"/overlay/alerts/wescan", "overlay-alerts-wescan"},
    {"/overlay/alerts/youtube", "overlay-alerts-youtube"},
    {"/overlay/alerts/streamlabs", "overlay-alerts-streamlabs"},
}};

void publish_presence(AppRuntime& runtime, std::string_view kind, bool connected) {
    publish_client_presence_updated(runtime, Json{{"connected", connected}, {"page", kind}});
}

}  // namespace

std::string_view client_kind_for_path(std::string_view path) {
    for (const auto& entry : kPageKinds) {
        if (entry.path == path) return entry.kind;
    }
    if (path.starts_with("/overlay/")) return "other-overlay";
    if (path.starts_with("/studio/")) return "other-studio";
    return "dashboard";
}

std::string classify_client_path(AppRuntime& runtime, std::string_view path) {
    const std::string kind(client_kind_for_path(path));
    if (auto guard = runtime.client_presence.lock(); guard.ok()) ++(**guard)[kind];
    publish_presence(runtime, kind, true);
    return kind;
}

void update_client_presence(AppRuntime& runtime, std::string_view kind) {
    if (auto guard = runtime.client_presence.lock(); guard.ok()) {
        auto& counts = **guard;
        if (auto it = counts.find(kind); it != counts.end()) {
            if (it->second <= 1) counts.erase(it);
            else --it->second;
        }
    }
    publish_presence(runtime, kind, false);
}

std::map<std::string, std::uint64_t, std::less<>> connected_pages(AppRuntime& runtime) {
    auto guard = runtime.client_presence.lock();
    if (!guard.ok()) return {};
    return **guard;
}

}  // namespace korvanel::runtime
