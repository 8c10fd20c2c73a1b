/*
 * Carries one sign-in from opening the window to handing the session back. It works in three
 * steps: under the session lock it joins a sign-in already stored or starts one, then it waits
 * with the lock released, then it takes the lock again to record the outcome. As the session may
 * change during the wait, the last step checks both the generation and the stored handle before
 * writing.
 */
#include "youtube_web_session/run_login.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "core/time.h"
#include "youtube_browser/start.h"

namespace korvanel::youtube_web_session {

namespace {

using S = YoutubeWebSessionState;
using youtube_browser::login::LoginHandle;

std::string login_now_text() { return time::format_rfc3339_shortest(time::now_utc_precise(), time::Offset::plus_zero); }

}  // namespace

asio::awaitable<std::optional<std::string>> run_login(YoutubeWebSession& session, async::IoRuntime& io,
                                                      std::uint64_t g, LoginOptions options) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Kept outside the locked block because the wait needs it. This copy also keeps the handle
    // alive if stop or logout drops the session's own.
    std::shared_ptr<LoginHandle> handle;
    {
        auto held = co_await session.lock().lock();
        auto& inner = session.inner();
        if (session.generation().load() != g) co_return "youtube_web_browser_closed";
        if (inner.logout_pending) co_return "youtube_web_session_logout_failed";
        if (!inner.status.supported) co_return "youtube_web_browser_unavailable";
        if (inner.login) {
            handle = inner.login;
        } else {
            if (inner.sign_in_opened) co_return "youtube_web_login_required";
            // Set before anything is tried, so a failed close or start also uses up the one
            // opening. stop and begin_start clear it.
            inner.sign_in_opened = true;
            inner.recovery_allowed = false;
            inner.status.signed_in = false;
            inner.chat_target_id.reset();
            // The sign-in browser starts from the same root, so the owned browser has to be closed
            // first. If that fails it is put back and no window opens.
            if (auto browser = std::move(inner.browser)) {
                auto closing = youtube_browser::close_browser(io, browser);
                auto closed = co_await std::move(closing);
                if (!closed.ok()) {
                    inner.browser = std::move(browser);
                    co_return "youtube_web_session_busy";
                }
            }
            if (inner.diagnostics.launch_attempts != UINT32_MAX) ++inner.diagnostics.launch_attempts;
            inner.diagnostics.last_launch_at = login_now_text();
            // Filled by the job or by the handler, so an exception from the worker follows the
            // same failure path as an ordinary start error.
            std::optional<Result<std::shared_ptr<LoginHandle>>> started;
            try {
                auto job = [root = session.root()] { return youtube_browser::login::start_sign_in(root); };
                started.emplace(co_await io.run_blocking(std::move(job)));
            } catch (const std::exception& e) {
                started.emplace(Error("youtube_browser_login_start_worker_failed",
                                      std::string("the sign-in start did not finish: ") + e.what()));
            }
            if (!started->ok()) {
                auto failure = youtube_browser::login::classify_failure(started->error());
                inner.status.startup_failure = failure;
                inner.diagnostics.last_launch_failure = failure;
                youtube_browser::login::log_launch_failure(failure);
                co_return "youtube_web_session_start_failed";
            }
            handle = std::move(**started);
            inner.status.state = S::login_required;
            inner.status.error.reset();
            inner.status.startup_failure.reset();
            inner.status.transport = "web";
            inner.status.remembered = true;
            // A stop or logout that arrived during the start is still waiting for the lock; it
            // will find the handle here and close the window.
            inner.login = handle;
        }
    }

    // The wait holds no lock: the session keeps answering while the streamer signs in.
    std::optional<std::string> code;
    auto waiting = youtube_browser::login::wait_login(io, handle, options.poll);
    auto limit = async::sleep_for(options.limit);
    // Whichever finishes first decides: index 0 is the sign-in wait, index 1 the time limit.
    auto ended = co_await (std::move(waiting) || std::move(limit));
    if (ended.index() == 0) {
        if (!std::get<0>(ended).ok()) code = "youtube_web_session_busy";
    } else {
        // The result is not needed, because the check on the handle below shows whether the
        // browser really ended.
        auto forcing = youtube_browser::login::stop_login(io, handle, true);
        (void)co_await std::move(forcing);
        code = "youtube_web_login_timeout";
    }

    auto held = co_await session.lock().lock();
    auto& inner = session.inner();
    if (session.generation().load() != g) co_return "youtube_web_browser_closed";
    // Someone else has already settled this sign-in. When two callers wait on one handle, the
    // first clears it and the second leaves here without changing the state again.
    if (inner.login != handle) co_return code;
    // The handle stays stored while its browser may still run, so ensure_browser keeps refusing
    // and a later stop can try again.
    if (handle->stop_pending.load() || handle->running()) {
        inner.status.state = S::login_required;
        inner.status.error = "youtube_web_session_busy";
        co_return "youtube_web_session_busy";
    }
    inner.login.reset();
    // Makes the next ensure_browser call a first launch, which skips both the 30 s hold and the
    // recovery_allowed check.
    inner.launched_in_run = false;
    if (code) {
        inner.status.state = S::login_required;
        inner.status.error = code;
    } else {
        inner.status.state = S::opening;
        inner.status.error.reset();
    }
    co_return code;
}

}  // namespace korvanel::youtube_web_session
