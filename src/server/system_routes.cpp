// The server's own small routes: the root page, health, the state document,
// the control route that stops the program, and a retired route.
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "server/blocking.h"
#include "server/guards.h"
#include "server/handlers.h"
#include "server/overlay_realtime.h"
#include "server/state.h"
#include "server/system_routes.h"

namespace korvanel::server {

namespace {

constexpr std::string_view kVersion = "5.1.0";
constexpr std::string_view kInstanceTokenHeader = "x-korvanel-instance-token";

}  // namespace

Result<nlohmann::json> state_document(runtime::AppRuntime& runtime) {
    // The dashboard snapshot of the store is not in this build yet; the
    // document starts from what the engine can already give.
    nlohmann::json document = nlohmann::json::object();
    document["session"] = {{"id", runtime.session_id}, {"name", runtime.config.session_name}};
    KV_TRY(auto timer, overlay_realtime::overlay_state(
                           overlay_realtime::OverlayKind{overlay_realtime::OverlayKind::Member::timer, {}}, runtime));
    if (timer.contains("timer")) document["timer"] = std::move(timer["timer"]);
    return document;
}

Result<nlohmann::json> state_for_view(const std::optional<overlay_realtime::OverlayKind>& kind,
                                      runtime::AppRuntime& runtime) {
    if (kind) return overlay_realtime::overlay_state(*kind, runtime);
    return state_document(runtime);
}

Awaitable<Reply> root_page(ServerState& state, Request& request) {
    bool oauth_callback = false;
    for (const auto name : {"code", "error", "state"}) {
        auto value = request.query_value(name);
        if (!value.ok() || value->has_value()) oauth_callback = true;
    }
    if (!oauth_callback) co_return serve_web_ui_asset("/");
    if (auto refused = require_loopback_peer(request.peer)) co_return *refused;
    co_return feature_not_available();
}

Awaitable<Reply> health(ServerState& state, Request& request) {
    nlohmann::json document = {
        {"service", "korvanel-native"},
        {"status", "ok"},
        {"time", time::format_rfc3339_shortest(time::now_utc_precise())},
        {"version", kVersion},
    };
    co_return json_response(document);
}

Awaitable<Reply> get_state(ServerState& state, Request& request) {
    if (!state.runtime) co_return feature_not_available();
    auto runtime = state.runtime;
    auto job = [runtime] { return state_document(*runtime); };
    auto document = co_await run_blocking(std::move(job));
    if (!document.ok()) co_return internal_error(document.error());
    co_return json_response(*document);
}

Awaitable<Reply> shutdown_route(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const std::string* token = request.header(kInstanceTokenHeader);
    if (token == nullptr || !header_is_readable(*token) || !constant_time_equal(*token, state.control_token) ||
        state.control_token.empty()) {
        co_return api_error(401, "unauthorized", "Instance token không hợp lệ.");
    }
    if (state.shutdown) state.shutdown->raise();
    co_return json_response(nlohmann::json{{"ok", true}});
}

Awaitable<Reply> retired_obs_connection_route(ServerState& state, Request& request) {
    Response gone;
    gone.status = 410;
    co_return gone;
}

}  // namespace korvanel::server
