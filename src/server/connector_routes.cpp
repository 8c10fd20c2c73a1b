/*
 * HTTP handlers that read and save connector settings, take in packets from the OneComme bridge
 * and run the YouTube sign-in endpoints. A settings save merges the body into the current
 * settings, stores them and reconciles the connector tasks; sign-in completion and logout end in
 * the same reconciliation. Those steps run under the supervision's tasks lock, while bridge
 * packets are serialized by a separate bridge lock. Store writes go through run_blocking. A
 * pending sign-in is tracked both in the OAuth object and in the account state, so the handlers
 * that end one have to clear both.
 */
#include "server/connector_routes.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "runtime/connectors/supervision.h"
#include "runtime/realtime.h"
#include "runtime/youtube_web_account/youtube_web_account.h"
#include "server/blocking.h"
#include "server/guards.h"
#include "server/handlers.h"
#include "server/state.h"
#include "store/store.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::server::connector_routes {

namespace rc = runtime::connectors;

// Every lambda handed to run_blocking inside a co_await captures by reference
// only: g++ 12 destroys such a temporary twice, which is harmless only when
// its captures have trivial destructors (the coroutine frame outlives the wait).

namespace {

constexpr std::string_view kLogTarget = "korvanel::server";
// Raw log rows, status rows and observation reports for the bridge all carry this same transport
// value.
constexpr std::string_view kBridgeTransport = "onesdk-overlay";

// Null when the state has no runtime. The OAuth callback tests the result before it takes the
// tasks lock, because it can still answer with a page without supervision.
std::shared_ptr<rc::ConnectorSupervision> supervision(const ServerState& state) {
    return state.runtime ? rc::supervision_of(*state.runtime) : nullptr;
}

namespace account = runtime::youtube_web_account;

// The YouTube sign-in of this runtime; a runtime built without it (the
// engine alone) shows the sign-in as not available.
struct YoutubeSignIn {
    static nlohmann::json status(const ServerState& state) {
        if (!state.runtime || !state.runtime->youtube_oauth) return rc::youtube_oauth_status_not_available();
        return youtube_oauth::status_json(state.runtime->youtube_oauth->status());
    }
    // The result is dropped on purpose: callers only need no login to remain pending, and a
    // runtime without the sign-in has nothing to cancel.
    static void cancel_login(const ServerState& state) {
        if (state.runtime && state.runtime->youtube_oauth) (void)state.runtime->youtube_oauth->cancel_login();
    }
};

// Drops the account's pending sign-in; answers whether one was pending.
bool clear_account_pending(ServerState& state, std::optional<std::string_view> error) {
    auto* acc = state.runtime ? account::account_of(*state.runtime) : nullptr;
    if (acc == nullptr) return false;
    // The test and the reset share one with_state callback, so the returned flag describes the
    // very value that was removed.
    return acc->with_state([&](account::YoutubeWebAccountState& s) {
        const bool was = s.pending_connect.has_value();
        s.pending_connect.reset();
        // The error is recorded only when a sign-in was really dropped. Passing nullopt leaves
        // whatever error the account already had.
        if (was && error) s.error = std::string(*error);
        return was;
    });
}

// Joins the stored settings with the live sign-in status. The GET reply, the PUT reply and the
// published update all use this view, so they have the same shape.
nlohmann::json settings_view(const ServerState& state, const rc::ConnectorSupervision& sup) {
    return rc::connector_settings_view(sup.settings(), YoutubeSignIn::status(state));
}

// The sign-in status goes out in its record's member order, never sorted.
OrderedJson ordered_oauth_status(const nlohmann::json& s) {
    OrderedJson o = OrderedJson::object();
    // This list fixes both the order and the set of members sent: a key missing from the status
    // becomes null, and a key not listed here is left out. Each value crosses between the two JSON
    // types by being dumped and parsed again.
    for (const char* key : {"available", "authenticated", "pending", "reauthRequired", "channelId", "channelTitle",
                            "scope", "storageSecurity"})
        o[key] = s.contains(key) ? OrderedJson::parse(s[key].dump()) : OrderedJson(nullptr);
    return o;
}

Response no_store(Response response) {
    response.set_header("Cache-Control", "no-store");
    return response;
}

}  // namespace

// ---- Settings -------------------------------------------------------------------

Awaitable<Reply> get_connector_settings(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto sup = supervision(state);
    co_return json_response(settings_view(state, *sup));
}

