// The OBS layout editor's routes: the stored layout (GET and PUT
// /api/obs/layout) and the live alignment preview of one dashboard window at
// a time (GET and PUT /api/obs/preview).
#pragma once

#include "server/http.h"

namespace korvanel::server::obs_routes {

// The preview lease lasts this long after the owner's last PUT with a layout.
inline constexpr long long kPreviewLeaseMs = 6000;

Awaitable<Reply> get_layout(ServerState& state, Request& request);
Awaitable<Reply> put_layout(ServerState& state, Request& request);
Awaitable<Reply> get_preview(ServerState& state, Request& request);
Awaitable<Reply> preview_source(ServerState& state, Request& request);

}  // namespace korvanel::server::obs_routes
