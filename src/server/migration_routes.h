// POST /api/migrations/v3.8.2: the history and spin wheel of release 3.8.2
// into a fresh installation.
#pragma once

#include "server/http.h"

namespace korvanel::server::event_routes {

Awaitable<Reply> import_v382_export(ServerState& state, Request& request);

}  // namespace korvanel::server::event_routes