// The new settings are built and validated first, then put in memory, saved, and applied to the
// tasks. The order matters: a refusal before the replacement changes nothing, and a failed save
// can still put the previous settings back.
Awaitable<Reply> put_connector_settings(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    // The body is parsed again into a document because its value is needed later to list the keys
    // the client sent, which the typed settings alone do not show.
    auto document = parse_json_document(request.body);
    if (!document.ok()) co_return json_shape_refusal(document.error().message());
    auto sent = rc::read_connector_settings_value(*document);
    if (!sent.ok()) co_return json_shape_refusal(sent.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto sup = supervision(state);

    // Held from the reading of the previous settings until the tasks are reconciled, so another
    // handler that takes this lock cannot change settings or tasks between the merge and the save.
    auto tasks_guard = co_await sup->lock_tasks();
    const rc::ConnectorSettings previous = sup->settings();
    rc::ConnectorSettings incoming = std::move(*sent);
    // Must come before the merge, so that a masked value echoed back by a client is not merged as
    // if it were a new one.
    rc::restore_masked_values(incoming, previous);
    // The sent keys let the merge tell a field the client left out from one it sent with an empty
    // or default value.
    rc::ConnectorSettings next = rc::merge_connector_settings(previous, incoming, rc::sent_keys(document->value));
    // The check runs on the merged result, so it also covers URLs carried over from the previous
    // settings.
    if (auto invalid = rc::validate_settings_urls(next)) co_return bad_request(*invalid);

    // The replacement precedes the save because the save is handed only the supervision and takes
    // the settings from there. If it fails, the previous copy goes back in.
    sup->replace_settings(next);
    auto saved = co_await run_blocking([&] { return rc::save_connector_settings(*sup); });
    if (!saved.ok()) {
        sup->replace_settings(previous);
        co_return bad_request_from_error(saved.error());
    }
    // A new YouTube web identity drops a pending sign-in and tells the
    // dashboard, through the account generation, that the account changed.
    const rc::ConnectorSettings now = sup->settings();
    // Compares the parsed live address instead of the raw text, so two spellings of the same
    // address do not count as a change. A missing URL and one that does not parse both give
    // nullopt and therefore compare equal.
    auto video = [](const rc::ConnectorSettings& s) {
        return s.youtube_web_url ? rc::addresses::parse_live_url(*s.youtube_web_url) : std::nullopt;
    };
    if (previous.youtube_provider != now.youtube_provider || video(previous) != video(now) ||
        previous.youtube_web_channel_url != now.youtube_web_channel_url) {
        // The login in the OAuth object and the pending entry in the account state go together.
        // The nullopt means the drop is not shown to the user as an error.
        YoutubeSignIn::cancel_login(state);
        (void)clear_account_pending(state, std::nullopt);
        auto raise = [&] { return account::raise_generation(*state.runtime); };
        auto raised = co_await run_blocking(raise);
        // The settings are saved already; a dashboard without the new
        // generation still sees the change on its next settings read.
        if (!raised.ok()) log::warn(kLogTarget, "YouTube account generation not stored", {log::Field{"error_code", raised.error().code()}});
    }
    // Named: g++ 12 destroys a temporary bound to a coroutine's reference parameter twice.
    const std::optional<rc::ConnectorSettings> previous_document(previous);
    // The settings from before the save go along, so the reconciliation can compare them with the
    // ones now in the supervision.
    auto reconciled = co_await rc::reconcile_connector_tasks(*sup, previous_document, rc::RestartCause::settings_saved);
    if (!reconciled.ok()) co_return bad_request_from_error(reconciled.error());
    // The view is taken while the lock is still held, then the lock is released so that publishing
    // does not keep other operations waiting. The event and the reply carry the same view.
    nlohmann::json view = settings_view(state, *sup);
    tasks_guard.release();
    runtime::publish_connector_settings_updated(*state.runtime, view);
    co_return json_response(view);
}

// ---- OneComme bridge -------------------------------------------------------------

std::optional<std::string> bridge_error_message(const nlohmann::json& args) {
    // Takes the text from an object's "message" member: "  lost  " gives "lost" and the number 42
    // gives "42". A blank string, another type, a missing member or a non-object gives nullopt.
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("message");
    if (it == args.end()) return std::nullopt;
    if (it->is_string()) {
        std::string t = text::trim_unicode(it->get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return t;
    }
    if (it->is_number()) return write_sorted(*it);
    return std::nullopt;
}

// Never empty: whatever yields no usable message, including the null JSON passed for a packet
// without arguments, becomes the fixed code.
std::string bridge_error_code(const nlohmann::json& args) {
    return bridge_error_message(args).value_or("onecomme_bridge_error");
}

namespace {

// Filled only by check_packet, so a handler holding one can rely on a non-empty instance id of at
// most 128 bytes, a sequence of at least 1, one of the four known actions, an args array of at
// most 10 entries and a sent_at that parses.
struct BridgePacket {
    std::string instance_id;
    std::int64_t sequence = 0;
    std::string action;
    nlohmann::json args;
    std::string sent_at;
};

// Checks the fields one after another and gives up at the first that fails, without saying which.
// The caller then logs the raw body and answers 400.
std::optional<BridgePacket> check_packet(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    // Returns a pointer into body, or null when the key is absent. An explicit JSON null gives a
    // real pointer and is turned away by the type tests below.
    auto field = [&](const char* key) -> const nlohmann::json* {
        auto it = body.find(key);
        return it == body.end() ? nullptr : &*it;
    };
    BridgePacket p;
    const auto* version = field("schemaVersion");
    // Only an integer 1 passes; 1.0 is a floating-point value to the JSON library and is refused.
    if (version == nullptr || !(version->is_number_integer() || version->is_number_unsigned()) ||
        version->get<std::int64_t>() != 1)
        return std::nullopt;
    const auto* instance = field("bridgeInstanceId");
    if (instance == nullptr || !(instance->is_string() || instance->is_number())) return std::nullopt;
    // A numeric id is turned into its text, so 7 and "7" name the same instance. The limit below
    // counts bytes after trimming: 128 pass, 129 do not.
    p.instance_id = text::trim_unicode(instance->is_string() ? instance->get<std::string>() : write_sorted(*instance));
    if (p.instance_id.empty() || p.instance_id.size() > 128) return std::nullopt;
    const auto* sequence = field("sequence");
    if (sequence == nullptr) return std::nullopt;
    // Unsigned must be tested first, because the library's is_number_integer is true for unsigned
    // values too. A number above INT64_MAX would otherwise be converted and could turn negative;
    // here it is refused before the cast.
    if (sequence->is_number_unsigned()) {
        if (sequence->get<std::uint64_t>() < 1 || sequence->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
        p.sequence = static_cast<std::int64_t>(sequence->get<std::uint64_t>());
    } else if (sequence->is_number_integer()) {
        // The parser stores integers written without a minus sign as unsigned, so what reaches
        // this branch from a request body is a negative number or -0, and the test below refuses
        // it.
        p.sequence = sequence->get<std::int64_t>();
        if (p.sequence < 1) return std::nullopt;
    } else {
        return std::nullopt;
    }
    const auto* action = field("action");
    if (action == nullptr || !action->is_string()) return std::nullopt;
    // Trimmed before the comparison, so " error " is accepted and is kept as "error" from here on.
    p.action = text::trim_unicode(action->get<std::string>());
    constexpr std::string_view kActions[] = {"error", "comments", "connected", "heartbeat"};
    if (std::find(std::begin(kActions), std::end(kActions), p.action) == std::end(kActions)) return std::nullopt;
    const auto* args = field("args");
    // An empty array passes here. Whether the first entry is needed, and of what type, depends on
    // the action and is decided by the handler.
    if (args == nullptr || !args->is_array() || args->size() > 10) return std::nullopt;
    p.args = *args;
    const auto* sent_at = field("sentAt");
    if (sent_at == nullptr || !sent_at->is_string()) return std::nullopt;
    p.sent_at = text::trim_unicode(sent_at->get<std::string>());
    // The parse only validates; the trimmed text is what is kept and stored.
    if (!time::parse_rfc3339_wide(p.sent_at).ok()) return std::nullopt;
    return p;
}

// Rebuilds the packet from checked fields only, so extra members of the request body do not reach
// the log. The arguments are passed separately so that the caller can put a reduced form in their
// place.
nlohmann::json cleaned_packet(const BridgePacket& p, nlohmann::json args) {
    return {{"schemaVersion", 1},        {"bridgeInstanceId", p.instance_id}, {"sequence", p.sequence},
            {"action", p.action},        {"args", std::move(args)},           {"sentAt", p.sent_at}};
}

// The two counts are always in the answer, zero on refusals, while action and reason appear only
// when given.
Response bridge_answer(unsigned status, bool accepted, const std::optional<std::string>& action, std::size_t comments,
                       std::size_t monetized, std::optional<std::string_view> reason) {
    nlohmann::json a = {{"accepted", accepted}, {"comments", comments}, {"monetized", monetized}};
    if (action) a["action"] = *action;
    if (reason) a["reason"] = *reason;
    return json_response(a, status);
}

// Callers need only success or failure, so the id of the new row is dropped.
Status store_frame(runtime::AppRuntime& rt, std::string event_type, std::optional<std::string> external_id,
                   const nlohmann::json& payload, bool normalized) {
    auto id = store::insert_connector_raw_log(*rt.store, rt.session_id, "onecomme", kBridgeTransport, event_type,
                                              external_id, payload, normalized);
    if (!id.ok()) return id.error();
    return ok_status();
}

Status store_status(runtime::AppRuntime& rt, std::string status, std::optional<std::string> error, bool event) {
    store::ConnectorStatusUpdate u;
    u.session_id = rt.session_id;
    u.source = "onecomme";
    u.status = std::move(status);
    u.transport = std::string(kBridgeTransport);
    u.event_seen = event;
    // The error text can come from the bridge, so it goes through redaction before it is written
    // to the status row.
    if (error) u.last_error = redact(*error);
    return store::upsert_connector_state(*rt.store, u);
}

// The automatic connector reports see the bridge's observations as they see the tasks' statuses.
void report_observation(runtime::AppRuntime& rt, std::string_view status, const std::optional<std::string>& failure) {
    rt.features->connector_status_reported(rt, "onecomme", status, std::string(kBridgeTransport), failure,
                                           std::nullopt, 0);
}

// A string giftType wins over hasGift, so {"data":{"giftType":"x","hasGift":true}} gives "x". With
// only hasGift set to true the result is "gift"; anything else, including a comment that is not an
// object, is "comment".
std::string comment_event_type(const nlohmann::json& comment) {
    if (comment.is_object()) {
        auto data = comment.find("data");
        if (data != comment.end() && data->is_object()) {
            auto gift = data->find("giftType");
            if (gift != data->end() && gift->is_string()) return gift->get<std::string>();
            auto has_gift = data->find("hasGift");
            if (has_gift != data->end() && has_gift->is_boolean() && has_gift->get<bool>()) return "gift";
        }
    }
    return "comment";
}

}  // namespace

Awaitable<Reply> get_onecomme_config(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto sup = supervision(state);
    const auto settings = sup->settings();
    // The origin comes from the configured URL, with the default as fallback, so the script
    // address below is always built on a usable base.
    const std::string origin = rc::addresses::onecomme_local_origin(settings.one_comme_local_url)
                                   .value_or(std::string(rc::kDefaultOneCommeLocalUrl));
    // "enabled" tells that OneComme is the selected provider, not that a bridge is connected.
    co_return json_response({{"enabled", settings.youtube_provider == "onecomme"},
                             {"origin", origin},
                             {"scriptUrl", origin + "/templates/preset/__origin/js/onesdk.js"}});
}

// A packet passes the provider check and then the format check, after which the action decides:
// connected and heartbeat only refresh the status, error stores a frame and a status, and comments
// are stored and mapped one by one.
Awaitable<Reply> post_onecomme_bridge(ServerState& state, Request& request) {
    auto body_read = read_json_body(request, {.peer_text = true});
    if (auto* refusal = std::get_if<Response>(&body_read)) co_return std::move(*refusal);
    const nlohmann::json body = std::move(*std::get<0>(body_read));
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto sup = supervision(state);
    auto rt = state.runtime;

    // Held until the handler returns, so packets are processed one at a time and the comments of
    // two batches cannot interleave.
    auto bridge_guard = co_await sup->bridge_lock.lock();
    // Read after the lock was obtained, since the provider can change during the wait. The request
    // is acknowledged with 202 but marked as not accepted, and nothing is stored.
    if (sup->settings().youtube_provider != "onecomme")
        co_return bridge_answer(202, false, std::nullopt, 0, 0, "onecomme_not_selected");
    auto packet = check_packet(body);
    if (!packet) {
        // The body is kept whole here because no cleaned packet exists for input that failed the
        // check.
        auto stored = co_await run_blocking([&] { return store_frame(*rt, "bridge-invalid-packet", std::nullopt, body, false); });
        if (!stored.ok()) co_return bad_request_from_error(stored.error());
        co_return bridge_answer(400, false, std::nullopt, 0, 0, "invalid_onecomme_bridge_packet");
    }
    // Reached only by packets that passed the check, whatever their action, so an error report
    // also counts as a sign of life while malformed input does not.
    sup->bridge_clock_ms.store(time::to_unix_millis(time::now_utc()));
    const BridgePacket& p = *packet;

    if (p.action == "connected" || p.action == "heartbeat") {
        report_observation(*rt, "live", std::nullopt);
        // No raw frame is written for these two actions, and the false keeps the row from being
        // marked as having seen an event.
        auto stored = co_await run_blocking([&] { return store_status(*rt, "live", std::nullopt, false); });
        if (!stored.ok()) co_return bad_request_from_error(stored.error());
        co_return bridge_answer(202, true, p.action, 0, 0, std::nullopt);
    }
    if (p.action == "error") {
        const std::string failure = bridge_error_code(p.args.empty() ? nlohmann::json() : p.args[0]);
        // The stored frame keeps just the message, cut to 500 code points; other arguments the
        // bridge sent are left out.
        nlohmann::json args = nlohmann::json::array({{{"message", text::truncate_code_points(failure, 500)}}});
        const nlohmann::json cleaned = cleaned_packet(p, std::move(args));
        report_observation(*rt, "error", failure);
        // Both writes share one blocking job. If the frame cannot be stored, the macro returns its
        // error and the status row is not written.
        auto stored = co_await run_blocking([&]() -> Status {
            KV_TRY_STATUS(store_frame(*rt, "bridge-error", std::nullopt, cleaned, false));
            return store_status(*rt, "error", failure, false);
        });
        if (!stored.ok()) co_return bad_request_from_error(stored.error());
        co_return bridge_answer(202, true, p.action, 0, 0, std::nullopt);
    }
    // "comments"
    if (p.args.empty() || !p.args[0].is_array()) {
        // The unusable arguments are replaced by an empty array, so the log shows that a bad batch
        // came without keeping its content.
        const nlohmann::json cleaned = cleaned_packet(p, nlohmann::json::array());
        auto stored = co_await run_blocking([&] { return store_frame(*rt, "bridge-invalid-comments", std::nullopt, cleaned, false); });
        if (!stored.ok()) co_return bad_request_from_error(stored.error());
        co_return bridge_answer(400, false, p.action, 0, 0, "invalid_onecomme_comments_batch");
    }
    const nlohmann::json& batch = p.args[0];
    // All three functions are looked up once, before the loop, so a batch is refused as a whole
    // and not after some of its comments were stored. An empty batch needs none of them and goes
    // on to the status update.
    const auto mapper = rc::payload_mapper("onecomme");
    const auto gift_receipt = rc::payload_mapper("onecomme_gift_received");
    const auto prepare = rc::payload_preparer("onecomme");
    // Without the OneComme client's preparation a gift receipt would be kept
    // with its receiver's name and picture; refuse rather than store that.
    if (!batch.empty() && (!mapper || !gift_receipt || !prepare)) co_return feature_not_available();
    std::size_t monetized = 0;
    for (const auto& comment : batch) {
        // A receipt is passed on separately from the money path; the comment still goes through
        // the mapper and the log below.
        if (auto receipt = (*gift_receipt)(comment)) {
            rt->features->untimed_event_arrived(*rt, "gift_received", *receipt);
        }
        // Only the prepared form is stored, while the mapper and the event type read the original
        // comment.
        const nlohmann::json stored_payload = (*prepare)(comment);
        std::optional<runtime::MoneyEvent> event = (*mapper)(comment);
        // Copied out now because the event is moved into the processing call further down.
        std::optional<std::string> external_id = event ? std::optional<std::string>(event->external_id) : std::nullopt;
        const std::string event_type = comment_event_type(comment);
        const bool normalized = event.has_value();
        // The raw frame is stored before the money event is processed, so the log has the comment
        // even when processing fails. A failure ends the batch, and the comments handled before it
        // stay stored.
        auto stored = co_await run_blocking([&] {
            return store_frame(*rt, event_type, external_id, stored_payload, normalized);
        });
        if (!stored.ok()) co_return bad_request_from_error(stored.error());
        if (event) {
            // Named first: g++ 12 destroys a by-value argument built inside a co_await expression twice.
            // The bridge was told its comments arrived: one no timer can take
            // waits for review rather than refusing the whole batch.
            auto processing = rc::process_money_event(*rt, std::move(*event), runtime::events::AmountRefusal::keep_for_review);
            auto outcome = co_await std::move(processing);
            if (!outcome.ok()) co_return bad_request_from_error(outcome.error());
            ++monetized;
        }
    }
    report_observation(*rt, "live", std::nullopt);
    // The row is marked as having seen an event only if the batch held at least one money event. A
    // batch of 5 comments with 2 such events answers comments 5 and monetized 2.
    auto stored = co_await run_blocking([&] { return store_status(*rt, "live", std::nullopt, monetized > 0); });
    if (!stored.ok()) co_return bad_request_from_error(stored.error());
    co_return bridge_answer(202, true, p.action, batch.size(), monetized, std::nullopt);
}

// ---- YouTube sign-in ---------------------------------------------------------------

namespace {

struct CallbackQuery {
    std::optional<std::string> state, code, error;
};

std::variant<CallbackQuery, Response> read_callback_query(const Request& request) {
    CallbackQuery q;
    // Fields and names are paired by position, so the two arrays must keep the same order and
    // length.
    std::optional<std::string>* fields[] = {&q.state, &q.code, &q.error};
    const char* names[] = {"state", "code", "error"};
    for (int i = 0; i < 3; ++i) {
        auto v = request.query_value(names[i]);
        if (!v.ok()) return query_refusal(v.error().message());
        *fields[i] = *v;
    }
    return q;
}

// The log gets the error code, the browser page only the matching user text.
Reply callback_refused(std::string_view code) {
    log::warn(kLogTarget, "YouTube OAuth callback rejected", {log::Field{"error_code", std::string(code)}});
    return oauth_result_page(false, youtube_oauth::user_message(code));
}

// Handles a declined consent, an incomplete query, a callback with no pending sign-in and finally
// the completion. Each outcome is a page for the browser tab. Where supervision exists, sign-in
// state is changed only under the tasks lock.
Awaitable<Reply> complete_oauth_callback(ServerState& state, const Request& request, const CallbackQuery& q) {
    // A non-empty result means the peer is not loopback; the request ends here, before any sign-in
    // state is touched.
    if (require_loopback_peer(request.peer)) co_return oauth_result_page(false, "Callback chỉ được nhận trên máy local.");
    auto sup = supervision(state);
    auto* oauth = state.runtime ? state.runtime->youtube_oauth.get() : nullptr;
    // A refusal counts only together with its state value, which decline_login needs to identify
    // the login. Without one the request falls through to the incomplete-callback page.
    if (q.error && *q.error == "access_denied" && q.state) {
        // Declared outside the block so that the lock, when there is supervision to take it from,
        // lasts until the function returns.
        std::optional<rc::AsyncMutex::Guard> guard;
        if (sup) {
            auto held = co_await sup->lock_tasks();
            guard = std::move(held);
        }
        Status declined = oauth ? oauth->decline_login(*q.state)
                                : Status(Error("youtube_oauth_login_not_pending", "youtube_oauth_login_not_pending"));
        // When the login is not accepted as declined, the account's pending entry stays, so a
        // callback with a foreign state cannot end someone's running sign-in.
        if (!declined.ok()) co_return oauth_result_page(false, youtube_oauth::user_message(declined.error().code()));
        (void)clear_account_pending(state, "youtube_oauth_access_denied");
        co_return oauth_result_page(false, "Bạn đã hủy quyền truy cập YouTube.");
    }
    if (!(q.state && q.code)) co_return oauth_result_page(false, "Callback Google không đầy đủ.");
    auto* acc = state.runtime ? account::account_of(*state.runtime) : nullptr;
    auto pending = [&] {
        return acc != nullptr &&
               acc->with_state([](account::YoutubeWebAccountState& s) { return s.pending_connect.has_value(); });
    };
    if (!pending() || oauth == nullptr || !sup) {
        std::optional<rc::AsyncMutex::Guard> guard;
        if (sup) {
            auto held = co_await sup->lock_tasks();
            guard = std::move(held);
        }
        // Clears a login left in the OAuth object although the account no longer waits for one.
        YoutubeSignIn::cancel_login(state);
        co_return callback_refused("youtube_oauth_source_retired");
    }
    auto tasks_guard = co_await sup->lock_tasks();
    const rc::ConnectorSettings settings = sup->settings();
    // Read again under the lock: the earlier test ran without it, and a cancel or a settings save
    // may have dropped the pending sign-in during the wait.
    auto expected = acc->with_state([](account::YoutubeWebAccountState& s) { return s.pending_connect; });
    if (!expected) co_return callback_refused("youtube_oauth_login_not_pending");
    // The sign-in was started for one particular video. If the settings now point elsewhere, both
    // pending records are dropped and the code is not exchanged.
    if (!rc::youtube_web_video_matches(settings, *expected)) {
        (void)oauth->cancel_login();
        (void)clear_account_pending(state, std::nullopt);
        co_return callback_refused("youtube_web_session_source_changed");
    }
    auto completed = co_await oauth->complete_login(*q.code, *q.state);
    // Follows the OAuth object's own status instead of the result, so a failure that leaves the
    // login pending there also keeps the account's entry for another attempt.
    if (!oauth->status().pending) (void)clear_account_pending(state, std::nullopt);
    if (!completed.ok()) {
        const std::string code(youtube_oauth::public_error_code(completed.error()));
        // Kept in the account state as well, because the page in this tab closes itself.
        acc->with_state([&](account::YoutubeWebAccountState& s) { s.error = code; });
        co_return callback_refused(code);
    }
    // The new sign-in finds the live video before the tasks are applied.
    if (auto code = co_await account::sync_auto_video(*state.runtime)) co_return callback_refused(*code);
    // This snapshot dates from before the automatic video lookup, so the reconciliation is given
    // the settings as they were before that step.
    const std::optional<rc::ConnectorSettings> previous(settings);
    auto reconciled = co_await rc::reconcile_connector_tasks(*sup, previous, rc::RestartCause::oauth_completed);
    if (!reconciled.ok()) co_return callback_refused(youtube_oauth::public_error_code(reconciled.error()));
    runtime::publish_oauth_status(*state.runtime, youtube_oauth::status_json(*completed));
    tasks_guard.release();
    co_return oauth_result_page(true, "Đã kết nối YouTube. Bạn có thể đóng tab này.");
}

}  // namespace

// Builds the complete page for the sign-in tab, with status 200 on success and 400 otherwise. The
// message is inserted as it is, without HTML escaping, so callers must pass text that is valid as
// markup.
Response oauth_result_page(bool success, std::string_view message) {
    const std::string_view title = success ? "YouTube đã kết nối" : "Không thể kết nối YouTube";
    const std::string_view icon = success ? "✓" : "!";
    const std::string_view accent = success ? "#91ff4f" : "#ff6574";
    std::string html;
    html += "<!doctype html><html lang=\"vi\"><head><meta charset=\"utf-8\">";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
    html += title;
    html += "</title><style>:root{color-scheme:dark}body{margin:0;background:#0d1017;color:#f5f7fb;"
            "font:16px system-ui,-apple-system,'Segoe UI',sans-serif}main{max-width:520px;margin:0 auto;"
            "padding:36px;text-align:center}.badge{width:64px;height:64px;border-radius:50%;border:2px solid ";
    html += accent;
    html += ";color:";
    html += accent;
    html += ";font-weight:bold;font-size:32px;line-height:64px;margin:0 auto}h1{font-size:24px}"
            "p{color:#b8c0ce;line-height:1.6}</style></head><body><main><div class=\"badge\">";
    html += icon;
    html += "</div><h1>";
    html += title;
    html += "</h1><p>";
    html += message;
    // The script first replaces the address with "/", which takes the code and state out of the
    // tab's URL, then informs the opener, restricted to this page's own origin, and closes the tab
    // after 1.8 seconds. Each of the first two steps has its own try, so a failure there does not
    // prevent the closing.
    html += "</p></main><script>try{history.replaceState(null,'','/')}catch(e){}"
            "try{if(window.opener){window.opener.postMessage({type:'korvanel-youtube-oauth',success:";
    html += success ? "true" : "false";
    html += "},window.location.origin)}}catch(e){}setTimeout(function(){window.close()},1800);</script></body></html>";
    Response r = text_response(success ? 200 : 400, std::move(html));
    r.set_header("Content-Type", "text/html; charset=utf-8");
    r.set_header("Cache-Control", "no-store");
    // The page's address can carry the authorization code, so it must not be sent on as a referrer
    // or, by the header above, kept in a cache.
    r.set_header("Referrer-Policy", "no-referrer");
    r.set_header("X-Frame-Options", "DENY");
    // Only inline style and script are allowed. An external image, font or stylesheet added to the
    // page would be blocked unless this policy changes too.
    r.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; "
                 "frame-ancestors 'none'");
    return r;
}

Awaitable<Reply> oauth_status(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    co_return no_store(ordered_json_response(ordered_oauth_status(YoutubeSignIn::status(state))));
}

// Past the guards the answer is a fixed, logged 400; no pending sign-in is created here.
Awaitable<Reply> oauth_start(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (auto sup = supervision(state)) {
        auto guard = co_await sup->lock_tasks();
    }
    log::warn(kLogTarget, "YouTube OAuth start rejected", {log::Field{"error_code", "youtube_oauth_source_retired"}});
    co_return api_error(400, "youtube_oauth_source_retired", std::string(youtube_oauth::user_message("youtube_oauth_source_retired")));
}

Awaitable<Reply> oauth_cancel(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto sup = supervision(state);
    auto guard = co_await sup->lock_tasks();
    YoutubeSignIn::cancel_login(state);
    // The generation is raised only if a sign-in was really pending, so repeated cancels do not
    // signal an account change.
    if (clear_account_pending(state, "youtube_oauth_access_denied")) {
        auto raise = [&] { return account::raise_generation(*state.runtime); };
        auto raised = co_await run_blocking(raise);
        if (!raised.ok()) {
            // The code is the session's start failure's; the reason tells the page this sentence apart.
            ApiError answer =
                api_error(500, "youtube_web_session_start_failed", "Chưa lưu được trạng thái tài khoản trên máy.");
            answer.reason = "youtube_account_state_not_saved";
            co_return answer;
        }
    }
    // Read after the cancellation, and one copy serves both the published event and the reply, so
    // the two cannot differ.
    const nlohmann::json status = YoutubeSignIn::status(state);
    runtime::publish_oauth_status(*state.runtime, status);
    guard.release();
    co_return no_store(ordered_json_response(ordered_oauth_status(status)));
}

Awaitable<Reply> oauth_logout(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto sup = supervision(state);
    auto* oauth = state.runtime ? state.runtime->youtube_oauth.get() : nullptr;
    // Shared by the token removal and the task reconciliation, so both failures give the same 500
    // reply with their own public code.
    auto failed = [](const Error& e) -> Reply {
        const std::string code(youtube_oauth::public_error_code(e));
        log::warn(kLogTarget, "YouTube OAuth logout failed", {log::Field{"error_code", code}});
        return api_error(500, code, "Không thể xóa token YouTube trên máy.");
    };
    // Awaited before the tasks lock is taken, so settings changes do not have to wait for it. The
    // policy is reset only after it succeeded.
    auto revoked = co_await oauth->logout();
    if (!revoked.ok()) co_return failed(revoked.error());
    oauth->policy().reset();
    {
        // The block limits the lock to the reconciliation; it is free again before the status is
        // published. The settings themselves are unchanged, and the cause tells the reconciliation
        // that a logout is behind it.
        auto guard = co_await sup->lock_tasks();
        const std::optional<rc::ConnectorSettings> current(sup->settings());
        auto reconciled = co_await rc::reconcile_connector_tasks(*sup, current, rc::RestartCause::logout);
        if (!reconciled.ok()) co_return failed(reconciled.error());
    }
    const nlohmann::json status = YoutubeSignIn::status(state);
    runtime::publish_oauth_status(*state.runtime, status);
    OrderedJson answer = OrderedJson::object();
    answer["status"] = ordered_oauth_status(status);
    answer["revoked"] = *revoked;
    co_return no_store(ordered_json_response(answer));
}

Awaitable<Reply> oauth_callback_route(ServerState& state, Request& request) {
    auto query = read_callback_query(request);
    if (auto* refusal = std::get_if<Response>(&query)) co_return std::move(*refusal);
    // The query lives in this coroutine's frame, which stays alive during the await, so passing it
    // on by reference is valid.
    co_return co_await complete_oauth_callback(state, request, std::get<CallbackQuery>(query));
}

Awaitable<Reply> root_or_oauth_callback(ServerState& state, Request& request) {
    auto query = read_callback_query(request);
    if (auto* refusal = std::get_if<Response>(&query)) co_return std::move(*refusal);
    const auto& q = std::get<CallbackQuery>(query);
    // A plain visit to the root gets the web UI. Any one of the three parameters makes it a
    // callback, even an incomplete one, which is then answered with an error page.
    if (!q.state && !q.code && !q.error) co_return serve_web_ui_asset("/");
    co_return co_await complete_oauth_callback(state, request, q);
}

}  // namespace korvanel::server::connector_routes
