// The OBS layout editor's routes: the stored layout (GET and PUT
// /api/obs/layout) and the live alignment preview of one dashboard window at
// a time (GET and PUT /api/obs/preview).
#pragma once

#include <string_view>

#include "server/http.h"

namespace korvanel::server::obs_routes {

// The preview lease lasts this long after the owner's last PUT with a layout.
inline constexpr long long kPreviewLeaseMs = 6000;

Awaitable<Reply> get_layout(ServerState& state, Request& request);
Awaitable<Reply> put_layout(ServerState& state, Request& request);
Awaitable<Reply> get_preview(ServerState& state, Request& request);
Awaitable<Reply> preview_source(ServerState& state, Request& request);

// The text forms of a UUID a window id may take: 32 hex digits, 8-4-4-4-12,
// that form in braces, or "urn:uuid:" and that form; either letter case.
bool is_uuid_text(std::string_view text);

}  // namespace korvanel::server::obs_routes
