// The web account: the YouTube sign-in as the web source uses it. It finds
// the signed-in channel's live video (auto video), starts the sign-in from
// the dashboard's connect, and signs out of it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/time.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::youtube_web_account {

inline constexpr std::string_view kAutoVideoKey = "youtube_web_account_auto_video.v1";

struct CachedDiscovery {
    Result<youtube_oauth::LiveDiscovery> result;
    time::PreciseTime valid_until;
    std::uint64_t epoch = 0;  // the sign-in's discovery epoch it belongs to
};

struct YoutubeWebAccountState {
    std::optional<std::string> discovered_video_id;
    // Present while a sign-in started by connect is pending: the saved
    // video id at that moment (itself possibly absent).
    std::optional<std::optional<std::string>> pending_connect;
    std::uint64_t generation = 0;
    std::optional<std::string> error;
};

class YoutubeWebAccount {
public:
    explicit YoutubeWebAccount(std::uint64_t generation) { state_.generation = generation; }
    // Short critical sections only; never held across a wait.
    template <class F>
    auto with_state(F&& f) {
        std::lock_guard lock(mutex_);
        return f(state_);
    }
    // Guarded by the sign-in's discovery lock.
    std::optional<CachedDiscovery> cache;

private:
    std::mutex mutex_;
    YoutubeWebAccountState state_;
};

// The account of this runtime, or null before the program's build made it.
YoutubeWebAccount* account_of(AppRuntime& runtime);

boost::asio::awaitable<nlohmann::json> status(AppRuntime& runtime);
boost::asio::awaitable<bool> ensure_ready(AppRuntime& runtime);
boost::asio::awaitable<std::optional<std::string>> sync_auto_video(AppRuntime& runtime);
// Both take the connector operations lock themselves, for the whole call.
boost::asio::awaitable<Result<nlohmann::json>> connect(AppRuntime& runtime, std::optional<std::string> expected);
boost::asio::awaitable<Result<nlohmann::json>> logout(AppRuntime& runtime);

// Raises the stored account generation and keeps it in the state.
Status raise_generation(AppRuntime& runtime);

}  // namespace korvanel::runtime::youtube_web_account
