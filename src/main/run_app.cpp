// The start-up and shutdown sequence: configuration, logging, the folder lock
// (or the hand-over to a copy that already runs), the loopback listener, the
// instance file, the runtime, the router and its serving; then the wait for
// the shutdown signal and the fixed order of the way down.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/io_runtime.h"
#include "chat_effects/feature.h"
#include "core/async/task.h"
#include "connectors/connectors.h"
#include "core/fatal.h"
#include "core/known_secrets.h"
#include "core/log.h"
#include "core/storage_space.h"
#include "desktop/tray.h"
#include "configuration_package/restore.h"
#include "main/shell.h"
#include "platform/atomic_file.h"
#include "platform/folder_lock.h"
#include "platform/open_files.h"
#include "platform/process.h"
#include "runtime/app_runtime.h"
#include "server/server.h"
#include "store/store.h"
#include "store/store_defaults.h"
#include "system/system.h"
#include "alert_runtime/register.h"
#include "overlay_runtime/overlay_features.h"
#include "music_runtime/music_control.h"
#include "music_runtime/register.h"
#include "support_runtime/register.h"
#include "throwing_sticker/feature.h"

namespace korvanel::main {
namespace fs = std::filesystem;
using configuration_package::restore::apply_pending_restore;
using configuration_package::restore::has_pending_restore;
using namespace std::chrono_literals;
namespace {

constexpr std::string_view kTarget = "korvanel";
constexpr auto kFolderLockWait = 75s;
constexpr auto kFolderLockPause = 250ms;
constexpr unsigned kPortCandidates = 200;
constexpr auto kHttpDrain = 3s;
constexpr std::string_view kVersion = "5.1.0";

// The first-run .env, owner-only, whole or not at all.
Result<bool> create_private_file(const fs::path& target, std::string_view content) {
    return platform::write_new_file_atomically(target, content, {.mode = 0600});
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// ---- Folder lock -----------------------------------------------------------

struct LockHeld {
    platform::FolderLock lock;
};
struct OtherCopyRuns {
    Instance instance;
};
// A stop signal arrived while waiting: nothing started, nothing to undo.
struct StoppedWhileWaiting {};
using LockOutcome = std::variant<LockHeld, OtherCopyRuns, StoppedWhileWaiting>;

asio::awaitable<Result<LockOutcome>> acquire_folder_lock(const AppConfig& config, const AppContext& ctx) {
    auto opened = platform::FolderLock::open(config.lock_path);
    if (!opened.ok()) {
        co_return Error("folder_lock_open_failed", "cannot open " + config.lock_path.string()).with_cause(opened.error());
    }
    platform::FolderLock lock = std::move(opened).value();
    const auto deadline = std::chrono::steady_clock::now() + kFolderLockWait;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        KV_CO_TRY(platform::LockAttempt attempt, lock.try_lock());
        if (attempt == platform::LockAttempt::locked) co_return LockOutcome(LockHeld{std::move(lock)});

        // The holder is confirmed only by a record of this program and root
        // whose copy answers its /health.
        if (std::optional<Instance> record = read_instance(config.instance_path);
            record && check_instance_owner(*record, config) && co_await probe_running_copy(*record, *ctx.io)) {
            co_return LockOutcome(OtherCopyRuns{std::move(*record)});
        }
        if (ctx.stop->requested()) co_return LockOutcome(StoppedWhileWaiting{});
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return Error("folder_lock_timeout",
                            "Korvanel folder này vẫn đang bị một process cũ khóa sau khi đã tự chờ. Hãy đóng process "
                            "Korvanel cũ rồi mở lại.");
        }
        pause.expires_after(kFolderLockPause);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// ---- Dashboard listener ----------------------------------------------------

struct DashboardListener {
    server::TcpAcceptor acceptor;
    std::uint16_t port;
    std::string url;
};

// The dashboard and its API trust loopback peers; it is never opened to the
// network.
bool is_allowed_host(const asio::ip::address& a) {
    if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
    return a.to_v6() == asio::ip::address_v6::loopback();
}

Result<DashboardListener> bind_dashboard_listener(asio::any_io_executor executor, const std::string& host,
                                                  std::uint16_t first_port) {
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) return Error("host_invalid", "HOST không hợp lệ: " + host);
    if (!is_allowed_host(address)) {
        return Error("host_not_loopback",
                     "HOST chỉ được dùng địa chỉ loopback 127.0.0.1 hoặc ::1; từ chối mở dashboard ra LAN/Internet.");
    }
    const unsigned last = std::min<unsigned>(first_port + kPortCandidates - 1, 65535);
    for (unsigned port = first_port; port <= last; ++port) {
        asio::ip::tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
        server::TcpAcceptor acceptor(executor);
        auto fail = [&](const boost::system::error_code& e) {
            return Error("bind_failed", "cannot bind " + address.to_string() + ":" + std::to_string(port))
                .with_cause(Error("system_error", e.message()));
        };
        acceptor.open(endpoint.protocol(), ec);
        if (ec) return fail(ec);
        // A restarted copy must not hand the listener to its own children.
        ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) return fail(ec);
        acceptor.bind(endpoint, ec);
        if (ec == asio::error::address_in_use) continue;
        if (ec) return fail(ec);
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec == asio::error::address_in_use) continue;
        if (ec) return fail(ec);
        std::string shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        return DashboardListener{std::move(acceptor), static_cast<std::uint16_t>(port),
                                 "http://" + shown + ":" + std::to_string(port)};
    }
    return Error("port_exhausted", "Không tìm thấy port trống từ " + std::to_string(first_port) + " đến " +
                                       std::to_string(last) + ".");
}

