// Review of events: POST /api/events/{id}/ignore, /approve and /replay.
#pragma once

#include "core/error.h"
#include "server/http.h"

namespace korvanel::server::event_routes {

Awaitable<Reply> ignore_event(ServerState& state, Request& request);
Awaitable<Reply> approve_event(ServerState& state, Request& request);
Awaitable<Reply> replay_event(ServerState& state, Request& request);

// How an engine failure reaches the streamer: 404 for an unknown donation,
// 500 for a storage failure or a step after the commit, else 400 with the
// refusal's text.
ApiError engine_failure(const Error& error);

}  // namespace korvanel::server::event_routes
