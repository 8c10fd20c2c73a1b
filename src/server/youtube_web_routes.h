// The YouTube web session and account routes of the dashboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace korvanel::server::youtube_web_routes {

// GET /api/integrations/youtube/web/session: the session's status record.
Awaitable<Reply> get_session(ServerState& state, Request& request);

// POST /api/integrations/youtube/web/session/{start,open,connect,finish,logout}:
// the session's status record after the operation.
Awaitable<Reply> start_session(ServerState& state, Request& request);
Awaitable<Reply> open_session(ServerState& state, Request& request);
Awaitable<Reply> connect_session(ServerState& state, Request& request);
Awaitable<Reply> finish_session(ServerState& state, Request& request);
Awaitable<Reply> logout_session(ServerState& state, Request& request);

// The 400 answer of these routes for an operation's error code.
ApiError user_message(std::string_view code);

// A `SessionExpectation` body: none when it is missing, not JSON, not sent
// as JSON, or holds a member of another name or one given twice; otherwise
// the expected video id (itself possibly absent).
std::optional<std::optional<std::string>> read_session_expectation(const Request& request);

// A `FinishExpectation` body: both members required, nothing else.
struct FinishExpectation {
    std::string expected_video_id;
    std::uint64_t expected_generation = 0;
};
std::optional<FinishExpectation> read_finish_expectation(const Request& request);

// GET /api/integrations/youtube/web/account and POST .../account/connect and
// .../account/logout: the account's status record.
Awaitable<Reply> get_account(ServerState& state, Request& request);
Awaitable<Reply> connect_account(ServerState& state, Request& request);
Awaitable<Reply> logout_account(ServerState& state, Request& request);

}  // namespace korvanel::server::youtube_web_routes
