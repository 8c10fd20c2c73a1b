// Builds the router once at start-up: the shared state, the font catalogue
// and the font and media folder watcher.
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "alert_media/media.h"
#include "alerts/settings.h"
#include "core/async/io_runtime.h"
#include "core/json.h"
#include "core/log.h"
#include "core/storage_space.h"
#include "runtime/app_runtime.h"
#include "alert_runtime/media_index.h"
#include "runtime/realtime.h"
#include "server/blocking.h"
#include "server/fonts.h"
#include "server/handlers.h"
#include "server/router.h"
#include "server/system_routes.h"
#include "system/system.h"

namespace korvanel::server {

namespace asio = boost::asio;

namespace {

// One pool per io_context, as an Asio service of it: the io_context shuts
// its services down before it goes, and this one stops the pool and waits
// for its threads there, so a job still running finishes (or a queued one
// is dropped) while everything it posts back to still exists. Its threads
// run program code: each first gets its crash handlers' stack.
//
// The wait is bounded: a job can sit in a peer's wait far longer than a
// stop may take (a speech worker's prewarm waits up to 90 s for it to be
// ready, and the process job reaps that worker at exit). Such threads are
// left to the process's exit, which follows at once, and named in the log.
struct PoolThreads {
    asio::thread_pool pool{0};
    std::vector<std::thread> threads;
};

constexpr auto kPoolStopBound = std::chrono::seconds(2);

class HandlerPool final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit HandlerPool(asio::execution_context& owner)
        : service(owner), held_(std::make_shared<PoolThreads>()) {
        held_->threads =
            async::start_pool_threads(held_->pool, 4, "korvanel-http", &system::prepare_thread_for_crash_handlers);
    }
    ~HandlerPool() override { stop(); }

    asio::thread_pool& pool() { return held_->pool; }

private:
    void shutdown() override { stop(); }
    void stop() {
        if (!held_) return;
        held_->pool.stop();
        auto joined = std::make_shared<std::promise<void>>();
        auto all_joined = joined->get_future();
        // The joiner holds the pool, so a thread left running never finds it gone.
        std::thread joiner([held = held_, joined] {
            for (auto& thread : held->threads) thread.join();
            joined->set_value();
        });
        if (all_joined.wait_for(kPoolStopBound) == std::future_status::ready) {
            joiner.join();
        } else {
            joiner.detach();
            log::warn("korvanel::server", "a handler job was still running at the stop; left to the process's exit",
                      {log::Field{"waited_ms", std::to_string(kPoolStopBound.count() * 1000)}});
        }
        held_.reset();
    }

    std::shared_ptr<PoolThreads> held_;
};

}  // namespace

boost::asio::thread_pool& blocking_pool(asio::execution_context& context) {
    return asio::use_service<HandlerPool>(context).pool();
}

namespace {

constexpr auto kWatchPeriod = std::chrono::seconds(2);

// One cycle every two seconds, the first at once; a cycle that overruns is
// followed by the ticks that fell due, one after the other. The task ends at
// the first tick after the runtime is gone.
// The portable alert media: rescan when the folders' fingerprint changed,
// then clear settings references to media that vanished, and tell the pages.
Awaitable<void> watch_alert_media_step(std::shared_ptr<runtime::AppRuntime> runtime) {
    using Rescan = Result<std::optional<alert_media::AlertMediaLibrary>>;
    Rescan rescanned = Error("portable_media_scan_failed", "not run");
    try {
        auto job = [runtime] { return runtime::alerts::rescan_media_if_roots_changed(*runtime); };
        rescanned = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        log::warn("korvanel::server", "portable media scan task failed",
                  {log::Field{"message", "portable media scan task failed"}, log::Field{"error", e.what()}});
        co_return;
    }
    if (!rescanned.ok()) {
        log::warn("korvanel::server", "portable media scan failed",
                  {log::Field{"message", "portable media scan failed"},
                   log::Field{"error", rescanned.error().full_text()}});
        co_return;
    }
    if (!*rescanned) co_return;
    const alert_media::AlertMediaLibrary& library = **rescanned;
    using Reconcile = Result<std::optional<alerts::AlertSettings>>;
    Reconcile reconciled = Error("portable_media_reconcile_failed", "not run");
    try {
        auto job = [runtime, library] { return runtime::alerts::refresh_media_library(*runtime, library); };
        reconciled = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        reconciled = Error("portable_media_reconcile_failed", e.what());
    }
    if (!reconciled.ok()) {
        log::warn("korvanel::server", "cannot reconcile removed portable media",
                  {log::Field{"message", "cannot reconcile removed portable media"},
                   log::Field{"error", reconciled.error().full_text()}});
    } else if (*reconciled) {
        runtime::publish_alert_settings(*runtime, alerts::to_json(**reconciled));
    }
    runtime::publish_alert_media(*runtime, alert_media::to_json(library));
}

// Free space that counts as room again once the disk was full: enough for a
// long run of donations, so that a disk at its last pages does not make the
// notice come and go.
constexpr std::uintmax_t kRoomAgainBytes = std::uintmax_t{32} << 20;

// Tells the pages when writes start or stop failing for lack of space. A
// full disk is over once it has room again, even when nothing was written
// since; a used-up quota only once a write succeeds.
Awaitable<void> watch_storage_step(std::shared_ptr<runtime::AppRuntime> runtime, std::uint64_t& told) {
    storage_space::State state = storage_space::current();
    if (state.full && !state.quota) {
        auto job = [] {
            std::error_code ec;
            const auto info = std::filesystem::space(storage_space::data_folder(), ec);
            return !ec && info.available >= kRoomAgainBytes;
        };
        bool room = false;
        try {
            room = co_await run_blocking(std::move(job));
        } catch (const std::exception&) {
        }
        if (room) {
            storage_space::note_room_again();
            state = storage_space::current();
        }
    }
    if (state.generation == told) co_return;
    told = state.generation;
    runtime::publish_storage(*runtime, storage_status());
}

Awaitable<void> watch_font_and_media_folders(std::weak_ptr<runtime::AppRuntime> weak_runtime,
                                             std::filesystem::path font_root,
                                             std::shared_ptr<FontCatalogueLock> fonts) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto next = std::chrono::steady_clock::now();
    std::uint64_t storage_told = storage_space::current().generation;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        next += kWatchPeriod;
        auto runtime = weak_runtime.lock();
        if (!runtime) co_return;
        co_await watch_storage_step(runtime, storage_told);

