/*
 * Turns requests into changes to membership valuations, web gift prices, drafts and manual gifts.
 * Handlers with a JSON body read it into a record first, then pass the route guards, then do the
 * work in a blocking job; the delete handler reads no body and starts at the guards. Setting a
 * price and approving drafts share one coroutine, told apart by a flag.
 */
#include "server/membership_routes.h"

#include "core/json.h"
#include "engine_records/timer_state.h"
#include "runtime/app_runtime.h"
#include "runtime/membership_valuation_flow.h"
#include "runtime/realtime.h"
#include "runtime/web_gift_valuation.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/review_routes.h"
#include "server/state.h"
#include "store/membership_valuations.h"

namespace korvanel::server::event_routes {

namespace {

// The amount is required, the level name and scope are not. Whether scope is present later decides
// which operation the amount goes to.
Result<runtime::events::MembershipValue> read_membership_value(const JsonDocument& doc) {
    KV_TRY(auto r, JsonReader::open(doc, "MembershipValue"));
    runtime::events::MembershipValue value;
    KV_TRY_STATUS(r.optional("levelName", value.level_name));
    KV_TRY_STATUS(r.required("amountVnd", value.amount_vnd));
    KV_TRY_STATUS(r.optional("scope", value.scope));
    KV_TRY_STATUS(r.finish());
    return value;
}

Result<runtime::events::ManualGift> read_manual_gift(const JsonDocument& doc) {
    KV_TRY(auto r, JsonReader::open(doc, "ManualGift"));
    r.refuse_null();
    runtime::events::ManualGift gift;
    KV_TRY_STATUS(r.required("levelName", gift.level_name));
    KV_TRY_STATUS(r.required("quantity", gift.quantity));
    KV_TRY_STATUS(r.finish());
    return gift;
}

// The body as a record of `read`, or the server's refusal.
template <class T>
std::variant<T, Response> read_body(const Request& request, Result<T> (*read)(const JsonDocument&)) {
    // Three stages can refuse: the request as a JSON body, its text as a document, and the
    // document as a record. The variant holds either the finished record or the answer to send, so
    // callers test for Response first.
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
    auto doc = parse_json_document(request.body);
    if (!doc.ok()) return json_shape_refusal(doc.error().message());
    auto record = read(*doc);
    if (!record.ok()) return json_shape_refusal(record.error().message());
    return std::move(*record);
}

Awaitable<Reply> membership_value_route(ServerState& state, Request& request, bool approve_route) {
    auto read = read_body(request, &read_membership_value);
    if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
    // Index 0 is the record; the Response case has returned above, so this get cannot throw.
    auto value = std::get<0>(std::move(read));
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // Checked before the job is built, so a bad value is answered as a bad request and does not
    // reach the engine.
    auto checked = runtime::events::validate_membership_value(value);
    if (!checked.ok()) co_return bad_request_from_error(checked.error());
    auto rt = state.runtime;
    auto job = [rt, value, approve_route]() -> Result<nlohmann::json> {
        // Without a scope the whole value goes to the membership valuation, for either route. With
        // one, only the amount is passed on and levelName is ignored: {"amountVnd": 50000,
        // "scope": "x"}, if it passes validation, approves web gift drafts at 50000 on the approve
        // route and sets the web gift price on the other.
        if (!value.scope) return runtime::events::upsert_membership_valuation(*rt, value, approve_route);
        if (approve_route) return runtime::events::approve_web_gift_drafts(*rt, value.amount_vnd);
        return runtime::events::set_web_gift_price(*rt, value.amount_vnd);
    };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    co_return json_response(*done);
}

}  // namespace

Awaitable<Reply> upsert_membership_valuation(ServerState& state, Request& request) {
    co_return co_await membership_value_route(state, request, false);
}

Awaitable<Reply> approve_membership_drafts(ServerState& state, Request& request) {
    co_return co_await membership_value_route(state, request, true);
}

Awaitable<Reply> delete_membership_valuation(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    const std::string* param = request.param("id");
    // A missing parameter becomes an empty id. The string is copied because both the job and the
    // later publish use it.
    const std::string id = param != nullptr ? *param : std::string();
    auto job = [rt, id] { return store::delete_membership_valuation(*rt->store, id); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    // Sent only after the delete succeeded; a failed one returns above without an update.
    runtime::publish_membership_updated(*rt, nlohmann::json{{"deleted", id}});
    co_return json_response(nlohmann::json{{"ok", true}});
}

Awaitable<Reply> add_manual_gift(ServerState& state, Request& request) {
    auto read = read_body(request, &read_manual_gift);
    if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
    auto gift = std::get<0>(std::move(read));
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto job = [rt, gift] { return runtime::events::add_manual_gift(*rt, gift); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    co_return json_response(runtime::to_json(*done), 201);
}

}  // namespace korvanel::server::event_routes
