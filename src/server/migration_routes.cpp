/*
 * Accepts an exported history, with optional spin wheel settings, as one JSON body and hands both
 * to the runtime's import. The body is parsed and its shape checked first, then the route guards
 * run, and the import itself runs in a blocking job whose result becomes the answer.
 */
#include "server/migration_routes.h"

#include <optional>

#include "core/json.h"
#include "engine_records/history_bundle.h"
#include "runtime/app_runtime.h"
#include "runtime/migration_import.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/review_routes.h"
#include "server/state.h"

namespace korvanel::server::event_routes {

namespace {

struct V382Import {
    runtime::HistoryBundle history;
    std::optional<Json> spinwheel;
};

Result<V382Import> read_v382_import(const JsonDocument& doc) {
    KV_TRY(auto r, JsonReader::open(doc, "V382Import"));
    V382Import body;
    KV_TRY(auto history, r.required_record("history", "HistoryBundle"));
    KV_TRY(body.history, runtime::read_history_bundle(std::move(history)));
    KV_TRY_STATUS(r.optional("spinwheel", body.spinwheel));
    KV_TRY_STATUS(r.finish());
    // An absent spinwheel passes. A present one must be an object, so 5 or [] is refused here as a
    // shape error; its fields are not looked at here.
    if (body.spinwheel && !body.spinwheel->is_object()) {
        return Error("json_wrong_type", "spinwheel: invalid type, expected struct SpinWheelSettings");
    }
    return body;
}

}  // namespace

Awaitable<Reply> import_v382_export(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto doc = parse_json_document(request.body);
    if (!doc.ok()) co_return json_shape_refusal(doc.error().message());
    auto import = read_v382_import(*doc);
    if (!import.ok()) co_return json_shape_refusal(import.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    // The parsed body is moved into the job to spare a copy of the history, so `import` must not
    // be read after this line.
    auto job = [rt, b = std::move(*import)] { return runtime::events::import_v382_export(*rt, b.history, b.spinwheel); };
    auto done = co_await run_blocking(std::move(job));
    if (!done.ok()) co_return engine_failure(done.error());
    co_return json_response(*done);
}

}  // namespace korvanel::server::event_routes
