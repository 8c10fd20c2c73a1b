/*
 * Answers the dashboard's requests about speech: listing voices, warming the engine, installing
 * it, reporting its state and serving generated audio. Each handler first runs the route guards
 * and returns their refusal as its reply, then works through the runtime's tts service. Listing,
 * starting an install and reading a file are jobs awaited through run_blocking, and an exception
 * from one becomes an internal error. Jobs hold their own copies of the service handle or of plain
 * values, never a reference to the state or the request. An install that needs a lease must have
 * it stored before it starts.
 */
#include "server/speech_routes.h"

#include "core/json.h"
#include "core/log.h"
#include "runtime/app_runtime.h"
#include "server/blocking.h"
#include "server/fonts.h"
#include "server/handlers.h"
#include "server/state.h"
#include "tts/installer/install.h"
#include "tts/installer/lease.h"
#include "tts/installer/voice_pack.h"
#include "tts/service/service.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::server::alert_routes {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A failed result and an empty one both give an empty array, so the reply does not tell them
// apart.
OrderedJson voice_list(const Result<std::vector<tts::LocalVoice>>& voices) {
    OrderedJson list = OrderedJson::array();
    if (!voices.ok()) return list;
    for (const auto& v : *voices) list.push_back(tts::to_json(v));
    return list;
}

}  // namespace

// Accepts 64 hex digits of either case followed by ".wav", 68 characters in all. The length is
// tested first because substr(64) throws on a name shorter than 64. No slash, and no dot but the
// extension's, can pass, so an accepted name is always a single path component.
bool is_tts_file_name(std::string_view name) {
    if (name.size() != 68 || name.substr(64) != ".wav") return false;
    for (const char c : name.substr(0, 64)) {
        if (!is_hex(c)) return false;
    }
    return true;
}

Awaitable<Reply> list_voices(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto service = state.runtime->tts;
    auto job = [service] {
        // Each list that cannot be read is answered empty.
        OrderedJson machine = voice_list(tts::service::machine_voices(*service));
        OrderedJson ai = voice_list(tts::service::voice_catalog(*service));
        return std::make_pair(std::move(machine), std::move(ai));
    };
    std::pair<OrderedJson, OrderedJson> lists;
    try {
        lists = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return internal_error(e.what());
    }
    OrderedJson body = OrderedJson::object();
    body["engine"] = "hybrid";
    body["offline"] = true;
    body["windowsVoices"] = std::move(lists.first);
    body["vieneuVoices"] = std::move(lists.second);
    body["customVoicesDirectory"] = service->voices_dir().string();
    // Read after both lists: a list may have changed it.
    body["status"] = tts::to_json(tts::service::engine_state(*service));
    co_return ordered_json_response(body);
}

Awaitable<Reply> prewarm_tts(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // The job owns its copy of the service handle because it can still be running after this
    // handler has returned. Its failure can therefore only be logged.
    auto job = [service = state.runtime->tts] {
        auto warmed = tts::service::warm_unless_installing(*service);
        if (!warmed.ok()) {
            log::warn("server::alert_routes", "cannot prewarm AI vocal engine from alert editor",
                      {{"error", warmed.error().full_text()}});
        }
    };
    // Not awaited: the editor gets its answer while the engine warms.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::post(blocking_pool(boost::asio::query(executor, boost::asio::execution::context)), std::move(job));
    Response response;
    // 202 says the warming was taken on, not that it succeeded.
    response.status = 202;
    co_return response;
}

namespace {

// The broker's lease for the voice pack, checked; any failure is the one
// text the dashboard shows (the cause goes to the log without the token).
Awaitable<Result<tts::installer::AiEngineLease>> request_download_lease(ServerState& state) {
    const Error unavailable("ai_engine_broker_not_configured", "ai_engine_broker_not_configured");
    auto oauth = state.runtime->youtube_oauth;
    if (!oauth || !oauth->broker_url()) co_return unavailable;
    // Copied before the await, so the answer is checked against the same base address the request
    // was sent to.
    const std::string base = *oauth->broker_url();
    auto endpoint = youtube_oauth::broker_endpoint(base, tts::installer::lease_path);
    if (!endpoint.ok()) co_return endpoint.error();
    // Named before the await: g++ 12 may destroy a temporary of a co_await
    // expression twice.
    std::string body(tts::installer::lease_request_body);
    auto post = oauth->broker_post(std::move(*endpoint), std::move(body));
    auto answer = co_await std::move(post);
    if (!answer.ok()) co_return Error("ai_engine_lease_request_failed", "ai_engine_lease_request_failed");
    // A post that went through may still carry an error status, which is not tested here: status
    // and body go on together to be judged.
    co_return tts::installer::lease_from_broker_answer(base, answer->status, answer->body);
}

}  // namespace

Awaitable<Reply> install_tts(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto service = state.runtime->tts;
    // When no lease is needed the broker is not contacted at all, so the install can start without
    // one configured.
    if (tts::installer::voice_pack_lease_needed(service->voices_dir())) {
        auto lease = co_await request_download_lease(state);
        if (!lease.ok()) {
            // The rejection text is the broker's body: only its code is logged.
            const std::string& code = lease.error().code();
            // A code such as "rejected:details" is logged as "rejected"; without a colon, find
            // gives npos and the whole code is kept.
            log::warn("server::alert_routes", "AI vocal engine download lease unavailable",
                      {{"error_code", code.substr(0, code.find(':'))}});
            co_return bad_request(tts::installer::lease_unavailable_code,
                                  std::string(tts::installer::lease_unavailable_text));
        }
        // The message is the code itself, and says so as the reason too.
        if (auto stored = service->lease.validate_and_store(std::move(*lease)); !stored.ok()) {
            co_return bad_request(stored.error().code(), stored.error().code());
        }
    }
    // A placeholder that lets the result outlive the try block: it is either overwritten there or
    // the catch returns.
    Result<tts::TtsInstallStatus> started = tts::TtsInstallStatus{};
    try {
        // The worker slot may be held by a request while the worker speaks.
        auto job = [service] { return tts::installer::start_install(service); };
        started = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return internal_error(e.what());
    }
    if (!started.ok()) co_return internal_error(started.error());
    co_return ordered_json_response(tts::to_json(*started));
}

Awaitable<Reply> tts_status(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // Runs directly on the connection's coroutine, so a slow engine_state would hold up an io
    // worker.
    co_return ordered_json_response(tts::to_json(tts::service::engine_state(*state.runtime->tts)));
}

Awaitable<Reply> serve_tts_file(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const std::string* file = request.param("file");
    // Checked before the name goes anywhere near the file system.
    if (file == nullptr || !is_tts_file_name(*file)) co_return bad_request("TTS file không hợp lệ.");
    auto job = [folder = state.runtime->tts->cache_dir(), name = *file] { return open_under(folder, {name}); };
    OpenedFile opened;
    try {
        opened = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return internal_error(e.what());
    }
    // Every outcome but ok gets the same 404, whatever the cause.
    if (opened.outcome != OpenedFile::Outcome::ok) {
        co_return api_error(404, "not_found", "Không tìm thấy audio TTS.");
    }
    Response response;
    response.body = std::move(opened.bytes);
    response.set_header("content-type", "audio/wav");
    // The age is 365 days in seconds (365 × 86,400). Clients may reuse their copy that long
    // without asking again, so the bytes behind a given name must not change.
    response.set_header("cache-control", "public,max-age=31536000,immutable");
    co_return response;
}

}  // namespace korvanel::server::alert_routes
