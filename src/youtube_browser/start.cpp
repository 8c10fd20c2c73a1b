/*
 * Starts the owned browser, falls back to another installed family when one fails, and closes it
 * again. start_owned_browser repeats start_once, which launches on the blocking pool, checks the
 * pipes with a first command, waits for the start-up page and then saves the choice of family.
 * Once the process runs, a failed step closes it before the error is returned. Errors carry the
 * family they concern, which is how the loop knows what to rule out. start_login_browser is a
 * separate, synchronous path that returns the process and its lease without opening a DevTools
 * connection.
 */
#include "youtube_browser/start.h"

#include <algorithm>
#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "core/log.h"
#include "youtube_browser/launch_failure.h"

namespace korvanel::youtube_browser {

namespace {

constexpr std::string_view kStartTarget = "korvanel::youtube_browser";
constexpr auto kStartupPageLimit = std::chrono::seconds(10);
// Applies to page closing and to Browser.close separately, so the polite part of close_browser can
// take about 2 + 2 seconds before the wait for the exit begins.
constexpr auto kCloseStepLimit = std::chrono::seconds(2);
constexpr auto kExitWait = std::chrono::milliseconds(2000);

// Failures that point at the browser, not at the profile.
constexpr std::array<std::string_view, 8> kRetryCodes = {
    "youtube_browser_cdp_timeout",          "youtube_browser_disconnected",
    "youtube_browser_cdp_command_failed",   "youtube_browser_window_unavailable",
    "youtube_browser_window_hide_failed",   "youtube_browser_process_start_failed",
    "youtube_browser_pipe_handshake_failed", "youtube_browser_startup_target_unavailable",
};

Error start_err(std::string code, std::string message) { return Error(std::move(code), std::move(message)); }

using BrowserPtr = std::shared_ptr<OwnedBrowser>;

// The blocking half of a start: profile, process, pipes.
Result<BrowserPtr> launch_on_pool(const std::filesystem::path& data_root, bool visible,
                                  const std::vector<BrowserFamily>& tried) {
    KV_TRY_STATUS(process::require_installed());
    KV_TRY(auto lease, profile_choice::choose(data_root, tried));
    // Copied out because the lease is moved into the browser below. Errors are tagged with it so
    // that start_owned_browser can add it to `tried`.
    const BrowserFamily family = lease.choice->family;
    auto launched = process::launch(lease, visible, family);
    if (!launched.ok()) return with_family(launched.error(), family);
    auto connection = start_pipe_threads(std::move(launched->reply_read), std::move(launched->command_write));
    // The process already runs and no OwnedBrowser holds it yet, so it has to be stopped here.
    if (!connection.ok()) {
        (void)process::stop_owned_job(launched->process);
        return with_family(connection.error(), family);
    }
    return std::make_shared<OwnedBrowser>(std::move(*connection), std::move(launched->process), std::move(lease),
                                          visible, family);
}

asio::awaitable<Result<BrowserPtr>> start_once(async::IoRuntime& io, std::filesystem::path data_root, bool visible,
                                               std::vector<BrowserFamily> tried) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::optional<Result<BrowserPtr>> launched;
    try {
        // Captured by value, so the job on the pool does not depend on this coroutine's variables.
        auto job = [data_root, visible, tried] { return launch_on_pool(data_root, visible, tried); };
        launched.emplace(co_await io.run_blocking(std::move(job)));
    } catch (const std::exception& e) {
        co_return start_err("youtube_browser_start_worker_failed", std::string("the browser start did not finish: ") + e.what());
    }
    if (!launched->ok()) co_return launched->error();
    // From here a browser is running, and the failure paths below close it before returning.
    BrowserPtr browser = std::move(**launched);
    const BrowserFamily family = browser->family();

    // The first command shows that both pipes work, since it has to go out on one and be answered
    // on the other. The original error is kept as the cause under the handshake code.
    auto version = co_await call(browser, "Browser.getVersion", Json::object());
    if (!version.ok()) {
        (void)co_await close_browser(io, browser);
        co_return with_family(start_err("youtube_browser_pipe_handshake_failed", "the browser did not answer over its pipes")
                                  .with_cause(version.error()),
                              family);
    }

    auto page = open_startup_target(browser);
    auto limit = async::sleep_for(kStartupPageLimit);
    auto opened = co_await (std::move(page) || std::move(limit));
    // Index 0 means open_startup_target finished, well or badly. Otherwise the 10 seconds ran out
    // and the unfinished attempt was cancelled.
    Status page_status = opened.index() == 0
                             ? std::get<0>(std::move(opened))
                             : Status(start_err("youtube_browser_startup_target_unavailable", "no start-up page in time"));
    if (!page_status.ok()) {
        (void)co_await close_browser(io, browser);
        co_return with_family(start_err("youtube_browser_startup_target_unavailable", "the browser kept no single blank page")
                                  .with_cause(page_status.error()),
                              family);
    }

