// What the dashboard's YouTube Web controls do: start, open, connect,
// finish and log out the web session. Each ties the session to connector
// supervision, whose "youtube_web" task reads it, and first checks that the
// source the dashboard showed is still the saved one, so a tab with stale
// settings never acts on a source another tab has changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "runtime/connectors/settings.h"
#include "youtube_web_session/youtube_web_session.h"

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::youtube_web_session {

using ::korvanel::youtube_web_session::YoutubeWebSessionStatus;

enum class StartMode { start, open };

// The dashboard's expected source: the normalised channel URL for a channel
// source, the 11-character video id for a single video.
bool source_matches(const connectors::ConnectorSettings& settings, const std::optional<std::string>& expected);

// Every operation takes the connector operations lock for its whole run.
// Error codes as the session routes answer them.
boost::asio::awaitable<Result<YoutubeWebSessionStatus>> start(AppRuntime& runtime, std::optional<std::string> expected,
                                                              StartMode mode);
boost::asio::awaitable<Result<YoutubeWebSessionStatus>> connect(AppRuntime& runtime,
                                                                std::optional<std::string> expected);
boost::asio::awaitable<Result<YoutubeWebSessionStatus>> finish(AppRuntime& runtime,
                                                               std::optional<std::string> expected,
                                                               std::optional<std::uint64_t> expected_generation);
boost::asio::awaitable<Result<YoutubeWebSessionStatus>> logout(AppRuntime& runtime);

// The largest generation a page holds exactly, plus one.
inline constexpr std::uint64_t kGenerationLimit = 9007199254740992ULL;

}  // namespace korvanel::runtime::youtube_web_session
