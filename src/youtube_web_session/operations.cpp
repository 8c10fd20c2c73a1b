/*
 * Runs the owned browser's life for one session: launch and relaunch, stop, a new start, logout,
 * and the reports a running web task sends back. Each coroutine takes the session lock before it
 * touches the shared inner record, and some keep it across slow browser work. The generation
 * counter sits outside that lock: stop and logout raise it before they wait, so a launch already
 * under way finds out at its next check. Functions that take g compare it under the lock and give
 * up on a mismatch. The plain functions at the end turn error codes and the discovery answer into
 * states, without touching the session.
 */
#include "youtube_web_session/operations.h"

#include "core/ids.h"
#include "core/async/io_runtime.h"
#include "core/time.h"
#include "youtube_browser/profile.h"
#include "youtube_browser/start.h"

namespace korvanel::youtube_web_session {

namespace {

using S = YoutubeWebSessionState;
using Clock = std::chrono::steady_clock;


std::string now_text() { return time::format_rfc3339_shortest(time::now_utc_precise(), time::Offset::plus_zero); }

// Stays at the maximum instead of wrapping: a counter at 4294967295 is left as it is, so a
// long-lived session never falls back to 0.
void saturating_add(std::uint32_t& counter) {
    if (counter != UINT32_MAX) ++counter;
}

}  // namespace

// The lock is held through closing and launching, so two callers cannot start two browsers: the
// second waits, then finds the first one's browser alive. Because the generation can still move
// meanwhile, it is read again after the close and after the launch.
asio::awaitable<Result<std::shared_ptr<youtube_browser::OwnedBrowser>>> ensure_browser(YoutubeWebSession& session,
                                                                                        async::IoRuntime& io,
                                                                                        std::uint64_t g) {
    auto held = co_await session.lock().lock();
    auto& inner = session.inner();
    if (session.generation().load() != g) co_return Error::coded("youtube_web_browser_closed");
    if (inner.logout_pending) co_return Error::coded("youtube_web_session_logout_failed");
    if (inner.login) co_return Error::coded("youtube_web_login_in_progress");
    // Set before the checks on the browser, so the transport is reported even when the launch
    // below is refused or held back.
    inner.status.transport = "web";
    const bool present = inner.browser != nullptr;
    if (present && youtube_browser::is_alive(*inner.browser)) co_return inner.browser;
    if (present && !inner.browser->hidden()) {
        // The streamer closed a browser they had been shown: not reopened behind their back.
        inner.recovery_allowed = false;
        co_return Error::coded("youtube_web_browser_closed");
    }
    // True when this launch replaces an earlier one. A dead hidden browser shows that directly;
    // after a failed launch there is no browser to see, and launched_in_run tells it instead.
    bool recovery = present;
    if (inner.launched_in_run) {
        // Applies only after a launch in this run. A finished sign-in leaves recovery_allowed
        // false but clears launched_in_run, so the launch that follows it gets past this check.
        if (!inner.recovery_allowed) co_return Error::coded("youtube_web_browser_closed");
        if (!inner.status.supported) co_return Error::coded("youtube_web_browser_unavailable");
        recovery = true;
    } else if (!inner.status.supported) {
        co_return Error::coded("youtube_web_browser_unavailable");
    }
    const auto now = Clock::now();
    // The 30 s hold is between launches of one run; the first launch of a
    // run, also the one after a sign-in, has nothing to wait for.
    const bool held_back = inner.launched_in_run || present;
    if (held_back && inner.relaunch_not_before && now < *inner.relaunch_not_before) {
        co_return Error::coded("youtube_web_browser_recovering");
    }
    // Set before the attempt, so a failed close or launch also uses up the 30 s. An attempt at
    // second 100 holds callers back at second 110 and lets them through from second 130.
    inner.relaunch_not_before = now + std::chrono::seconds(30);
    if (present) {
        auto old = std::move(inner.browser);
        auto closed = co_await youtube_browser::close_browser(io, old);
        if (!closed.ok()) {
            // The browser goes back into the record, so the session still owns it and the next
            // attempt tries the close again.
            inner.browser = std::move(old);
            co_return Error::coded("youtube_web_browser_recovering");
        }
    }
    // The close may have suspended for a while, and stop or logout can raise the generation
    // without holding the lock. Launching now would open a browser for a run that has ended.
    if (session.generation().load() != g) co_return Error::coded("youtube_web_browser_closed");
    // Marked before the launch is tried: a failed first launch also counts, so the next call is
    // treated as a recovery and has to respect the hold.
    inner.launched_in_run = true;
    inner.recovery_allowed = true;
    // What was found with the previous browser is dropped before the new one starts, so no reader
    // takes an old target or video for a current one.
    inner.chat_target_id.reset();
    inner.status.detected_video_id.reset();
    inner.status.state = S::opening;
    if (recovery) {
        saturating_add(inner.diagnostics.browser_recoveries);
        inner.diagnostics.last_recovery_at = now_text();
    }
    auto started = co_await youtube_browser::start_owned_browser(io, session.root(), false);
    // Counted once the start has returned, whether it succeeded or not.
    saturating_add(inner.diagnostics.launch_attempts);
    inner.diagnostics.last_launch_at = now_text();
    if (!started.ok()) {
        auto failure = youtube_browser::login::classify_failure(started.error());
        inner.status.startup_failure = failure;
        inner.diagnostics.last_launch_failure = failure;
        youtube_browser::login::log_launch_failure(failure);
        inner.status.state = S::error;
        if (youtube_browser::profile::owner_refused(failure.code)) {
            // A profile copied from elsewhere fails the same way every time:
            // no relaunch in this run, and the dashboard names the reason,
            // which a logout mends.
            inner.recovery_allowed = false;
            inner.status.error = failure.code;
            co_return Error::coded(failure.code);
        }
        // recovery_allowed stays true here, unlike for a refused profile, so a call after the hold
        // may launch again.
        inner.status.error = "youtube_web_browser_recovering";
        co_return Error::coded("youtube_web_browser_recovering");
    }
    // The run ended during the launch. The new browser is closed without ever being stored, and
    // the stop or logout waiting for the lock then writes the final state.
    if (session.generation().load() != g) {
        (void)co_await youtube_browser::close_browser(io, *started);
        co_return Error::coded("youtube_web_browser_closed");
    }
    // The state stays "opening" after a successful launch; a later set_state with the same
    // generation moves it on.
    inner.browser = *started;
    inner.status.remembered = true;
    inner.status.error.reset();
    inner.status.startup_failure.reset();
    co_return inner.browser;
}

// The generation is raised before the lock is requested. A launch holding the lock then notices
// the change after its current wait and closes its own browser, and stop goes on from there.
asio::awaitable<void> stop(YoutubeWebSession& session, async::IoRuntime& io) {
    session.generation().fetch_add(1);
    session.login_requested().store(false);
    auto held = co_await session.lock().lock();
    auto& inner = session.inner();
    inner.recovery_allowed = false;
    inner.relaunch_not_before.reset();
    inner.chat_target_id.reset();
    inner.status.channel_url.reset();
    inner.status.detected_video_id.reset();
    inner.status.transport.reset();
    inner.status.signed_in = false;
    // Lets a later run open the sign-in window by itself once more.
    inner.sign_in_opened = false;
    // Moving the handle out empties inner.login. If the sign-in browser cannot be stopped the
    // handle is put back, so a later stop or logout can still reach it.
    if (auto login = std::move(inner.login)) {
        auto stopping = youtube_browser::login::stop_login(io, login, true);
        auto stopped = co_await std::move(stopping);
        if (!stopped.ok()) {
            inner.login = std::move(login);
            inner.status.state = S::error;
            inner.status.error = "youtube_web_session_busy";
            // Together with recovery_allowed being false, this closes the launch path in
            // ensure_browser.
            inner.launched_in_run = true;
            co_return;
        }
    }
    if (inner.browser) {
        auto browser = std::move(inner.browser);
        (void)co_await youtube_browser::close_browser(io, browser);
    }
    // Without a pending logout the next launch counts as the first of its run and does not wait.
    // With one, the state and error it left stay visible, because the block below is skipped.
    inner.launched_in_run = inner.logout_pending;
    if (!inner.logout_pending) {
        inner.status.state = S::anonymous;
        inner.status.error.reset();
    }
}

// Either keeps what is already working or clears the record for a fresh run. The generation is
// raised only on the path that reaches the end; a live browser that is kept also keeps its
// generation.
asio::awaitable<Result<bool>> begin_start(YoutubeWebSession& session, async::IoRuntime& io) {
    auto held = co_await session.lock().lock();
    auto& inner = session.inner();
    if (inner.logout_pending) co_return Error::coded("youtube_web_session_logout_failed");
    if (inner.login) {
        // The streamer is still signing in: that goes on undisturbed.
        if (inner.login->running()) co_return false;
        // Reached when the sign-in has ended but its handle is still stored. It is stopped without
        // force, and on failure the handle stays in place because it was not moved out.
        auto stopping = youtube_browser::login::stop_login(io, inner.login, false);
        auto stopped = co_await std::move(stopping);
        if (!stopped.ok()) co_return Error::coded("youtube_web_session_busy");
        inner.login.reset();
        inner.launched_in_run = false;
    }
    // An explicit start allows the sign-in window to open again, even when a live browser is kept
    // below.
    inner.sign_in_opened = false;
    if (!inner.status.supported) co_return Error::coded("youtube_web_browser_unavailable");
    // With a live browser the state decides. In the listed states the task has given up or waits
    // for the user, so a restart is worthwhile; in others, such as "connected" or
    // "waiting_for_live", it goes on undisturbed.
    if (inner.browser && youtube_browser::is_alive(*inner.browser)) {
        switch (inner.status.state) {
            case S::anonymous:
            case S::login_required:
            case S::permission_required:
            case S::closed:
            case S::error: co_return true;
            default: co_return false;
        }
    }
    if (inner.browser) {
        auto old = std::move(inner.browser);
        auto closed = co_await youtube_browser::close_browser(io, old);
        if (!closed.ok()) {
            inner.browser = std::move(old);
            co_return Error::coded("youtube_web_session_busy");
        }
    }
    // From here on, calls carrying the earlier number are turned away, so the restarted task must
    // use the new value.
    session.generation().fetch_add(1);
    inner.chat_target_id.reset();
    inner.status.detected_video_id.reset();
    inner.status.state = S::opening;
    inner.status.signed_in = false;
    inner.status.transport = "web";
    inner.status.error.reset();
    // Clearing this and the hold lets ensure_browser launch at once, as the first launch of the
    // run.
    inner.launched_in_run = false;
    inner.recovery_allowed = true;
    inner.relaunch_not_before.reset();
    inner.status.startup_failure.reset();
    co_return true;
}

// The order matters: mark the logout, stop the sign-in, close the browser, and only then delete
// the profiles. A failure at any step returns early with logout_pending still set, which makes
// ensure_browser, begin_start and run_login refuse; calling logout again repeats the whole
// sequence.
asio::awaitable<std::optional<std::string>> logout(YoutubeWebSession& session, async::IoRuntime& io) {
    session.generation().fetch_add(1);
    session.login_requested().store(false);
    auto held = co_await session.lock().lock();
    auto& inner = session.inner();
    // Records the failure and returns the same code. The code is copied into the status first,
    // since the return moves it away.
    auto failed_with = [&inner](std::string code) {
        inner.status.state = S::error;
        inner.status.error = code;
        return std::optional<std::string>(std::move(code));
    };
    inner.recovery_allowed = false;
    inner.relaunch_not_before.reset();
    inner.chat_target_id.reset();
    inner.status.channel_url.reset();
    inner.status.detected_video_id.reset();
    inner.status.transport.reset();
    inner.status.signed_in = false;
    inner.launched_in_run = true;
    inner.logout_pending = true;
    inner.status.state = S::closed;
    inner.status.error.reset();
    const std::filesystem::path root = session.root();
    auto mark = [root] { return youtube_browser::profile::write_logout_marker(root); };
    // The file work runs as a blocking job so it does not hold up the coroutine's thread. If the
    // marker cannot be written, no browser has been closed and no profile removed yet.
    auto marked = co_await io.run_blocking(std::move(mark));
    if (!marked.ok()) co_return failed_with("youtube_web_session_logout_failed");
    if (auto login = std::move(inner.login)) {
        auto stopping = youtube_browser::login::stop_login(io, login, true);
        auto stopped = co_await std::move(stopping);
        if (!stopped.ok()) {
            inner.login = std::move(login);
            co_return failed_with("youtube_web_session_busy");
        }
    }
    if (auto browser = std::move(inner.browser)) {
        auto closed = co_await youtube_browser::close_browser(io, browser);
        if (!closed.ok()) {
            inner.browser = std::move(browser);
            co_return failed_with("youtube_web_session_busy");
        }
    }
    // Both browsers are gone by now, so none is still using the profiles while they are removed.
    auto forget = [root] { return youtube_browser::profile::forget_owned_profiles(root); };
    auto forgotten = co_await io.run_blocking(std::move(forget));
    if (!forgotten.ok()) co_return failed_with("youtube_web_session_logout_failed");
    inner.status.remembered = false;
    // The only place here that ends a pending logout, reached after the profiles were removed. The
    // session can launch again from this point.
    inner.logout_pending = false;
    inner.launched_in_run = false;
    inner.status.state = S::anonymous;
    inner.status.error.reset();
    co_return std::nullopt;
}

asio::awaitable<void> set_state(YoutubeWebSession& session, std::uint64_t g, YoutubeWebSessionState state,
                                std::optional<std::string> code) {
    auto held = co_await session.lock().lock();
    // Compared after the lock is won, not before: the generation may have moved while this call
    // waited behind a stop or a new start.
    if (session.generation().load() != g) co_return;
    auto& status = session.inner().status;
    if (state == S::opening) status.detected_video_id.reset();
    status.state = state;
    // An empty code clears the previous error, so state and error always change together.
    status.error = std::move(code);
}

asio::awaitable<void> set_detected_video(YoutubeWebSession& session, std::uint64_t g, std::optional<std::string> id) {
    auto held = co_await session.lock().lock();
    if (session.generation().load() != g) co_return;
    auto& status = session.inner().status;
    if (id && is_youtube_video_id(*id)) status.detected_video_id = std::move(id);
    else status.detected_video_id.reset();
}

asio::awaitable<void> record_discovery(YoutubeWebSession& session, std::uint64_t g, std::string state) {
    auto held = co_await session.lock().lock();
    if (session.generation().load() != g) co_return;
    auto& d = session.inner().diagnostics;
    saturating_add(d.discovery_checks);
    d.last_discovery_at = now_text();
    // Only the three known words are kept. "live" is stored as it is, while a word such as
    // "upcoming" becomes "unavailable".
    d.discovery_state = state == "waiting" || state == "loading" || state == "live" ? state : "unavailable";
}

asio::awaitable<void> set_channel_target(YoutubeWebSession& session, std::uint64_t g,
                                         std::optional<std::string> channel_url) {
    auto held = co_await session.lock().lock();
    if (session.generation().load() != g) co_return;
    auto& inner = session.inner();
    inner.status.channel_url = std::move(channel_url);
    // Both values described the previous channel and would mislead next to the new address.
    inner.status.detected_video_id.reset();
    inner.diagnostics.discovery_state.reset();
}

asio::awaitable<void> set_signed_in(YoutubeWebSession& session, std::uint64_t g, bool signed_in) {
    auto held = co_await session.lock().lock();
    // Logout has already cleared signed_in. While it is pending, a late reading must not turn the
    // flag on again.
    if (session.generation().load() != g || session.inner().logout_pending) co_return;
    session.inner().status.signed_in = signed_in;
}

asio::awaitable<void> set_chat_target(YoutubeWebSession& session, std::uint64_t g, std::optional<std::string> id) {
    auto held = co_await session.lock().lock();
    if (session.generation().load() != g) co_return;
    session.inner().chat_target_id = std::move(id);
}

// Codes missing from the table become "error". For example, "youtube_web_browser_recovering" gives
// "opening", while "youtube_web_session_busy" is not listed and gives "error".
YoutubeWebSessionState state_for_error_code(std::string_view code) {
    static constexpr std::pair<std::string_view, S> kStates[] = {
        {"youtube_web_stream_ended", S::waiting_for_live},
        {"youtube_web_no_live_stream", S::waiting_for_live},
        {"youtube_web_stream_upcoming", S::waiting_for_live},
        {"youtube_web_login_required", S::login_required},
        {"youtube_web_browser_navigation_changed", S::login_required},
        {"youtube_web_browser_closed", S::closed},
        {"youtube_web_browser_recovering", S::opening},
        {"youtube_web_permission_required", S::permission_required},
        {"youtube_web_discovery_selection_required", S::selection_required},
    };
    for (const auto& [name, state] : kStates) {
        if (name == code) return state;
    }
    return S::error;
}

// Kept apart from the state table because the two answers differ: "youtube_web_chat_disabled" is
// "error" as a state, yet the connector waits and does not reconnect.
std::string_view connector_status_for_error_code(std::string_view code) {
    static constexpr std::string_view kWaiting[] = {
        "youtube_web_stream_ended",          "youtube_web_chat_disabled",
        "youtube_web_login_required",        "youtube_web_browser_closed",
        "youtube_web_no_live_stream",        "youtube_web_stream_upcoming",
        "youtube_web_permission_required",   "youtube_web_browser_unsupported",
        "youtube_web_browser_navigation_changed", "youtube_web_discovery_selection_required",
    };
    for (const auto w : kWaiting) {
        if (w == code) return "waiting";
    }
    // Nothing is retried for a refused profile: the source waits for the streamer.
    if (youtube_browser::profile::owner_refused(code)) return "waiting";
    return "reconnecting";
}

// A missing permission counts as a sign-in problem when the sign-in is absent or unknown. With a
// confirmed sign-in, signing in again would not help, so the answer is false.
bool is_sign_in_problem(Tristate signed_in, std::optional<std::string_view> code) {
    if (!code) return false;
    return *code == "youtube_web_login_required" ||
           (*code == "youtube_web_permission_required" && signed_in != Tristate::yes);
}

// Types are checked before values are read, so an unexpected shape ends as DiscoveryOther. The
// same happens to "live" without a valid video id: a DiscoveryLive made here always carries a
// usable one.
DiscoveryResult read_discovery_result(const Json& value) {
    if (!value.is_object()) return DiscoveryOther{};
    const auto state = value.find("state");
    if (state == value.end() || !state->is_string()) return DiscoveryOther{};
    if (*state == "waiting") return DiscoveryWaiting{};
    if (*state == "live") {
        const auto video = value.find("video");
        if (video != value.end() && video->is_string() && is_youtube_video_id(video->get_ref<const std::string&>())) {
            return DiscoveryLive{video->get<std::string>()};
        }
    }
    return DiscoveryOther{};
}

}  // namespace korvanel::youtube_web_session
