// Who may use the loopback server: the host guard every request passes
// first, the per-route guards and needs handlers call, and the security
// headers of every answer.
#pragma once

#include <optional>
#include <string_view>

#include "server/http.h"

namespace korvanel::server {

struct ServerState;

// A Host value (URI authority) that names this machine.
bool is_local_host(std::string_view authority, std::string_view configured_host);

// The outermost layer: the Host check, then the write check of state-changing
// "/api/" requests. A refusal is answered as is, without security headers.
std::optional<ApiError> guard_local_requests(const ServerState& state, const Request& request);

std::optional<ApiError> check_same_origin_write(const Headers& headers,
                                                const std::optional<std::string>& dashboard_origin);
std::optional<ApiError> require_loopback_peer(const std::optional<PeerAddress>& peer);
std::optional<ApiError> require_admin_token(const std::optional<std::string>& admin_token, const Headers& headers);
std::optional<ApiError> require_dashboard_origin(const Headers& headers,
                                                 const std::optional<std::string>& dashboard_origin);

// feature_not_available() when the runtime lacks a member that `need` names.
std::optional<ApiError> check_route_need(const ServerState& state, Need need);

// Constant-time comparison: every byte pair is looked at whatever differs.
bool constant_time_equal(std::string_view a, std::string_view b);

// Cache-Control "no-store" on API and socket paths, the fixed security
// headers on every answer, and the content security policy unless the
// answer has its own.
void apply_security_headers(Response& response, std::string_view path);

}  // namespace korvanel::server
