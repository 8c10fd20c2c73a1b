// The emote wall's dashboard routes: the settings view (GET /api/emote-wall)
// the save with its revision check (PUT /api/emote-wall) and the preview of
// one rule on the open overlays (POST /api/emote-wall/preview).
#pragma once

#include "server/http.h"

namespace korvanel::server::chat_effects_routes {

Awaitable<Reply> get_emote_wall(ServerState& state, Request& request);
Awaitable<Reply> put_emote_wall(ServerState& state, Request& request);
Awaitable<Reply> preview_emote_wall(ServerState& state, Request& request);
// GET /ws/emote-wall: the overlay page's socket (effects, previews, resets
// out; rendering reports in).
Awaitable<Reply> upgrade_emote_wall(ServerState& state, Request& request);

}  // namespace korvanel::server::chat_effects_routes
