// The overlay features' settings routes: the spin wheel with its history and
// preview, the goal, the leaderboard and the recent-events panel. Every
// handler works on the active session; the documents are answered in their
// own key order.
#pragma once

#include "server/http.h"

namespace korvanel::server::engagement_routes {

// ---- Spin wheel -------------------------------------------------------------
// GET/PUT /api/settings/spinwheel: the normal form of the document; a PUT
// that fails validation answers 400 with the code as its message.
Awaitable<Reply> get_spinwheel(ServerState& state, Request& request);
Awaitable<Reply> put_spinwheel(ServerState& state, Request& request);
// GET /api/spinwheel/history: {items}, newest first, previews never shown.
Awaitable<Reply> spin_history(ServerState& state, Request& request);
// POST /api/spinwheel/{id}/preview: {ok, trigger} with the stored preview.
Awaitable<Reply> spin_preview(ServerState& state, Request& request);

// ---- Goals ------------------------------------------------------------------
// GET/PUT /api/settings/goals: the GoalProgress (document, total, reached).
Awaitable<Reply> get_goals(ServerState& state, Request& request);
Awaitable<Reply> put_goals(ServerState& state, Request& request);

// ---- Leaderboard ------------------------------------------------------------
// GET/PUT /api/settings/leaderboard: the flat Leaderboard (settings keys and
// entries). A PUT without `ticker` keeps the stored ticker.
Awaitable<Reply> get_leaderboard(ServerState& state, Request& request);
Awaitable<Reply> put_leaderboard(ServerState& state, Request& request);

// ---- Recent events: GET and PUT /api/settings/recent-events ----------------
Awaitable<Reply> get_recent_events(ServerState& state, Request& request);
Awaitable<Reply> put_recent_events(ServerState& state, Request& request);

}  // namespace korvanel::server::engagement_routes
