// One sign-in in the visible sign-in browser: the handle the web session
// keeps while it runs, the wait for the streamer to reach YouTube (or close
// the window), and the stop that closes the sign-in browser and frees the
// owned profile.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/mutex.h"
#include "core/error.h"
#include "youtube_browser/login/login_return.h"
#include "youtube_browser/start.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::youtube_browser::login {

namespace asio = boost::asio;

// Shared by the session and every worker that waits for or stops the sign-in.
struct LoginHandle {
    // The sign-in browser with its profile lease; emptied by a successful stop.
    std::mutex process_mutex;
    std::optional<LoginBrowser> process;
    // Stops of one sign-in run one after the other.
    async::AsyncMutex stop_lock;
    // Cleared once a stop has closed the sign-in browser.
    std::atomic<bool> stop_pending{true};
    login_return::WatcherFlags watcher;

    // The sign-in browser's process has not exited (asks without waiting).
    bool running();
};

// Blocking (run it on the blocking pool): starts the sign-in browser on the
// owned profile and its return watcher. A watcher that cannot start stops
// the new browser and fails the start ("youtube_web_login_detection_unavailable",
// "youtube_browser_process_observer_failed").
Result<std::shared_ptr<LoginHandle>> start_sign_in(const std::filesystem::path& data_root);

// What start_sign_in watches with. Test hook: tests put their own probes
// here.
void set_probe_factory_for_tests(login_return::ProbeFactory factory);
login_return::ProbeFactory probe_factory();

// Closes the sign-in browser (with `force` one that will not close is
// ended). A failed close keeps the browser in the handle for another try.
// Errors: "youtube_browser_login_stop_worker_failed", the close's codes
// ("youtube_browser_login_close_failed", "youtube_browser_login_close_timeout").
asio::awaitable<Status> stop_login(async::IoRuntime& io, std::shared_ptr<LoginHandle> handle, bool force);

// Looks every `poll` until the streamer has reached YouTube or the sign-in
// browser has gone, then stops it without force and answers that outcome.
asio::awaitable<Status> wait_login(async::IoRuntime& io, std::shared_ptr<LoginHandle> handle,
                                   std::chrono::milliseconds poll = std::chrono::milliseconds(200));

}  // namespace korvanel::youtube_browser::login
