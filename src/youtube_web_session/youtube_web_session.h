// The YouTube web session: the one record per running program of what the
// web session holds between requests: the owned browser while it runs, the
// state the dashboard shows, the launch and discovery counters support
// reports show, and the generation that tells every asynchronous worker
// whether the run it works for is still the current one.
//
// Built at start-up from the owned profile's probe (youtube_browser/profile.h);
// the session operations and the web connector task change it only under
// its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/mutex.h"
#include "core/json.h"
#include "youtube_browser/browser.h"
#include "youtube_browser/launch_failure.h"
#include "youtube_browser/login/login.h"
#include "youtube_browser/profile.h"

namespace korvanel::youtube_web_session {

namespace asio = boost::asio;

// In this order (0 to 8).
enum class YoutubeWebSessionState {
    anonymous,
    opening,
    login_required,
    connected,
    waiting_for_live,
    selection_required,
    permission_required,
    closed,
    error,
};
std::string_view state_name(YoutubeWebSessionState state);

// The answer of every session route.
struct YoutubeWebSessionStatus {
    bool supported = false;
    bool remembered = false;
    bool browser_open = false;
    bool signed_in = false;
    bool login_in_progress = false;
    std::uint64_t generation = 0;
    YoutubeWebSessionState state = YoutubeWebSessionState::anonymous;
    std::optional<std::string> error;
    std::optional<youtube_browser::BrowserLaunchFailure> startup_failure;
    std::optional<std::string> transport;
    std::optional<std::string> detected_video_id;
    std::optional<std::string> channel_url;
    // Members in the dashboard's order; `error` always present, the last
    // four only when set.
    OrderedJson to_json() const;
};

// For support reports.
struct YoutubeWebSessionDiagnostics {
    std::uint32_t launch_attempts = 0;
    std::optional<std::string> last_launch_at;
    std::optional<youtube_browser::BrowserLaunchFailure> last_launch_failure;
    std::uint32_t browser_recoveries = 0;
    std::optional<std::string> last_recovery_at;
    std::uint32_t discovery_checks = 0;
    std::optional<std::string> last_discovery_at;
    std::optional<std::string> discovery_state;
    OrderedJson to_json() const;
};

class YoutubeWebSession {
public:
    // The record the runtime builds at start-up from the profile probe.
    static std::shared_ptr<YoutubeWebSession> from_probe(std::filesystem::path root,
                                                         const youtube_browser::StartupProbe& probe);
    YoutubeWebSession(const YoutubeWebSession&) = delete;
    YoutubeWebSession& operator=(const YoutubeWebSession&) = delete;

    // The data root under which the owned profile lives.
    const std::filesystem::path& root() const { return root_; }
    // Identity of the current run: only ever incremented.
    std::atomic<std::uint64_t>& generation() { return generation_; }
    std::atomic<bool>& login_requested() { return login_requested_; }

    // What the lock guards.
    struct Inner {
        YoutubeWebSessionStatus status;  // browser_open, login_in_progress, generation: computed by status()
        std::optional<std::string> chat_target_id;
        YoutubeWebSessionDiagnostics diagnostics;
        std::optional<std::chrono::steady_clock::time_point> relaunch_not_before;
        std::shared_ptr<youtube_browser::OwnedBrowser> browser;
        std::shared_ptr<youtube_browser::login::LoginHandle> login;  // the running sign-in
        bool sign_in_opened = false;
        bool launched_in_run = false;
        bool logout_pending = false;
        bool recovery_allowed = false;
    };
    // One holder at a time, held across awaits (browser launches and closes
    // included), so lifecycle operations never overlap.
    async::AsyncMutex& lock() { return lock_; }
    // Only while holding lock().
    Inner& inner() { return inner_; }

private:
    explicit YoutubeWebSession(std::filesystem::path root) : root_(std::move(root)) {}
    std::filesystem::path root_;
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<bool> login_requested_{false};
    async::AsyncMutex lock_;
    Inner inner_;
};

// The stored record with its computed members: whether the browser is open,
// the generation now, and for a browser that has ended on its own what that
// means ("closed" or, for a hidden one that may be relaunched, "opening").
asio::awaitable<YoutubeWebSessionStatus> status(YoutubeWebSession& session);
asio::awaitable<YoutubeWebSessionDiagnostics> diagnostics(YoutubeWebSession& session);

// What a support report tells of the session's retries.
struct YoutubeWebSessionRetryFacts {
    bool logout_pending = false;
    bool background_retry_allowed = false;
    std::optional<std::uint64_t> retry_in_seconds;  // none when no relaunch is scheduled
};
asio::awaitable<YoutubeWebSessionRetryFacts> retry_facts(YoutubeWebSession& session);

}  // namespace korvanel::youtube_web_session
