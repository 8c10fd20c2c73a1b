// What the web connector task does with the web session: get the owned
// browser it should drive (launching or recovering it), report each outcome,
// and the stop that connector supervision calls when the web source is no
// longer wanted. Every change is skipped when the caller's generation is no
// longer the session's, so a task being replaced never overwrites the state
// of its successor or relaunches a browser for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/json.h"
#include "youtube_web_session/youtube_web_session.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::youtube_web_session {

// The running owned browser for generation `g`, launched (or relaunched
// after it ended, at most once per 30 s) when needed. Error codes:
// "youtube_web_browser_closed", "youtube_web_browser_recovering",
// "youtube_web_browser_unavailable", "youtube_web_login_in_progress",
// "youtube_web_session_logout_failed".
asio::awaitable<Result<std::shared_ptr<youtube_browser::OwnedBrowser>>> ensure_browser(YoutubeWebSession& session,
                                                                                        async::IoRuntime& io,
                                                                                        std::uint64_t g);
// Ends the run: a new generation, no sign-in (stopped with force), no
// browser, state "anonymous"; "error" with "youtube_web_session_busy" when
// the sign-in browser cannot be closed.
asio::awaitable<void> stop(YoutubeWebSession& session, async::IoRuntime& io);
// Prepares a new run; true when the caller should restart the web task.
// A sign-in window still open goes on (false). Errors:
// "youtube_web_session_logout_failed", "youtube_web_session_busy",
// "youtube_web_browser_unavailable".
asio::awaitable<Result<bool>> begin_start(YoutubeWebSession& session, async::IoRuntime& io);
// Closes everything and removes the owned profiles. A code when it failed
// ("youtube_web_session_logout_failed", "youtube_web_session_busy"); the
// logout stays pending until a later one succeeds.
asio::awaitable<std::optional<std::string>> logout(YoutubeWebSession& session, async::IoRuntime& io);

asio::awaitable<void> set_state(YoutubeWebSession& session, std::uint64_t g, YoutubeWebSessionState state,
                                std::optional<std::string> code);
// Stores only an 11-character video id; anything else clears it.
asio::awaitable<void> set_detected_video(YoutubeWebSession& session, std::uint64_t g, std::optional<std::string> id);
asio::awaitable<void> record_discovery(YoutubeWebSession& session, std::uint64_t g, std::string state);
// The channel the run resolved (or none); clears the detected video and the
// discovery state.
asio::awaitable<void> set_channel_target(YoutubeWebSession& session, std::uint64_t g,
                                         std::optional<std::string> channel_url);
// The sign-in state the task read, unless a logout or a sign-in runs.
asio::awaitable<void> set_signed_in(YoutubeWebSession& session, std::uint64_t g, bool signed_in);
asio::awaitable<void> set_chat_target(YoutubeWebSession& session, std::uint64_t g, std::optional<std::string> id);

YoutubeWebSessionState state_for_error_code(std::string_view code);
// "waiting" for codes that need the user or the stream, else "reconnecting".
std::string_view connector_status_for_error_code(std::string_view code);
enum class Tristate { no, yes, unknown };
bool is_sign_in_problem(Tristate signed_in, std::optional<std::string_view> code);

// The channel discovery script's answer.
struct DiscoveryWaiting {};
struct DiscoveryLive {
    std::string video_id;
};
struct DiscoveryOther {};
using DiscoveryResult = std::variant<DiscoveryWaiting, DiscoveryLive, DiscoveryOther>;
DiscoveryResult read_discovery_result(const Json& value);

}  // namespace korvanel::youtube_web_session
