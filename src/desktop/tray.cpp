/*
 * Runs the Linux tray on a thread of its own and gives the caller a movable handle that owns that
 * thread and the eventfd used to stop it. Starting blocks until the thread reports through a
 * promise that the icon is up or why it is not, so a returned handle means the tray started. After
 * that the thread serves the buses until the eventfd becomes readable, and a later failure can
 * only be logged and passed on by raising the shutdown signal. Closing, destroying or assigning
 * over a handle takes the same path: wake, join, then close the descriptor.
 */
#include "desktop/tray.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "desktop/sni_tray.h"
#include "desktop/tray_machine.h"
#include "platform/platform.h"

namespace korvanel::desktop::windows {
namespace {

constexpr std::string_view kStartFailedPrefix = "Không tạo được biểu tượng Korvanel: ";

Error spawn_failed(std::string cause) {
    return Error("tray_spawn_failed", "Không khởi tạo được khay hệ thống")
        .with_cause(Error("system_error", std::move(cause)));
}

// Moves the callbacks out of the options, so they are spent afterwards; an empty one is replaced
// by the platform's own function.
TrayActions actions_from(TrayOptions& options) {
    TrayActions actions{std::move(options.open_url), std::move(options.show_dialog)};
    if (!actions.open_url) {
        actions.open_url = [](const std::string& url) { return platform::open_url_and_wait(url); };
    }
    if (!actions.show_dialog) {
        actions.show_dialog = [](const std::string& text) { platform::show_fatal_error("Korvanel", text); };
    }
    return actions;
}

Status run_tray(const std::string& url, const async::ShutdownSignal& window_signal,
                TrayOptions& options, int close_fd, std::promise<Status>& report, bool& reported) {
    // The backend is declared before the machine that is given it, so it is destroyed after it;
    // attach() then supplies the pointer back before connect() runs.
    SniTray backend(SniSettings{options.session_bus_address, options.system_bus_address,
                                options.retry_period});
    TrayMachine machine(url,
                        TrayShutdown{[window_signal] { return window_signal.is_raised(); },
                                     [window_signal] { window_signal.raise(); }},
                        actions_from(options), backend);
    backend.attach(machine);
    KV_TRY_STATUS(backend.connect());
    Status shown = machine.start();
    if (!shown.ok()) {
        return Error("tray_host_unavailable", "Desktop notification area is unavailable").with_cause(shown.error());
    }
    report.set_value(ok_status());
    // Tells tray_thread the promise is used up, since a second set_value would throw there outside
    // its try block.
    reported = true;
    log::info(kLogTarget, "Korvanel notification icon ready");
    return backend.run(close_fd);
}

void tray_thread(std::string url, async::ShutdownSignal window_signal, async::ShutdownSignal end_signal,
                 TrayOptions options, int close_fd, std::promise<Status> report) {
    name_this_thread("korvanel-tray");
    bool reported = false;
    Status result = ok_status();
    // An exception leaving a thread function would terminate the process, so it is turned into an
    // ordinary error result.
    try {
        result = run_tray(url, window_signal, options, close_fd, report, reported);
    } catch (const std::exception& e) {
        result = Error("tray_thread_failed", "Notification thread failed").with_cause(Error("exception", e.what()));
    }
    if (result.ok()) return;
    if (!reported) report.set_value(result);
    log::error(kLogTarget, "notification icon stopped", {{"error", result.error().full_text()}});
    end_signal.raise();
}

}  // namespace

TrayHandle::TrayHandle(TrayHandle&& other) noexcept
    : close_fd_(std::exchange(other.close_fd_, -1)), thread_(std::move(other.thread_)) {}

TrayHandle& TrayHandle::operator=(TrayHandle&& other) noexcept {
    if (this != &other) {
        // The old thread must be joined first: assigning over a joinable std::thread calls
        // std::terminate.
        close_tray(*this);
        close_fd_ = std::exchange(other.close_fd_, -1);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

TrayHandle::~TrayHandle() { close_tray(*this); }

Result<TrayHandle> start_tray(std::string_view dashboard_url, async::ShutdownSignal sender,
                              TrayOptions options) {
    KV_TRY_STATUS(check_dashboard_origin(dashboard_url));

    TrayHandle handle;
    handle.close_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (handle.close_fd_ < 0) return spawn_failed(std::strerror(errno));

    std::promise<Status> report;
    std::future<Status> reported = report.get_future();
    try {
        // The thread gets only the descriptor's number; ownership stays with the handle, which can
        // therefore be moved while the thread runs.
        handle.thread_ = std::thread(tray_thread, std::string(dashboard_url), sender.sender(), sender.sender(),
                                     std::move(options), handle.close_fd_, std::move(report));
    } catch (const std::system_error& e) {
        return spawn_failed(e.what());
    }

    Status outcome = ok_status();
    try {
        // Blocks until the thread reports; a promise destroyed without a value makes get() throw
        // future_error.
        outcome = reported.get();
    } catch (const std::future_error&) {
        outcome = Error("tray_thread_closed", "notification thread closed");
    }
    if (!outcome.ok()) {
        close_tray(handle);
        return Error("tray_start_failed", std::string(kStartFailedPrefix) + outcome.error().full_text());
    }
    return handle;
}

void close_tray(TrayHandle& handle) {
    if (handle.close_fd_ >= 0) {
        const std::uint64_t one = 1;
        // A failed write only happens with a full counter, which still wakes the thread.
        [[maybe_unused]] ssize_t written = ::write(handle.close_fd_, &one, sizeof one);
    }
    // Joining before the close keeps the descriptor number from being reused while the thread
    // still polls it.
    if (handle.thread_.joinable()) handle.thread_.join();
    if (handle.close_fd_ >= 0) {
        ::close(handle.close_fd_);
        // With -1 here and the thread joined, closing again does nothing.
        handle.close_fd_ = -1;
    }
}

}  // namespace korvanel::desktop::windows