        Result<FontCatalogue> scanned = Error("font_scan_failed", "not run");
        try {
            auto job = [font_root] { return scan_font_catalogue(font_root); };
            scanned = co_await run_blocking(std::move(job));
        } catch (const std::exception& e) {
            log::warn("korvanel::server", "font scan task failed",
                      {log::Field{"message", "font scan task failed"}, log::Field{"error", e.what()}});
            continue;
        }
        if (!scanned.ok()) {
            log::warn("korvanel::server", "font scan failed",
                      {log::Field{"message", "font scan failed"}, log::Field{"error", scanned.error().full_text()}});
            continue;
        }
        {
            std::unique_lock lock(fonts->mutex);
            if (scanned->version() != fonts->catalogue.version()) {
                fonts->catalogue = std::move(*scanned);
                runtime::publish_fonts(*runtime, fonts->catalogue.index);
            }
        }
        co_await watch_alert_media_step(runtime);
    }
}

}  // namespace

Router make_router(std::shared_ptr<ServerState> state) {
    auto impl = std::make_shared<RouterImpl>();
    impl->state = std::move(state);
    impl->routes = route_table();
    return Router(std::move(impl));
}

Awaitable<Result<BuiltRouter>> build_router(std::string control_token, std::shared_ptr<runtime::AppRuntime> runtime,
                                            async::ShutdownSignal shutdown_sender) {
    if (!runtime) co_return Error("runtime_missing", "build_router needs the application runtime");
    auto state = std::make_shared<ServerState>();
    state->runtime = runtime;
    state->configured_host = runtime->config.host;
    state->admin_token = runtime->config.admin_token;
    state->font_root = runtime->config.font_root;
    state->app_font_dir = runtime->config.root / "app-resources" / "fonts";
    state->control_token = std::move(control_token);
    state->shutdown = std::move(shutdown_sender);
    runtime::AppRuntime* raw = runtime.get();
    state->dashboard_origin = [raw] { return runtime::http_origin(*raw); };
    state->data_root = runtime->config.data_root;
    if (runtime->io != nullptr) {
        // A manifest location that is not public https stops the start here.
        auto updater = system::update_client(runtime->config, *runtime->io);
        if (!updater.ok()) co_return updater.error();
        state->updater = std::move(updater).value();
    }

    auto job = [root = state->font_root] { return scan_font_catalogue(root); };
    auto catalogue = co_await run_blocking(std::move(job));
    if (!catalogue.ok()) co_return catalogue.error();
    state->fonts->catalogue = std::move(*catalogue);

    const auto executor = co_await asio::this_coro::executor;
    auto watch = watch_font_and_media_folders(runtime, state->font_root, state->fonts);
    auto watcher = async::spawn(executor, std::move(watch));
    co_return BuiltRouter{make_router(std::move(state)), std::move(watcher)};
}

}  // namespace korvanel::server
