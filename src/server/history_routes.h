// The session's event history: DELETE /api/events/history, GET
// /api/events/history/export, POST /api/events/history/import and DELETE
// /api/events/history/{kind}/{id}.
#pragma once

#include "server/http.h"

namespace korvanel::server::event_routes {

Awaitable<Reply> reset_event_history(ServerState& state, Request& request);
Awaitable<Reply> export_event_history(ServerState& state, Request& request);
Awaitable<Reply> import_event_history(ServerState& state, Request& request);
Awaitable<Reply> remove_history_item(ServerState& state, Request& request);

}  // namespace korvanel::server::event_routes
