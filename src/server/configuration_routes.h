// The configuration package routes: export (a sealed download) and the list
// of files it left out, preview of an uploaded package, restore of the
// previewed package at the next start, cancel, and the restore status. One
// configuration operation at a time: every route but the status and the
// left-out list tries the one slot's lock without waiting.
#pragma once

#include "server/http.h"

namespace korvanel::server::configuration_routes {

Awaitable<Reply> export_package(ServerState& state, Request& request);
// The files the export of that id left out, each with its reason.
Awaitable<Reply> export_left_out(ServerState& state, Request& request);
Awaitable<Reply> status(ServerState& state, Request& request);
Awaitable<Reply> preview(ServerState& state, Request& request);
Awaitable<Reply> restore(ServerState& state, Request& request);
Awaitable<Reply> cancel(ServerState& state, Request& request);

}  // namespace korvanel::server::configuration_routes