// ---- Restart after a staged restore ---------------------------------------

// The new start keeps the launch mode: a console start comes back as one
// (the tray mode would fail where no tray host runs).
Status restart_after_restore(const AppConfig& config, LaunchMode mode) {
    const std::string root = config.root.string();
    platform::mark_descriptors_close_on_exec();
    std::vector<std::string> args;
    if (mode == LaunchMode::Console) args.push_back("--console");
    auto spawned = platform::spawn_self(std::move(args), config.root, {{"KORVANEL_ROOT", root}});
    if (!spawned.ok()) {
        return Error("restart_failed", "Không tự mở lại được Korvanel. Hãy mở app một lần nữa để khôi phục.")
            .with_cause(spawned.error());
    }
    return {};
}

// ---- The running phase and the way down ------------------------------------

struct Running {
    AppConfig config;
    LaunchMode mode = LaunchMode::Tray;
    std::shared_ptr<runtime::AppRuntime> app;
    async::TaskHandle router_background;
    std::optional<server::HttpServing> serving;
    std::optional<desktop::windows::TrayHandle> tray;
};

// Waits for the serving to end on its own or for the shutdown signal, then
// drains for at most 3 seconds. Returns the serving's outcome.
asio::awaitable<Status> serve_until_shutdown(Running& run, const async::ShutdownSignal& signal) {
    using namespace asio::experimental::awaitable_operators;
    server::HttpServing& serving = *run.serving;
    // The serving ends on its own only when its accept loop fails. Its wait
    // is renewed every hour so that no deadline arithmetic nears overflow.
    async::ShutdownSignal exit = signal.receiver();
    for (;;) {
        auto first = co_await (serving.wait_finished(std::chrono::milliseconds(1h)) || exit.wait());
        if (first.index() == 1) break;
        if (std::get<0>(first)) co_return serving.outcome();
    }

    serving.stop_accepting();
    if (co_await serving.wait_finished(std::chrono::duration_cast<std::chrono::milliseconds>(kHttpDrain))) {
        co_return serving.outcome();
    }
    log::info(kTarget, "HTTP drain elapsed; closing remaining connections on shutdown");
    serving.stop_now();
    co_return Status{};
}

asio::awaitable<Status> shut_down(Running& run, Status serving_outcome, async::IoRuntime& io) {
    run.router_background.abort();
    // Blocking jobs capture only pointers and references, and are named
    // before they are awaited: g++ 12 may destroy a lambda built inside a
    // co_await expression twice, which is harmless only for such captures.
    auto stop_runtime = [app = run.app.get()] { runtime::shutdown(*app); };
    co_await io.run_blocking(std::move(stop_runtime));
    if (run.tray) {
        auto close = [tray = &*run.tray] { desktop::windows::close_tray(*tray); };
        co_await io.run_blocking(std::move(close));
    }

    auto check = [app = run.app.get()] { return store::check_integrity(*app->store); };
    KV_CO_TRY(store::IntegrityReport report, co_await io.run_blocking(std::move(check)));
    if (!report.clean()) co_return Error("integrity_failed", store::integrity_failure_text(report));
    log::info(kTarget, "Korvanel stopped cleanly");

    if (!serving_outcome.ok()) {
        co_return Error("http_server_failed", "HTTP server stopped with error").with_cause(serving_outcome.error());
    }
    if (has_pending_restore(run.config)) KV_CO_TRY_STATUS(restart_after_restore(run.config, run.mode));
    co_return Status{};
}

}  // namespace

