// The overlay features' routes: the spin wheel, goal, leaderboard and
// recent-events settings. Each PUT reads its body first (the body reader's
// refusals come before the token check), then the route guards, then saves;
// only a save that succeeded is published.
#include "server/engagement_routes.h"

#include "alert_runtime/alert_runtime.h"
#include "core/json.h"
#include "overlay_runtime/overlay_features.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/refusals.h"
#include "server/state.h"
#include "store/feature_settings.h"
#include "store/overlay_features.h"
#include "store/store.h"

namespace korvanel::server::engagement_routes {

namespace {

// The limit handed to store::spin_history. The route reads no count from the request, so a client
// cannot ask for a longer list.
constexpr std::int64_t kHistoryLimit = 200;

// Takes text that is already complete JSON and sends it untouched, which keeps the key order the
// to_text writers chose. Nothing is checked here, so a caller must never pass plain text.
Response text_json(std::string body) {
    Response response;
    response.body = std::move(body);
    response.set_header("content-type", "application/json");
    return response;
}

}  // namespace

// ---- Spin wheel -----------------------------------------------------------------

Awaitable<Reply> get_spinwheel(ServerState& state, Request& request) {
    // A GET has no body to read, so the guards run first and a refused request never reaches the
    // store.
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // The job runs on another thread, so it captures its own copy of the runtime handle instead of
    // a reference into state or the request.
    auto rt = state.runtime;
    auto job = [rt] {
        return rt->store->connection([&](store::Db& db) { return store::features::load_spinwheel(db, rt->session_id); });
    };
    auto loaded = co_await run_blocking(std::move(job));
    // The request carried nothing that could make the load fail, so the error is answered as
    // internal, while the PUT below blames the document it was given.
    if (!loaded.ok()) co_return internal_error(loaded.error());
    co_return text_json(spinwheel::to_text(*loaded));
}

Awaitable<Reply> put_spinwheel(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    // The reader yields a variant: a ready refusal, or the parsed body as alternative 0. The
    // refusal is moved out and ends the request.
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    // The first star follows the get_if pointer, the second unwraps the optional inside it. That
    // optional can be empty only where a route asks for an optional body, which this one does not.
    auto document = spinwheel::read_settings(**std::get_if<0>(&body));
    if (!document.ok()) co_return json_shape_refusal(document.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    // Marked mutable because the document is moved out of the capture into the save. The job can
    // therefore run only once.
    auto job = [rt, next = std::move(*document)]() mutable {
        return store::features::save_spinwheel(*rt->store, rt->session_id, std::move(next));
    };
    auto saved = co_await run_blocking(std::move(job));
    if (!saved.ok()) co_return bad_request_from_error(saved.error());
    // Overlays and the client both get what the save returned, not what the request sent, so they
    // agree even where saving changed the document.
    runtime::publish_spinwheel_settings(*rt, spinwheel::to_json(*saved));
    co_return text_json(spinwheel::to_text(*saved));
}

Awaitable<Reply> spin_history(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt] { return store::spin_history(*rt->store, rt->session_id, kHistoryLimit); };
    auto history = co_await run_blocking(std::move(job));
    if (!history.ok()) co_return internal_error(history.error());
    // Started as an explicit array so that an empty history answers "items": []; a default Json
    // would be written as null.
    Json items = Json::array();
    for (const auto& entry : *history) items.push_back(spinwheel::to_json(entry));
    co_return json_response(Json{{"items", std::move(items)}});
}

Awaitable<Reply> spin_preview(ServerState& state, Request& request) {
    const std::string* id = request.param("id");
    // The guards have not run yet at this point, so a missing id is reported even to a caller they
    // would refuse.
    if (id == nullptr) co_return json_shape_refusal("missing path parameter `id`");
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    // The id is copied into the job because the pointer refers to storage owned by the request.
    auto job = [rt, wheel = *id] { return runtime::alerts::publish_spin_preview(*rt, wheel); };
    auto spun = co_await run_blocking(std::move(job));
    if (!spun.ok()) co_return bad_request_from_error(spun.error());
    // Two layers are unwrapped here: the outer result says whether the call worked, the inner
    // optional whether there was a spin at all. An empty optional is no error of the call, so it
    // gets its own refusal text.
    if (!*spun) co_return bad_request(refusals::kSpinWheelOff);
    co_return json_response(Json{{"ok", true}, {"trigger", std::move(**spun)}});
}

// ---- Goals ----------------------------------------------------------------------

Awaitable<Reply> get_goals(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    // Loads the goal state rather than the bare settings, so progress travels with the document.
    auto job = [rt] { return store::features::load_goal_state(*rt->store, rt->session_id); };
    auto progress = co_await run_blocking(std::move(job));
    if (!progress.ok()) co_return internal_error(progress.error());
    co_return text_json(goals::to_text(*progress));
}

Awaitable<Reply> put_goals(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto document = goals::read_goal_settings(**std::get_if<0>(&body));
    if (!document.ok()) co_return json_shape_refusal(document.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt, next = std::move(*document)]() mutable {
        return store::features::save_goal_settings(*rt->store, rt->session_id, std::move(next));
    };
    auto saved = co_await run_blocking(std::move(job));
    if (!saved.ok()) co_return bad_request_from_error(saved.error());
    // The saved value goes through the same goals::to_text as in get_goals, so a client can treat
    // the PUT's answer like a fresh GET.
    runtime::publish_goals(*rt, goals::to_json(*saved));
    co_return text_json(goals::to_text(*saved));
}

// ---- Leaderboard ----------------------------------------------------------------

Awaitable<Reply> get_leaderboard(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    // Asks the runtime for the board, whereas put_leaderboard goes to the store directly when it
    // needs the stored ticker.
    auto job = [rt] { return runtime::overlay_features::current_leaderboard(*rt); };
    auto board = co_await run_blocking(std::move(job));
    if (!board.ok()) co_return internal_error(board.error());
    co_return text_json(leaderboard::to_text(*board));
}

Awaitable<Reply> put_leaderboard(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // A reference into body, which lives in the coroutine frame and so stays valid until the
    // handler ends.
    const Json& value = **std::get_if<0>(&body);
    // This route reads its record after the token check, so a body that
    // does not read is a 400 of the route, not the reader's 422.
    auto document = leaderboard::read_settings(value);
    if (!document.ok()) co_return bad_request_from_error(document.error());
    auto rt = state.runtime;
    // The raw JSON is tested because the read record cannot tell a ticker that was sent from one
    // that was defaulted. A key that is present with null counts as sent, so the stored ticker is
    // not fetched for it.
    if (!value.is_object() || !value.contains("ticker")) {
        auto load = [rt] { return store::features::load_leaderboard(*rt->store, rt->session_id); };
        auto current = co_await run_blocking(std::move(load));
        if (!current.ok()) co_return internal_error(current.error());
        // Has to happen before the document is moved into the save job below; otherwise the save
        // would replace the stored ticker with the default.
        document->ticker = current->settings.ticker;
    }
    auto job = [rt, next = std::move(*document)] {
        return store::features::save_leaderboard_settings(*rt->store, rt->session_id, next);
    };
    auto saved = co_await run_blocking(std::move(job));
    if (!saved.ok()) co_return bad_request_from_error(saved.error());
    runtime::publish_leaderboard(*rt, leaderboard::to_json(*saved));
    co_return text_json(leaderboard::to_text(*saved));
}

// ---- Recent events -----------------------------------------------------------

Awaitable<Reply> get_recent_events(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt] { return store::features::load_recent_events_settings(*rt->store, rt->session_id); };
    auto loaded = co_await run_blocking(std::move(job));
    if (!loaded.ok()) co_return internal_error(loaded.error());
    co_return text_json(store::features::recent_events_settings_text(*loaded));
}

Awaitable<Reply> put_recent_events(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    // The record is read from the raw body text, not from the value parsed above. That first read
    // only decides whether the body is acceptable JSON, and its result is dropped.
    auto document = store::features::read_recent_events_settings(std::string_view(request.body));
    if (!document.ok()) co_return json_shape_refusal(document.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt, d = *document] { return store::features::save_recent_events_settings(*rt->store, rt->session_id, d); };
    auto saved = co_await run_blocking(std::move(job));
    if (!saved.ok()) co_return bad_request_from_error(saved.error());
    // Hands over the settings record itself, where the other features publish a JSON value.
    runtime::publish_recent_events_settings(*rt, *saved);
    co_return text_json(store::features::recent_events_settings_text(*saved));
}

}  // namespace korvanel::server::engagement_routes
