/*
 * Serves the routes that clear, export, import and trim the event history. Each handler runs the
 * route guards, hands the work to run_blocking so that the shared io_context is not held up, and
 * turns the result into a response, or a failure into engine_failure. Jobs capture copies of what
 * they need, never references to the request or the state.
 */
#include "server/history_routes.h"

#include "core/json.h"
#include "engine_records/history_bundle.h"
#include "runtime/app_runtime.h"
#include "runtime/event_history.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/review_routes.h"
#include "server/state.h"

namespace korvanel::server::event_routes {

namespace {

// A missing parameter becomes an empty string, so the caller cannot tell it from an empty one.
std::string param_or_empty(const Request& request, std::string_view name) {
    const std::string* value = request.param(name);
    return value != nullptr ? *value : std::string();
}

}  // namespace

Awaitable<Reply> reset_event_history(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    // The job holds its own copy of the runtime handle and does not reach through state while it
    // runs elsewhere.
    auto job = [rt] { return runtime::events::reset_event_history(*rt); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    co_return json_response(*done);
}

Awaitable<Reply> export_event_history(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt] { return runtime::events::export_event_history(*rt); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    // Declaration order at every level, so the text is written as it is.
    Response response = text_response(200, runtime::to_text(*done));
    // Replaces the text/plain type that text_response set, so the answer carries a single
    // content-type.
    response.set_header("content-type", "application/json");
    co_return response;
}

Awaitable<Reply> import_event_history(ServerState& state, Request& request) {
    // Checks the content type, JSON syntax and nesting depth; the parsed value is then dropped,
    // and the bundle is read from the raw body text. Both readings come before the guards, so a
    // malformed body is refused first.
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto bundle = runtime::read_history_bundle(request.body);
    if (!bundle.ok()) co_return json_shape_refusal(bundle.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt, b = std::move(*bundle)] { return runtime::events::import_event_history(*rt, b); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    co_return json_response(*done);
}

Awaitable<Reply> remove_history_item(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    // kind and id are copied into the closure as strings, since param returns a pointer into the
    // request.
    auto job = [rt, kind = param_or_empty(request, "kind"), id = param_or_empty(request, "id")] {
        return runtime::events::remove_history_item(*rt, kind, id);
    };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    co_return json_response(*done);
}

}  // namespace korvanel::server::event_routes
