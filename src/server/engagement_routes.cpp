// The settings routes of the overlay features. Each PUT reads its body
// first (the reader's 415/400/422), then checks the token, then saves; a
// refused save answers 400 with the failure's text and publishes nothing.
#include "server/engagement_routes.h"

#include "core/json.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "server/blocking.h"
#include "server/state.h"
#include "store/feature_settings.h"

namespace korvanel::server::engagement_routes {

namespace {

Response document_response(std::string text) {
    Response response = text_response(200, std::move(text));
    response.set_header("content-type", "application/json");
    return response;
}

}  // namespace

// ---- Recent events -----------------------------------------------------------

Awaitable<Reply> get_recent_events(ServerState& state, Request& request) {
    if (!state.runtime || !state.runtime->store) co_return feature_not_available();
    auto rt = state.runtime;
    auto job = [rt] { return store::features::load_recent_events_settings(*rt->store, rt->session_id); };
    auto loaded = co_await run_blocking(std::move(job));
    if (!loaded.ok()) co_return internal_error(loaded.error());
    co_return document_response(store::features::recent_events_settings_text(*loaded));
}

Awaitable<Reply> put_recent_events(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto document = store::features::read_recent_events_settings(std::string_view(request.body));
    if (!document.ok()) co_return json_shape_refusal(document.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.runtime || !state.runtime->store) co_return feature_not_available();
    auto rt = state.runtime;
    auto job = [rt, d = *document] { return store::features::save_recent_events_settings(*rt->store, rt->session_id, d); };
    auto saved = co_await run_blocking(std::move(job));
    if (!saved.ok()) co_return bad_request_from_error(saved.error());
    runtime::publish_recent_events_settings(*rt, *saved);
    co_return document_response(store::features::recent_events_settings_text(*saved));
}

}  // namespace korvanel::server::engagement_routes
