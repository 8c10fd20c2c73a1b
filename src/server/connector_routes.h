// Connector routes: the connector settings, the OneComme bridge and the
// YouTube sign-in routes.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/http.h"

namespace korvanel::server::connector_routes {

Awaitable<Reply> get_connector_settings(ServerState& state, Request& request);
Awaitable<Reply> put_connector_settings(ServerState& state, Request& request);

Awaitable<Reply> get_onecomme_config(ServerState& state, Request& request);
Awaitable<Reply> post_onecomme_bridge(ServerState& state, Request& request);
// The failure text of an "error" packet's first args element, or none.
std::optional<std::string> bridge_error_message(const nlohmann::json& args);
std::string bridge_error_code(const nlohmann::json& args);

Awaitable<Reply> oauth_status(ServerState& state, Request& request);
Awaitable<Reply> oauth_start(ServerState& state, Request& request);
Awaitable<Reply> oauth_cancel(ServerState& state, Request& request);
Awaitable<Reply> oauth_logout(ServerState& state, Request& request);
Awaitable<Reply> oauth_callback_route(ServerState& state, Request& request);
Awaitable<Reply> root_or_oauth_callback(ServerState& state, Request& request);
Response oauth_result_page(bool success, std::string_view message);

}  // namespace korvanel::server::connector_routes