    // browser.json names the family that really started.
    std::optional<Status> saved;
    try {
        auto job = [browser] {
            // The record is shared with close_browser, so it is read under the mutex, and it may
            // be empty if the browser was closed in the meantime.
            std::lock_guard lk(browser->process_mutex());
            auto& record = browser->record_locked();
            if (!record) return Status(start_err("youtube_browser_disconnected", "the owned browser is closed"));
            return profile_choice::save_choice(record->lease);
        };
        saved.emplace(co_await io.run_blocking(std::move(job)));
    } catch (const std::exception& e) {
        // The failure is stored instead of handled here because co_await is not allowed inside a
        // catch block, and close_browser has to be awaited.
        saved.emplace(start_err("youtube_browser_start_worker_failed", e.what()));
    }
    if (!saved->ok()) {
        (void)co_await close_browser(io, browser);
        co_return saved->error();
    }
    co_return browser;
}

}  // namespace

// Exact comparison. The loop below passes the code from classify_failure, not the raw one of the
// failure.
bool start_may_try_another_family(std::string_view code) {
    return std::find(kRetryCodes.begin(), kRetryCodes.end(), code) != kRetryCodes.end();
}

asio::awaitable<Result<BrowserPtr>> start_owned_browser(async::IoRuntime& io, std::filesystem::path data_root,
                                                        bool visible) {
    // Grows by one family per extra round and holds no duplicates, which is what ends the loop.
    // With A and B installed, a retryable failure of A gives {A} and a second round; if B fails
    // the same way the list is {A, B}, nothing is untried, and B's failure is returned.
    std::vector<BrowserFamily> tried;
    for (;;) {
        auto started = co_await start_once(io, data_root, visible, tried);
        if (started.ok()) co_return std::move(*started);
        const Error failure = started.error();
        const auto family = family_of(failure);
        const auto classified = login::classify_failure(failure);
        // Another family is tried only when this failure ruled one out: a
        // failure that names none (a busy profile) would otherwise start the
        // same family again and again.
        bool added = false;
        if (family && start_may_try_another_family(classified.code) &&
            std::find(tried.begin(), tried.end(), *family) == tried.end()) {
            tried.push_back(*family);
            added = true;
        }
        bool untried = false;
        if (added) {
            for (const auto& b : process::find_installed()) {
                untried = untried || std::find(tried.begin(), tried.end(), b.family) == tried.end();
            }
        }
        if (!untried) co_return failure;
        // `family` holds a value here: `untried` can be true only after `added`, which requires
        // one.
        log::warn(kStartTarget, "Trying another installed browser with separate owned storage",
                  {{"error_code", classified.code}, {"browser", std::string(family_name(*family))}});
    }
}

asio::awaitable<Status> close_browser(async::IoRuntime& io, BrowserPtr browser) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Held until the coroutine ends, so two closes of one browser run in turn. After a successful
    // first one, the second finds no record and returns ok.
    auto held = co_await browser->operation_lock().lock();
    // Asks the browser to close by itself first. The results are ignored because the job is
    // stopped further down in either case.
    if (is_alive(*browser) && browser->has_record()) {
        auto pages = close_page_targets(browser);
        auto pages_limit = async::sleep_for(kCloseStepLimit);
        (void)co_await (std::move(pages) || std::move(pages_limit));
        auto closed = co_await call_with_timeout(browser, kCloseStepLimit, "Browser.close", Json::object());
        (void)closed;
    }
    // Fails calls still waiting for a reply before the process is taken away.
    browser->connection()->disconnect();
    auto record = browser->take_record();
    if (!record) co_return ok_status();
    // Shared by the job and this coroutine: the job releases the record after a successful stop,
    // and after a failed one it is still here to be put back.
    auto holder = std::make_shared<std::optional<OwnedBrowser::Record>>(std::move(record));
    std::optional<Status> stopped;
    try {
        auto job = [holder]() -> Status {
            auto& rec = **holder;
            // Lets the browser finish its own exit for up to 2 seconds before the job is stopped.
            process::wait_for_exit(rec.process, kExitWait);
            Status st = process::stop_owned_job(rec.process);
            // Released here, off the io threads: the guard joins, the job and
            // the pins close and the session lock goes.
            if (st.ok()) holder->reset();
            return st;
        };
        stopped.emplace(co_await io.run_blocking(std::move(job)));
    } catch (const std::exception& e) {
        co_return start_err("youtube_browser_stop_worker_failed", std::string("the browser stop did not finish: ") + e.what());
    }
    if (!stopped->ok()) {
        // Gives the record back so that the browser still owns its process and a later close can
        // try the stop again.
        if (*holder) browser->put_back_record(std::move(**holder));
        co_return *stopped;
    }
    co_return ok_status();
}

Result<LoginBrowser> start_login_browser(const std::filesystem::path& data_root) {
    KV_TRY_STATUS(process::require_installed());
    // The empty list rules out no family, and there is no fallback: a failed launch goes straight
    // back to the caller.
    KV_TRY(auto lease, profile_choice::choose(data_root, {}));
    if (!lease.choice) return start_err("youtube_browser_profile_unavailable", "no browser was chosen for the sign-in");
    const BrowserFamily family = lease.choice->family;
    auto launched = process::launch_login(lease, family);
    if (!launched.ok()) return with_family(launched.error(), family);
    // The choice is saved only after the process has started. If saving fails, the process is
    // stopped, because the caller receives just the error and could not stop it.
    if (Status saved = profile_choice::save_choice(lease); !saved.ok()) {
        (void)process::stop_owned_job(*launched);
        return saved.error();
    }
    // Process and lease leave together, so the caller owns both.
    return LoginBrowser{std::move(*launched), std::move(lease)};
}

}  // namespace korvanel::youtube_browser
