/*
 * Answers the three review actions on an event. Each handler passes the route's guards, gives the
 * engine call to run_blocking as a job and turns the result into JSON, or into an error through
 * engine_failure. Ignore and approve first read a JSON body into typed values, and a body that
 * does not fit is refused before the engine is called; replay reads no body and starts at the
 * guards.
 */
#include "server/review_routes.h"

#include "core/json.h"
#include "runtime/app_runtime.h"
#include "runtime/review.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/state.h"

namespace korvanel::server::event_routes {

namespace {

Result<std::string> read_ignore_body(const JsonDocument& doc) {
    KV_TRY(auto r, JsonReader::open(doc, "IgnoreBody"));
    r.refuse_null();
    std::string reason;
    KV_TRY_STATUS(r.required("reason", reason));
    KV_TRY_STATUS(r.finish());
    return reason;
}

Result<runtime::events::Approval> read_approval(const JsonDocument& doc) {
    KV_TRY(auto r, JsonReader::open(doc, "Approval"));
    runtime::events::Approval approval;
    KV_TRY_STATUS(r.required("amountVnd", approval.amount_vnd));
    // An approval may come without a reason, while read_ignore_body insists on one.
    KV_TRY_STATUS(r.optional("reason", approval.reason));
    KV_TRY_STATUS(r.finish());
    return approval;
}

// Returns a copy, so that a job can own its id. With no "id" in the path the result is an empty
// string, and the engine call is still made with it.
std::string path_id(const Request& request) {
    const std::string* id = request.param("id");
    return id != nullptr ? *id : std::string();
}

}  // namespace

ApiError engine_failure(const Error& error) {
    if (error.code() == runtime::review_errors::not_found) return api_error(404, "donation_not_found", error.message());
    if (error.code() == runtime::review_errors::internal || runtime::is_storage_failure(error)) {
        return internal_error(error);
    }
    return bad_request_from_error(error);
}

Awaitable<Reply> ignore_event(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto doc = parse_json_document(request.body);
    if (!doc.ok()) co_return json_shape_refusal(doc.error().message());
    auto reason = read_ignore_body(*doc);
    if (!reason.ok()) co_return json_shape_refusal(reason.error().message());
    // The guards come after the body has been read, so a malformed body gets its shape refusal
    // even when the admin token would have been refused too. Nothing has reached the engine by
    // this point.
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt, id = path_id(request), text = *reason] { return runtime::events::ignore_event(*rt, id, text); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    co_return json_response(nlohmann::json{{"ok", true}});
}

Awaitable<Reply> approve_event(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto doc = parse_json_document(request.body);
    if (!doc.ok()) co_return json_shape_refusal(doc.error().message());
    auto approval = read_approval(*doc);
    if (!approval.ok()) co_return json_shape_refusal(approval.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    // The job holds its own copies of the runtime pointer, the id and the approval, taken before
    // run_blocking gets it, so it does not reach back into the request or this coroutine's locals.
    auto job = [rt, id = path_id(request), a = *approval] { return runtime::events::approve_event(*rt, id, a); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    co_return json_response(nlohmann::json{{"timer", runtime::to_json(done->timer)}, {"addedSeconds", done->added_seconds}});
}

Awaitable<Reply> replay_event(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt, id = path_id(request)] { return runtime::events::replay_event(*rt, id); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    co_return json_response(runtime::to_json(*done));
}

}  // namespace korvanel::server::event_routes
