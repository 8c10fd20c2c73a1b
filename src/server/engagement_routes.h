// The settings routes of the overlay features.
#pragma once

#include "server/http.h"

namespace korvanel::server::engagement_routes {

// ---- Recent events: GET and PUT /api/settings/recent-events ----------------
Awaitable<Reply> get_recent_events(ServerState& state, Request& request);
Awaitable<Reply> put_recent_events(ServerState& state, Request& request);

}  // namespace korvanel::server::engagement_routes
