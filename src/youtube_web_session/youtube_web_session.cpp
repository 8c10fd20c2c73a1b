/*
 * Builds the session from the startup probe and produces the views that others read. The stored
 * record is changed elsewhere; the readers here take the session lock, copy what they need and
 * work out the live parts, such as whether a browser is open, at the time of the call. The to_json
 * methods then turn such copies into JSON without needing the lock.
 */
#include "youtube_web_session/youtube_web_session.h"

#include "core/log.h"

namespace korvanel::youtube_web_session {

namespace {

// Indexed by the enum's numeric value, so the order must match YoutubeWebSessionState. A state
// added in the middle of the enum needs its name at the same position here.
constexpr std::string_view kStateNames[] = {
    "anonymous", "opening", "login_required", "connected", "waiting_for_live",
    "selection_required", "permission_required", "closed", "error",
};

OrderedJson text_or_null(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(); }

}  // namespace

std::string_view state_name(YoutubeWebSessionState state) { return kStateNames[static_cast<int>(state)]; }

// "error" is written even when there is none, as null, whereas the last four fields are left out
// when unset. Readers must therefore expect those keys to be missing.
OrderedJson YoutubeWebSessionStatus::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["supported"] = supported;
    out["remembered"] = remembered;
    out["browserOpen"] = browser_open;
    out["signedIn"] = signed_in;
    out["loginInProgress"] = login_in_progress;
    out["generation"] = generation;
    out["state"] = std::string(state_name(state));
    out["error"] = text_or_null(error);
    if (startup_failure) out["startupFailure"] = startup_failure->to_json();
    if (transport) out["transport"] = *transport;
    if (detected_video_id) out["detectedVideoId"] = *detected_video_id;
    if (channel_url) out["channelUrl"] = *channel_url;
    return out;
}

// Unlike the status, this writes the same keys each time and uses null for what has not happened
// yet.
OrderedJson YoutubeWebSessionDiagnostics::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["launchAttempts"] = launch_attempts;
    out["lastLaunchAt"] = text_or_null(last_launch_at);
    out["lastLaunchFailure"] = last_launch_failure ? last_launch_failure->to_json() : OrderedJson();
    out["browserRecoveries"] = browser_recoveries;
    out["lastRecoveryAt"] = text_or_null(last_recovery_at);
    out["discoveryChecks"] = discovery_checks;
    out["lastDiscoveryAt"] = text_or_null(last_discovery_at);
    out["discoveryState"] = text_or_null(discovery_state);
    return out;
}

// Needs no lock, since nobody else can hold the new session before it is returned.
std::shared_ptr<YoutubeWebSession> YoutubeWebSession::from_probe(std::filesystem::path root,
                                                                 const youtube_browser::StartupProbe& probe) {
    std::shared_ptr<YoutubeWebSession> session(new YoutubeWebSession(std::move(root)));
    session->generation_.store(probe.generation);
    auto& status = session->inner_.status;
    status.supported = probe.browser_installed;
    status.remembered = probe.profile_present;
    status.generation = probe.generation;
    // Carries an unfinished logout into this session: browser launches and sign-ins are refused
    // until logout succeeds.
    session->inner_.logout_pending = probe.logout_outstanding;
    // The code and the failure are handled separately: the first becomes the visible state, the
    // second goes only to the log.
    if (probe.error_code) {
        status.state = YoutubeWebSessionState::error;
        status.error = *probe.error_code;
    }
    if (probe.failure) {
        log::warn("korvanel::youtube_web_session", "YouTube web session profile check failed",
                  {{"error_code", probe.failure->code()}, {"error", probe.failure->full_text()}});
    }
    return session;
}

// Answers from a copy, so the corrections below never reach the stored record.
asio::awaitable<YoutubeWebSessionStatus> status(YoutubeWebSession& session) {
    auto held = co_await session.lock().lock();
    const auto& inner = session.inner();
    YoutubeWebSessionStatus out = inner.status;
    // The stored copy dates from the probe and is not raised with the counter, so the current
    // value replaces it.
    out.generation = session.generation().load();
    out.login_in_progress = inner.login != nullptr;
    const bool present = inner.browser != nullptr;
    const bool alive = present && youtube_browser::is_alive(*inner.browser);
    const bool sign_in_alive = inner.login && inner.login->running();
    out.browser_open = alive || sign_in_alive;
    using S = YoutubeWebSessionState;
    // A browser that ended by itself changes only the answer, not the record.
    if (present && !alive && !sign_in_alive && out.state != S::opening && out.state != S::error) {
        // Follows the rules ensure_browser uses for a relaunch. A hidden browser that dies while
        // "connected" is shown as "opening" with the recovering code; one the streamer could see
        // is shown as "closed".
        if (!inner.recovery_allowed || inner.logout_pending || !inner.browser->hidden()) {
            out.state = S::closed;
            out.error = "youtube_web_browser_closed";
        } else {
            out.state = S::opening;
            out.error = "youtube_web_browser_recovering";
        }
    }
    co_return out;
}

asio::awaitable<YoutubeWebSessionDiagnostics> diagnostics(YoutubeWebSession& session) {
    auto held = co_await session.lock().lock();
    // Copied while the lock is held, so counters and times belong together.
    co_return session.inner().diagnostics;
}

asio::awaitable<YoutubeWebSessionRetryFacts> retry_facts(YoutubeWebSession& session) {
    auto held = co_await session.lock().lock();
    const auto& inner = session.inner();
    YoutubeWebSessionRetryFacts out;
    out.logout_pending = inner.logout_pending;
    // Background retries are the hidden browser's own relaunches: a browser
    // the streamer opened, a sign-in or a pending logout rule them out.
    out.background_retry_allowed = inner.recovery_allowed && !inner.logout_pending && inner.login == nullptr &&
                                   (inner.browser == nullptr || inner.browser->hidden());
    if (inner.relaunch_not_before) {
        const auto left = *inner.relaunch_not_before - std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        // Rounded up so that a short remainder does not read as zero: 1500 ms gives (1500 + 999) /
        // 1000 = 2, and 2000 ms also gives 2. A hold that has passed gives 0.
        out.retry_in_seconds = ms <= 0 ? 0 : static_cast<std::uint64_t>((ms + 999) / 1000);
    }
    co_return out;
}

}  // namespace korvanel::youtube_web_session
