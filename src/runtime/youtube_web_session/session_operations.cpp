/*
 * Carries out the dashboard's requests on the browser session and keeps the connector task that
 * reads it in step. Each request gathers the shared parts, takes the supervisor's task lock and,
 * except for logout, compares the expected source with the saved settings before changing
 * anything. The session has a lock of its own, which is taken inside the task lock. Two counters
 * mark what is outdated: the supervisor's chat generation and the session's generation. A replaced
 * task is removed before reconciling starts its successor, and the answer is the session's status
 * read at the end.
 */
#include "runtime/youtube_web_session/session_operations.h"

#include "core/ids.h"
#include "core/async/io_runtime.h"
#include "core/log.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/addresses.h"
#include "runtime/connectors/supervision.h"
#include "runtime/features.h"
#include "store/store.h"
#include "youtube_browser/start.h"
#include "youtube_web_session/operations.h"

namespace korvanel::runtime::youtube_web_session {

namespace {

namespace asio = boost::asio;
namespace rc = runtime::connectors;
namespace ws = ::korvanel::youtube_web_session;
using S = ws::YoutubeWebSessionState;

// One text serves as the key in the task map, the source of the stored connector state and the
// source given to the feature hooks.
constexpr std::string_view kSource = "youtube_web";
constexpr std::string_view kTransport = "youtube-web-browser";
constexpr auto kSessionTaskEndLimit = std::chrono::seconds(5);


std::string now_text() { return time::format_rfc3339_shortest(time::now_utc_precise(), time::Offset::plus_zero); }

// Takes the web task out of the map and waits for its end.
asio::awaitable<void> remove_web_task(rc::ConnectorSupervision& sup) {
    auto it = sup.tasks().find(kSource);
    if (it == sup.tasks().end()) co_return;
    // The handle is copied out first, because erasing the entry invalidates the iterator.
    auto handle = it->second.handle;
    sup.tasks().erase(it);
    handle.abort();
    // The result of the join is dropped, so a task that has not ended within five seconds does not
    // fail the caller.
    auto ended = handle.join(kSessionTaskEndLimit);
    (void)co_await std::move(ended);
}

// A new web task for the settings copy; the old one is gone first so its
// late writes carry an outdated generation.
asio::awaitable<Status> restart_web_task(rc::ConnectorSupervision& sup, const rc::ConnectorSettings& settings) {
    sup.chat_generation.fetch_add(1);
    co_await remove_web_task(sup);
    // The current settings also stand in as the previous ones, so no settings change is presented;
    // what differs is the task just taken out of the map.
    const std::optional<rc::ConnectorSettings> previous(settings);
    auto applied = co_await rc::reconcile_connector_tasks(sup, previous, rc::RestartCause::settings_saved);
    if (!applied.ok()) {
        log::warn("korvanel::runtime::youtube_web_session", "YouTube web task could not be restarted",
                  {{"error", applied.error().full_text()}});
        co_return Error::coded("youtube_web_session_start_failed");
    }
    co_return Status{};
}

// Shared ownership keeps both parts alive across the waits of an operation, even if the runtime
// lets go of its own pointers meanwhile.
struct Held {
    std::shared_ptr<rc::ConnectorSupervision> sup;
    std::shared_ptr<ws::YoutubeWebSession> session;
};

// Also checks the io runtime, which callers dereference without a check of their own after
// success.
Result<Held> parts_of(AppRuntime& rt) {
    auto sup = rc::supervision_of(rt);
    if (!sup || !rt.youtube_web_session || rt.io == nullptr) return Error::coded("youtube_web_session_start_failed");
    return Held{std::move(sup), rt.youtube_web_session};
}

// Open's relaunch: a visible owned browser for a run of its own.
asio::awaitable<Result<bool>> open_window(ws::YoutubeWebSession& session, async::IoRuntime& io) {
    // Held until the coroutine ends, through closing and launching, so another holder of this lock
    // does not meet a half-replaced browser. The result is true for a new browser run and false
    // when an existing window was kept; start() uses it to decide whether the web task needs a
    // restart.
    auto held = co_await session.lock().lock();
    auto& inner = session.inner();
    if (inner.logout_pending) co_return Error::coded("youtube_web_session_logout_failed");
    if (inner.login) co_return false;  // the sign-in window stays as it is
    if (!inner.status.supported) co_return Error::coded("youtube_web_browser_unavailable");
    // Reuse needs a living browser and a known chat target. If showing the window fails, control
    // falls through to a full relaunch.
    if (inner.browser && youtube_browser::is_alive(*inner.browser) && inner.chat_target_id) {
        auto showing = youtube_browser::show_window(inner.browser, *inner.chat_target_id);
        auto shown = co_await std::move(showing);
        if (shown.ok()) co_return false;
    }
    // Raised before the first wait of the relaunch and not taken back on failure, so a finish
    // request carrying the earlier number is refused even if the launch goes wrong.
    session.generation().fetch_add(1);
    inner.chat_target_id.reset();
    inner.status.state = S::opening;
    inner.status.error.reset();
    inner.launched_in_run = true;
    inner.recovery_allowed = false;
    inner.relaunch_not_before.reset();
    if (auto old = std::move(inner.browser)) {
        auto closing = youtube_browser::close_browser(io, old);
        auto closed = co_await std::move(closing);
        if (!closed.ok()) {
            // The browser that would not close goes back into the session, so its handle is not
            // lost and a later open can try to close it again.
            inner.browser = std::move(old);
            inner.status.state = S::error;
            inner.status.error = "youtube_web_session_busy";
            co_return Error::coded("youtube_web_session_busy");
        }
    }
    // The count stops at 4294967295 instead of wrapping round to 0.
    if (inner.diagnostics.launch_attempts != UINT32_MAX) ++inner.diagnostics.launch_attempts;
    inner.diagnostics.last_launch_at = now_text();
    auto starting = youtube_browser::start_owned_browser(io, session.root(), true);
    auto started = co_await std::move(starting);
    if (!started.ok()) {
        auto failure = youtube_browser::login::classify_failure(started.error());
        // The failure is kept twice: a later successful launch clears the one in the status, while
        // the one in the diagnostics is left standing here.
        inner.status.startup_failure = failure;
        inner.diagnostics.last_launch_failure = failure;
        youtube_browser::login::log_launch_failure(failure);
        inner.status.state = S::error;
        inner.status.error = "youtube_web_session_start_failed";
        co_return Error::coded("youtube_web_session_start_failed");
    }
    // The state stays at opening after a successful launch; nothing further down in this function
    // advances it.
    inner.browser = std::move(*started);
    inner.status.remembered = true;
    inner.logout_pending = false;
    inner.status.startup_failure.reset();
    co_return true;
}

}  // namespace

// A saved channel URL takes precedence over a saved video URL. With both saved, an expected video
// id is compared with the channel only and the video branch is not reached; a channel URL that
// cannot be parsed gives false too. An absent expected source does not match anything.
bool source_matches(const rc::ConnectorSettings& settings, const std::optional<std::string>& expected) {
    if (!expected || settings.youtube_provider != "youtube_web") return false;
    if (settings.youtube_web_channel_url && !settings.youtube_web_channel_url->empty()) {
        const auto channel = rc::addresses::parse_channel_url(*settings.youtube_web_channel_url);
        return channel && *channel == *expected;
    }
    if (!is_youtube_video_id(*expected) || !settings.youtube_web_url) return false;
    const auto video = rc::addresses::parse_live_url(*settings.youtube_web_url);
    return video && *video == *expected;
}

asio::awaitable<Result<YoutubeWebSessionStatus>> start(AppRuntime& rt, std::optional<std::string> expected,
                                                       StartMode mode) {
    auto found = parts_of(rt);
    if (!found.ok()) co_return found.error();
    Held parts = std::move(*found);
    // Taken before the settings are read, so the copy that passes the source check is the same one
    // the restart below works from.
    auto tasks_guard = co_await parts.sup->lock_tasks();
    const rc::ConnectorSettings settings = parts.sup->settings();
    if (!source_matches(settings, expected)) co_return Error::coded("youtube_web_session_source_changed");
    bool new_run = false;
    if (mode == StartMode::start) {
        auto beginning = ws::begin_start(*parts.session, *rt.io);
        auto begun = co_await std::move(beginning);
        // Set only once the session has begun, and before the restart, so that the new task finds
        // the request waiting.
        if (!begun.ok()) co_return begun.error();
        new_run = *begun;
        // The restarted task opens the sign-in window when YouTube asks for one.
        parts.session->login_requested().store(true);
    } else {
        auto opening = open_window(*parts.session, *rt.io);
        auto opened = co_await std::move(opening);
        if (!opened.ok()) co_return opened.error();
        new_run = *opened;
    }
    // Start mode restarts the task even when begin_start reported no new run. In open mode a kept
    // window leaves the task alone.
    if (new_run || mode == StartMode::start) {
        auto restarting = restart_web_task(*parts.sup, settings);
        auto restarted = co_await std::move(restarting);
        if (!restarted.ok()) co_return restarted.error();
    }
    co_return co_await ws::status(*parts.session);
}

// Unlike start, this does not request a sign-in window and spares a task that is already at work.
asio::awaitable<Result<YoutubeWebSessionStatus>> connect(AppRuntime& rt, std::optional<std::string> expected) {
    auto found = parts_of(rt);
    if (!found.ok()) co_return found.error();
    Held parts = std::move(*found);
    auto tasks_guard = co_await parts.sup->lock_tasks();
    const rc::ConnectorSettings settings = parts.sup->settings();
    if (!source_matches(settings, expected)) co_return Error::coded("youtube_web_session_source_changed");
    auto beginning = ws::begin_start(*parts.session, *rt.io);
    auto begun = co_await std::move(beginning);
    if (!begun.ok()) co_return begun.error();
    const auto it = parts.sup->tasks().find(kSource);
    // A finished task may still sit in the map, so presence alone is not enough. If begin_start
    // gives false and the handle is unfinished, only the status is returned; if the handle is
    // finished, the task is restarted.
    const bool running = it != parts.sup->tasks().end() && !it->second.handle.is_finished();
    if (*begun || !running) {
        auto restarting = restart_web_task(*parts.sup, settings);
        auto restarted = co_await std::move(restarting);
        if (!restarted.ok()) co_return restarted.error();
    }
    co_return co_await ws::status(*parts.session);
}

asio::awaitable<Result<YoutubeWebSessionStatus>> finish(AppRuntime& rt, std::optional<std::string> expected,
                                                        std::optional<std::uint64_t> expected_generation) {
    auto found = parts_of(rt);
    if (!found.ok()) co_return found.error();
    Held parts = std::move(*found);
    auto tasks_guard = co_await parts.sup->lock_tasks();
    const rc::ConnectorSettings settings = parts.sup->settings();
    auto& session = *parts.session;
    // The limit itself is refused: 9007199254740991 is the largest number that can pass, and it
    // must still equal the session's current generation.
    if (!source_matches(settings, expected) || !expected_generation || *expected_generation >= kGenerationLimit ||
        *expected_generation != session.generation().load())
        co_return Error::coded("youtube_web_session_source_changed");
    const std::uint64_t g1 = session.generation().load();
    std::shared_ptr<youtube_browser::login::LoginHandle> login;
    {
        // Only the pointer is copied under the session lock. The block ends before the wait for
        // the stop, which leaves the lock free while the login makes its state change.
        auto held = co_await session.lock().lock();
        login = session.inner().login;
    }
    if (login) {
        // The login's own wait sees the window gone and makes its state change.
        auto stopping = youtube_browser::login::stop_login(*rt.io, login, false);
        auto stopped = co_await std::move(stopping);
        if (!stopped.ok()) co_return Error::coded("youtube_web_session_busy");
    }
    // The generation may have moved during the waits above; the caller then gets an error instead
    // of the status of a different run.
    if (session.generation().load() != g1) co_return Error::coded("youtube_web_session_source_changed");
    co_return co_await ws::status(session);
}

asio::awaitable<Result<YoutubeWebSessionStatus>> logout(AppRuntime& rt) {
    auto found = parts_of(rt);
    if (!found.ok()) co_return found.error();
    Held parts = std::move(*found);
    auto tasks_guard = co_await parts.sup->lock_tasks();
    const rc::ConnectorSettings settings = parts.sup->settings();
    const bool selected = settings.youtube_provider == "youtube_web";
    // With another provider selected, the chat generation and the chat features are left alone,
    // but the session, its task and its stored state are still dealt with.
    if (selected) parts.sup->chat_generation.fetch_add(1);
    parts.session->generation().fetch_add(1);
    co_await remove_web_task(*parts.sup);
    if (selected && rt.features) {
        rt.features->chat_emoji_context_changed(rt, "", "");
        rt.features->chat_provider_state_changed(rt, kSource, "waiting", "youtube_web_browser_closed");
    }
    auto store = rt.store;
    // The lambda owns copies of the store pointer and session id, so it does not read the runtime
    // from the blocking thread. A missing store becomes an error result.
    auto write_state = [store, session = rt.session_id]() -> Status {
        if (!store) return Error::coded("youtube_web_session_start_failed");
        store::ConnectorStatusUpdate u;
        u.session_id = session;
        u.source = std::string(kSource);
        u.status = "stopped";
        u.transport = std::string(kTransport);
        u.last_error = "youtube_web_browser_closed";
        return store::upsert_connector_state(*store, u);
    };
    // Written before the session's logout, so the record can say stopped even when that logout
    // then fails.
    auto written = co_await rt.io->run_blocking(std::move(write_state));
    auto logging_out = ws::logout(*parts.session, *rt.io);
    // A value here is an error code; an empty result means success.
    const auto code = co_await std::move(logging_out);
    if (code) co_return Error::coded(*code);
    // The logout itself went through: the dashboard gets its status, and a
    // record that could not be written is only the log's concern.
    if (!written.ok()) {
        log::warn("korvanel::runtime::youtube_web_session", "YouTube web connector state not written after logout",
                  {{"error", written.error().full_text()}});
    }
    co_return co_await ws::status(*parts.session);
}

}  // namespace korvanel::runtime::youtube_web_session
