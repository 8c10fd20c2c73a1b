// Handlers of the route table, by route group (one file each). A new route
// group declares its handlers here or in a header of its own and adds its
// rows to route_table.cpp.
#pragma once

#include <span>

#include "server/http.h"

namespace korvanel::server {

// Every route of the table, in registration order.
std::span<const RouteSpec> route_table();

// system_routes.cpp
Awaitable<Reply> health(ServerState& state, Request& request);
Awaitable<Reply> get_state(ServerState& state, Request& request);
Awaitable<Reply> shutdown_route(ServerState& state, Request& request);
Awaitable<Reply> retired_obs_connection_route(ServerState& state, Request& request);

// system_routes.cpp: the self-update and the crash marker.
namespace system_routes {
Awaitable<Reply> get_update_status(ServerState& state, Request& request);
Awaitable<Reply> check_update(ServerState& state, Request& request);
Awaitable<Reply> download_update(ServerState& state, Request& request);
Awaitable<Reply> install_update(ServerState& state, Request& request);
Awaitable<Reply> dismiss_crash(ServerState& state, Request& request);
Awaitable<Reply> get_support_status(ServerState& state, Request& request);
Awaitable<Reply> submit_support_report(ServerState& state, Request& request);
Awaitable<Reply> send_diagnostics(ServerState& state, Request& request);
// The answer to a refused support submission.
ApiError support_validation_message(const Error& error);
}  // namespace system_routes

// language_routes.cpp
namespace language_routes {
Awaitable<Reply> get_language(ServerState& state, Request& request);
Awaitable<Reply> put_language(ServerState& state, Request& request);
}  // namespace language_routes

// overlay_realtime.cpp
namespace overlay_realtime {
Awaitable<Reply> get_overlay_state(ServerState& state, Request& request);
}

// music_routes.cpp: the music engine's install and the clip audio by token.
namespace music_routes {
Awaitable<Reply> get_engine(ServerState& state, Request& request);
Awaitable<Reply> post_engine(ServerState& state, Request& request);
Awaitable<Reply> get_deny_list(ServerState& state, Request& request);
Awaitable<Reply> get_music_audio(ServerState& state, Request& request);
// The music settings, the preview of a request, the skip and the music
// overlay socket.
Awaitable<Reply> get_music_settings(ServerState& state, Request& request);
Awaitable<Reply> put_music_settings(ServerState& state, Request& request);
Awaitable<Reply> post_music_preview(ServerState& state, Request& request);
Awaitable<Reply> post_music_skip(ServerState& state, Request& request);
Awaitable<Reply> music_socket_handler(ServerState& state, Request& request);
}  // namespace music_routes

// music_hotkey_routes.cpp: the skip hotkey's state and its capture.
namespace music_hotkey_routes {
Awaitable<Reply> get_hotkey(ServerState& state, Request& request);
Awaitable<Reply> post_capture(ServerState& state, Request& request);
}  // namespace music_hotkey_routes

// realtime_socket.cpp
Awaitable<Reply> overlay_socket_handler(ServerState& state, Request& request);

// font_routes.cpp
Awaitable<Reply> list_fonts(ServerState& state, Request& request);
Awaitable<Reply> serve_font_file(ServerState& state, Request& request);
Awaitable<Reply> serve_font_by_id(ServerState& state, Request& request);

// web_ui.cpp: the fallback for every path no route claims.
Response serve_web_ui_asset(std::string_view target);

}  // namespace korvanel::server
