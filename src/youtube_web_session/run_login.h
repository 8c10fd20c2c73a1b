// The web session's sign-in: close the owned browser, open the visible
// sign-in browser on the owned profile, wait until the streamer has reached
// YouTube in it (or closed it), close it, and hand the session back to
// "opening" so the web connector task starts the owned browser again, now
// signed in. The window opens on its own at most once per session run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "youtube_web_session/youtube_web_session.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::youtube_web_session {

struct LoginOptions {
    std::chrono::milliseconds limit{600000};  // the streamer has 10 minutes
    std::chrono::milliseconds poll{200};
};

// For the run of generation `g`. None when the sign-in ended normally;
// otherwise its code: "youtube_web_browser_closed" (another run began),
// "youtube_web_session_logout_failed", "youtube_web_browser_unavailable",
// "youtube_web_login_required" (the window was opened once already),
// "youtube_web_session_busy", "youtube_web_session_start_failed",
// "youtube_web_login_timeout". A second caller during a sign-in waits for
// the same one.
asio::awaitable<std::optional<std::string>> run_login(YoutubeWebSession& session, async::IoRuntime& io,
                                                      std::uint64_t g, LoginOptions options = {});

}  // namespace korvanel::youtube_web_session