void StopRelay::request() {
    requested_.store(true);
    std::lock_guard lock(mu_);
    if (sender_) sender_.raise();
}

void StopRelay::attach(const async::ShutdownSignal& sender) {
    std::lock_guard lock(mu_);
    sender_ = sender.sender();
    if (requested_.load()) sender_.raise();
}

void StopRelay::detach() {
    std::lock_guard lock(mu_);
    sender_ = async::ShutdownSignal();
}

namespace {

// What lives for the whole run and outlasts its steps: the configuration,
// which the wording of a failed start needs, and the log writer, which must
// still run while that wording is logged.
struct RunHold {
    std::optional<AppConfig> config;
    std::unique_ptr<log::WriterGuard> log_guard;
};

asio::awaitable<Status> run_app_steps(const AppContext& ctx, RunHold& hold) {
    async::IoRuntime& io = *ctx.io;

    // 1-2. Configuration; --shutdown stops here.
    KV_CO_TRY(hold.config, load_app_config(ctx.embedded_env_example, create_private_file));
    const AppConfig& config = *hold.config;
    if (ctx.mode == LaunchMode::Shutdown) co_return co_await request_shutdown(config, io);

    // The credentials the configuration carries never leave in clear from
    // here on; the connector addresses join when their settings are read.
    known_secrets::remember({config.admin_token.value_or(""), config.gank_webhook_secret.value_or(""),
                             config.support_dsn});
    // A write refused for lack of space names this folder to the streamer.
    storage_space::set_data_folder(config.data_root);

    // 3-4. Crash marker and logging (held until the end of this function).
    system::install_crash_marker_hook(config.data_root);
    KV_CO_TRY(hold.log_guard, log::install({.log_root = config.log_root, .filter = {}, .console = true}));
    if (!ctx.stop_watch_installed) log::warn(kTarget, "Console shutdown signal unavailable; retaining other exit controls");

    // 5. Folder lock, or the copy that already runs on this root.
    KV_CO_TRY(LockOutcome outcome, co_await acquire_folder_lock(config, ctx));
    if (auto* other = std::get_if<OtherCopyRuns>(&outcome)) {
        print("Korvanel đã chạy tại " + other->instance.url + "\n");
        // check_instance_url already passed inside the probe: the URL is loopback.
        open_dashboard_unless_disabled(other->instance.url);
        co_return Status{};
    }
    if (std::holds_alternative<StoppedWhileWaiting>(outcome)) co_return Status{};
    platform::FolderLock folder_lock = std::move(std::get<LockHeld>(outcome).lock);

    // Every page, socket and file served takes a descriptor; the soft limit's
    // customary 1,024 runs out long before the hard one. The HTTP serving
    // sizes its connection limit from what is in force here.
    if (auto files = platform::raise_open_file_limit(); files.ok()) {
        log::debug(kTarget, "open-file limit", {log::num("soft", static_cast<long long>(files->soft)),
                                                log::num("hard", static_cast<long long>(files->hard))});
    } else {
        log::warn(kTarget, "open-file limit not raised", {log::Field{"error", files.error().full_text()}});
    }

    // 6-7. Store defaults and a staged restore.
    auto defaults = [&config] {
        return store::store_defaults::install({config.packaged, config.root, config.writable_root});
    };
    KV_CO_TRY_STATUS(co_await io.run_blocking(std::move(defaults)));
    auto restore = [&config] { return apply_pending_restore(config); };
    KV_CO_TRY_STATUS(co_await io.run_blocking(std::move(restore)));

    // 8-10. Listener, control token, instance file.
    KV_CO_TRY(DashboardListener listener, bind_dashboard_listener(io.executor(), config.host, config.port));
    KV_CO_TRY(std::string control_token, generate_control_token());
    known_secrets::remember({control_token});
    {
        Instance instance;
        instance.app_id = std::string(kInstanceAppId);
        instance.pid = static_cast<std::uint32_t>(::getpid());
        instance.port = listener.port;
        instance.url = listener.url;
        instance.root = config.root.string();
        auto exe = platform::executable_path();
        instance.executable = exe.ok() ? exe->string() : std::string();
        instance.started_at = instance_started_at_now();
        instance.control_token = control_token;
        auto write = [&instance, &config] { return write_instance(instance, config.instance_path); };
        KV_CO_TRY_STATUS(co_await io.run_blocking(std::move(write)));
    }

    // 11-13. The runtime and its dashboard origin. The platform clients are
    // offered to the supervisor first: building the runtime starts the first
    // reconciliation of the connector tasks.
    connectors::register_connector_tasks();
    runtime::alerts::register_feature();
    runtime::overlay_features::register_feature();
    runtime::music::register_feature();
    throwing_sticker::register_feature();
    chat_effects::register_feature();
    runtime::support::register_feature();
    Running run;
    run.mode = ctx.mode;
    run.config = config;
    auto build = [&config, &io] { return runtime::build(config, io); };
    KV_CO_TRY(run.app, co_await io.run_blocking(std::move(build)));
    KV_CO_TRY_STATUS(runtime::set_http_origin(*run.app, listener.url));
    // The skip hotkey and, when music is on, the engine install.
    auto start_music = [app = run.app.get()] { runtime::music::start_music(*app); };
    co_await io.run_blocking(std::move(start_music));

    // 14-15. The shutdown signal and the router.
    async::ShutdownSignal signal = async::ShutdownSignal::create();
    ctx.stop->attach(signal);
    struct Detach {
        StopRelay* relay;
        ~Detach() { relay->detach(); }
    } detach_on_return{ctx.stop};
    KV_CO_TRY(server::BuiltRouter built, co_await server::build_router(control_token, run.app, signal.sender()));
    run.router_background = built.background;

    // 16. The tray.
    if (ctx.mode == LaunchMode::Tray) {
        // start_tray waits for the tray host, so it runs off the io threads.
        auto start = [url = &listener.url, sender = &signal] {
            return desktop::windows::start_tray(*url, sender->sender());
        };
        auto tray = co_await io.run_blocking(std::move(start));
        if (!tray.ok()) {
            run.router_background.abort();
            auto stop_runtime = [app = run.app.get()] { runtime::shutdown(*app); };
            co_await io.run_blocking(std::move(stop_runtime));
            co_return tray.error();
        }
        run.tray.emplace(std::move(tray).value());
    }

    // 17-18. Tell the streamer where the dashboard is, and open it.
    print("\nKorvanel V" + std::string(kVersion) + " đang chạy tại " + listener.url + "\nDữ liệu: " +
          config.data_root.string() + "\n");
    if (ctx.has_console) {
        print("Nhấn Ctrl+C để tắt.\n\n");
    } else {
        log::info(kTarget, "Running in system tray; Open dashboard or Exit Korvanel from the icon");
    }
    open_dashboard_unless_disabled(listener.url);

    // 19. Serve until the signal, then go down in order.
    auto serving = server::serve(std::move(listener.acceptor), built.router, signal.receiver());
    Status serving_outcome;
    if (serving.ok()) {
        run.serving.emplace(std::move(serving).value());
#ifdef KORVANEL_TEST_SEAM
        // Test builds only: a fatal error on demand, so that the crash marker
        // can be checked from outside the process.
        if (const char* fatal = std::getenv("KORVANEL_TEST_FATAL"); fatal != nullptr && *fatal != '\0') KV_FATAL(fatal);
#endif
        serving_outcome = co_await serve_until_shutdown(run, signal);
    } else {
        serving_outcome = serving.error();
    }
    Status down = co_await shut_down(run, serving_outcome, io);
    (void)folder_lock;  // released only when this function returns
    co_return down;
}

}  // namespace

asio::awaitable<Status> run_app(const AppContext& ctx) {
    RunHold hold;
    auto steps = run_app_steps(ctx, hold);
    Status outcome = co_await std::move(steps);
    if (!outcome.ok()) outcome = explain_start_failure(outcome.error(), hold.config ? &*hold.config : nullptr);
    co_return outcome;
}

}  // namespace korvanel::main
