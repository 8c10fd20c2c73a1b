// Raw-frame debugging: the list of stored frames and their replay into the engine.
#pragma once

#include "server/http.h"

namespace korvanel::server::connector_routes {

// GET /api/debug/raw-logs?source=&limit=
Awaitable<Reply> list_raw_logs(ServerState& state, Request& request);
// POST /api/debug/raw-logs/{id}/replay
Awaitable<Reply> replay_raw_log(ServerState& state, Request& request);

}  // namespace korvanel::server::connector_routes
