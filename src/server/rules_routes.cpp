/*
 * Handlers that change the session's rules and timer appearance. The three PUT handlers share one
 * path: read_record checks and parses the body, the route guards run, a job does the edit through
 * run_blocking, and the record it returns is written back as JSON. A failure at one of these steps
 * ends the request with an answer of its own. The reset handler reads no body and starts at the
 * guards.
 */
#include "server/rules_routes.h"

#include "core/json.h"
#include "runtime/app_runtime.h"
#include "runtime/timer_rule_edits.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/review_routes.h"
#include "server/state.h"

namespace korvanel::server::event_routes {

namespace {

// Reads the body with `reader` after the server's JSON checks; the refusal
// answer, or the record.
template <class Reader>
auto read_record(const Request& request, Reader reader)
    -> std::variant<std::invoke_result_t<Reader, std::string_view>, Response> {
    // This result serves just for its refusal: the record is read from the raw body text, so the
    // reader sees the text as received.
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
    auto record = reader(request.body);
    if (!record.ok()) return json_shape_refusal(record.error().message());
    // A record that leaves here has passed ok(), so the handlers dereference it without testing
    // again.
    return record;
}

// Records answer in their declaration order.
Response rules_record_response(std::string text) {
    Response response = text_response(200, std::move(text));
    response.set_header("content-type", "application/json");
    return response;
}

}  // namespace

Awaitable<Reply> put_timer_rule(ServerState& state, Request& request) {
    auto read = read_record(request, [](std::string_view t) { return runtime::read_timer_rule(t); });
    if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
    auto rule = std::get<0>(std::move(read));
    // The guards run after the body is read, so a malformed body gets its own refusal first, and
    // before the job, so a refused request starts no edit.
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    // The job holds its own copies of rt and the rule, so it does not reach into this coroutine's
    // locals or the request.
    auto job = [rt, r = *rule] { return runtime::events::put_timer_rule(*rt, r); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    // The rule as received: its decimal texts unchanged.
    co_return rules_record_response(runtime::to_text(*done));
}

Awaitable<Reply> put_reduction_rule(ServerState& state, Request& request) {
    auto read = read_record(request, [](std::string_view t) { return runtime::read_reduction_rule(t); });
    if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
    auto rule = std::get<0>(std::move(read));
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt, r = *rule] { return runtime::events::put_reduction_rule(*rt, r); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    co_return rules_record_response(runtime::to_text(*done));
}

Awaitable<Reply> put_timer_appearance(ServerState& state, Request& request) {
    auto read = read_record(request, [](std::string_view t) { return store::features::read_timer_appearance(t); });
    if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
    auto appearance = std::get<0>(std::move(read));
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt, a = *appearance] { return runtime::events::put_timer_appearance(*rt, a); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    co_return rules_record_response(store::features::to_text(*done));
}

Awaitable<Reply> reset_timer_appearance(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt] { return runtime::events::reset_timer_appearance(*rt); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    // The client gets the record the reset returned, in the same form as from the PUT.
    co_return rules_record_response(store::features::to_text(*done));
}

}  // namespace korvanel::server::event_routes
