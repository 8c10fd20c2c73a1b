// The server's own small routes: the root page, health, the state document,
// the control route that stops the program, and a retired route.
#include "alert_media/media.h"
#include "alerts/settings.h"
#include "core/time.h"
#include "runtime/alerts/media_index.h"
#include "runtime/app_runtime.h"
#include "runtime/runtime_state.h"
#include "server/blocking.h"
#include "server/guards.h"
#include "server/handlers.h"
#include "server/overlay_realtime.h"
#include "server/state.h"
#include "server/system_routes.h"
#include "store/dashboard_snapshot.h"
#include "store/feature_settings.h"
#include "store/overlay_features.h"
#include "system/system.h"

namespace korvanel::server {

namespace {

constexpr std::string_view kVersion = "5.1.0";
constexpr std::string_view kInstanceTokenHeader = "x-korvanel-instance-token";

}  // namespace

namespace {

// A document of a feature that is not in this build reads as null; any
// other failure is the document's.
Result<nlohmann::json> feature_document(Result<nlohmann::json> loaded) {
    if (loaded.ok()) return loaded;
    if (loaded.error().code().ends_with("_not_available")) return nlohmann::json(nullptr);
    return loaded;
}

}  // namespace

Result<nlohmann::json> state_document(runtime::AppRuntime& runtime) {
    // The feature documents are read first, each under its own hold of the
    // store lock.
    store::DashboardInput input;
    input.session_id = runtime.session_id;
    KV_TRY(auto goals, store::features::load_goal_state(*runtime.store, runtime.session_id));
    input.goals = goals::to_json(goals);
    KV_TRY(auto board, store::features::load_leaderboard(*runtime.store, runtime.session_id));
    input.leaderboard = leaderboard::to_json(board);
    KV_TRY(input.recent_events_settings,
           feature_document(store::features::load_recent_events_settings(*runtime.store, runtime.session_id)));
    KV_TRY(auto alert_settings, store::features::load_alert_settings(*runtime.store, runtime.session_id));
    input.alert_settings = alerts::to_json(alert_settings);
    KV_TRY(auto alert_media, runtime::alerts::sync_portable_media_index(runtime));
    input.alert_media = alert_media::to_json(alert_media);
    KV_TRY(nlohmann::json document, store::dashboard_snapshot(*runtime.store, input));
    document["alertRuntime"] = runtime::state_snapshot(runtime);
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

namespace system_routes {

namespace {

Response status_response(const korvanel::system::UpdaterStatus& status) {
    Response response;
    response.body = korvanel::system::update_status_text(status);
    response.set_header("content-type", "application/json");
    return response;
}

}  // namespace

Awaitable<Reply> get_update_status(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.updater) co_return feature_not_available();
    co_return status_response(korvanel::system::update_status(*state.updater));
}

// A failed check answers 200: the failure is in the status.
Awaitable<Reply> check_update(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.updater) co_return feature_not_available();
    auto updater = state.updater;
    auto check = korvanel::system::check_for_update(*updater);
    korvanel::system::UpdaterStatus status = co_await std::move(check);
    co_return status_response(status);
}

Awaitable<Reply> download_update(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.updater) co_return feature_not_available();
    auto updater = state.updater;
    auto download = korvanel::system::download_update(*updater);
    auto outcome = co_await std::move(download);
    if (!outcome.ok()) co_return bad_request_from_error(outcome.error());
    co_return status_response(*outcome);
}

Awaitable<Reply> install_update(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.updater || !state.shutdown) co_return feature_not_available();
    auto updater = state.updater;
    async::ShutdownSignal shutdown = *state.shutdown;
    auto install = korvanel::system::install_update(*updater, shutdown);
    auto outcome = co_await std::move(install);
    if (!outcome.ok()) co_return bad_request_from_error(outcome.error());
    co_return status_response(*outcome);
}

Awaitable<Reply> dismiss_crash(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto job = [root = state.data_root] { return korvanel::system::dismiss_pending_crash(root); };
    Status dismissed = co_await run_blocking(std::move(job));
    if (!dismissed.ok()) co_return internal_error(dismissed.error());
    co_return json_response(nlohmann::json{{"ok", true}});
}

}  // namespace system_routes

}  // namespace korvanel::server
