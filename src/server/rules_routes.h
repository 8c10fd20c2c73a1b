// The session's timer rule, reduction rule and timer appearance:
// PUT /api/rules, PUT /api/rules/reduction, PUT and DELETE
// /api/settings/timer-appearance.
#pragma once

#include "server/http.h"

namespace korvanel::server::event_routes {

Awaitable<Reply> put_timer_rule(ServerState& state, Request& request);
Awaitable<Reply> put_reduction_rule(ServerState& state, Request& request);
Awaitable<Reply> put_timer_appearance(ServerState& state, Request& request);
Awaitable<Reply> reset_timer_appearance(ServerState& state, Request& request);

}  // namespace korvanel::server::event_routes
