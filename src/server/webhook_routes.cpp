/*
 * Takes in Gank's signed webhook calls and turns those about money into recorded events. A request
 * passes the signature check, then the memory of signatures already accepted, and only then is its
 * body parsed and mapped. The raw payload is logged before the event is processed, so even a
 * payload that maps to no event leaves a trace. The memory is shared by all requests, and a guard
 * takes a signature back out when the work fails, which lets the same delivery be sent again.
 */
#include "server/webhook_routes.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "engine_records/event_seconds.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/supervision.h"
#include "runtime/webhook_signature.h"
#include "server/blocking.h"
#include "server/state.h"
#include "store/store.h"

namespace korvanel::server::event_routes {

namespace {

namespace rc = runtime::connectors;

// One memory per process: the secret is the process's, and so is the window.
runtime::AcceptedSignatures& accepted_signatures() {
    static runtime::AcceptedSignatures seen;
    return seen;
}

// Forgets the accepted signature unless the request got as far as keeping
// something, so that the platform's retry of a failed delivery is not
// mistaken for a replay.
struct ForgetUnlessKept {
    // Borrowed: the string must outlive the guard. In gank_webhook it belongs to `match`, which is
    // declared earlier and so destroyed later.
    const std::string* mac;
    bool kept = false;
    ~ForgetUnlessKept() {
        if (!kept) accepted_signatures().forget(*mac);
    }
};

ApiError invalid_signature() { return api_error(401, "invalid_signature", "Chữ ký webhook không hợp lệ."); }

}  // namespace

Awaitable<Reply> gank_webhook(ServerState& state, Request& request) {
    auto rt = state.runtime;
    // Trimmed first, so a secret made of blanks counts as not configured and gets 503.
    const std::string secret =
        rt && rt->config.gank_webhook_secret ? text::trim_unicode(*rt->config.gank_webhook_secret) : std::string();
    if (secret.empty()) co_return api_error(503, "gank_webhook_not_configured", "Gank webhook chưa cấu hình.");

    const std::string* header = request.header("gank-signature");
    const std::string signature = header && header_is_readable(*header) ? *header : std::string();
    // Read once, so that the signature check and the memory measure their window from the same
    // moment.
    const std::int64_t now_ms = time::to_unix_millis(time::now_utc());
    // Checked against the body as received, before parsing; JSON written out again could differ in
    // its bytes.
    const auto match = runtime::check_gank_signature(request.body, signature, secret,
                                                     runtime::kGankSignatureToleranceSeconds, now_ms);
    if (!match) co_return invalid_signature();
    if (!accepted_signatures().remember(*match, runtime::kGankSignatureToleranceSeconds, now_ms))
        co_return json_response({{"accepted", true}, {"duplicate", true}}, 202);
    // Must come after the duplicate's return: a guard set up earlier would let a repeat erase the
    // signature of the first delivery.
    ForgetUnlessKept forget{&match->mac};

    auto parsed = parse_peer_body(request.body);
    if (!parsed.ok()) co_return bad_request_from_error(parsed.error());
    const Json payload = std::move(parsed.value());

    const auto mapper = rc::payload_mapper("gank_webhook");
    if (!mapper) co_return feature_not_available();
    std::optional<runtime::MoneyEvent> event = (*mapper)(payload);

    // The type serves only the log row here. A payload that is no object, or whose "event" is
    // missing or not a string, is logged as "unknown".
    const auto event_member = payload.is_object() ? payload.find("event") : payload.end();
    const std::string event_type = payload.is_object() && event_member != payload.end() && event_member->is_string()
                                       ? event_member->get<std::string>()
                                       : std::string("unknown");
    std::optional<std::string> external_id;
    // Copied now because the log needs it and the event itself is moved away later.
    if (event) external_id = event->external_id;
    const bool normalized = event.has_value();
    // The captured references point into this coroutine's frame, which stays alive while the job
    // is awaited below. The job must not be left running without that wait.
    auto store_job = [rt, &event_type, &external_id, &payload, normalized] {
        return store::insert_connector_raw_log(*rt->store, rt->session_id, "gank", "webhook", event_type, external_id,
                                               payload, normalized);
    };
    auto stored = co_await run_blocking(std::move(store_job));
    if (!stored.ok()) co_return internal_error(stored.error());
    forget.kept = true;

    // The guard already counts this as kept, so sending the same delivery again within the window
    // is answered as a duplicate.
    if (!event) co_return json_response({{"accepted", false}, {"reason", "event_not_monetizable"}}, 202);
    // Named first: g++ 12 destroys a by-value argument built inside a co_await expression twice.
    auto processing = rc::process_money_event(*rt, std::move(*event), runtime::events::AmountRefusal::answer);
    auto outcome = co_await std::move(processing);
    if (!outcome.ok()) {
        // The frame is kept, but the event was not recorded: a retry must get through.
        forget.kept = false;
        if (runtime::is_amount_refusal(outcome.error())) co_return bad_request_from_error(outcome.error());
        co_return internal_error(outcome.error());
    }
    co_return json_response({{"accepted", true}}, 202);
}

}  // namespace korvanel::server::event_routes
