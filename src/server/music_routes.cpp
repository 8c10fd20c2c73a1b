// The music engine's routes: its install status and the dashboard's ask to
// install (or retry a failed install).
#include "core/json.h"
#include "donation_music/engine/engine.h"
#include "runtime/app_runtime.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/state.h"

namespace korvanel::server::music_routes {

namespace {

Response ordered_json_response(const OrderedJson& value) {
    Response response;
    response.body = write_ordered(value);
    response.set_header("content-type", "application/json");
    return response;
}

}  // namespace

Awaitable<Reply> get_engine(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.runtime || !state.runtime->music_engine) co_return feature_not_available();
    auto engine = state.runtime->music_engine;
    // A few file checks on disk: off the io threads.
    auto job = [engine] { return donation_music::engine::engine_status(*engine); };
    const auto status = co_await run_blocking(std::move(job));
    co_return ordered_json_response(donation_music::engine::to_ordered_json(status));
}

Awaitable<Reply> post_engine(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.runtime || !state.runtime->music_engine || state.runtime->io == nullptr) {
        co_return feature_not_available();
    }
    auto engine = state.runtime->music_engine;
    auto* io = state.runtime->io;
    auto job = [engine, io] {
        donation_music::engine::request_engine_install(engine, *io, true);
        return true;
    };
    co_await run_blocking(std::move(job));
    co_return json_response(nlohmann::json{{"accepted", true}});
}

}  // namespace korvanel::server::music_routes
