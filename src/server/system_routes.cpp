// The server's own small routes: the root page, health, the state document,
// the control route that stops the program, and a retired route.
#include "alert_media/media.h"
#include "alerts/settings.h"
#include "chat_effects/engine.h"
#include "chat_effects/feature.h"
#include "core/storage_space.h"
#include "core/time.h"
#include "alert_runtime/media_index.h"
#include "runtime/app_runtime.h"
#include "music_runtime/music_control.h"
#include "overlay_runtime/overlay_features.h"
#include "runtime/runtime_state.h"
#include "server/blocking.h"
#include "server/guards.h"
#include "server/handlers.h"
#include "server/overlay_realtime.h"
#include "server/state.h"
#include "server/system_routes.h"
#include "store/dashboard_snapshot.h"
#include "store/feature_settings.h"
#include "store/overlay_features.h"
#include "alert_runtime/alert_runtime.h"
#include "store/audit_history.h"
#include "store/store.h"
#include "support_runtime/register.h"
#include "system/manual_diagnostics.h"
#include "system/support.h"
#include "system/system.h"
#include "tts/service/service.h"
#include "youtube_oauth/youtube_oauth.h"
#include "youtube_web_session/youtube_web_session.h"

namespace korvanel::server {

namespace {

// Sent as "version" by both the health answer and the support status, so the two always agree.
constexpr std::string_view kVersion = "5.1.0";
// The shutdown route reads the caller's token from this header and compares it with the control
// token in the server state.
constexpr std::string_view kInstanceTokenHeader = "x-korvanel-instance-token";

}  // namespace

namespace {

// A document of a feature that is not in this build reads as null; any
// other failure is the document's.
Result<nlohmann::json> feature_document(Result<nlohmann::json> loaded) {
    // The test is on the end of the error code, so a new feature that can be missing joins in by
    // ending its code in "_not_available". The caller then sees a successful null and KV_TRY does
    // not stop the whole document.
    if (loaded.ok()) return loaded;
    if (loaded.error().code().ends_with("_not_available")) return nlohmann::json(nullptr);
    return loaded;
}

}  // namespace

// Builds the document in three stages: the feature documents go into the input, the store makes
// its snapshot from them, and the live parts are added on top. The first failing KV_TRY ends the
// work with its error, so a caller never gets half a document. It reads the store on the calling
// thread, which is why get_state runs it through run_blocking.
Result<nlohmann::json> state_document(runtime::AppRuntime& runtime) {
    // The feature documents are read first, each under its own hold of the
    // store lock.
    store::DashboardInput input;
    input.session_id = runtime.session_id;
    // Goals are required: this load is not wrapped in feature_document, so a failure here fails
    // the state document. The same holds for the leaderboard, the alert settings and the media
    // index below.
    KV_TRY(auto goals, store::features::load_goal_state(*runtime.store, runtime.session_id));
    input.goals = goals::to_json(goals);
    KV_TRY(auto board, runtime::overlay_features::current_leaderboard(runtime));
    input.leaderboard = leaderboard::to_json(board);
    // The one load that may be missing. It then goes into the input as null, and the other
    // documents are still sent.
    KV_TRY(input.recent_events_settings,
           feature_document(store::features::load_recent_events_settings(*runtime.store, runtime.session_id)));
    KV_TRY(auto alert_settings, store::features::load_alert_settings(*runtime.store, runtime.session_id));
    input.alert_settings = alerts::to_json(alert_settings);
    KV_TRY(auto alert_media, runtime::alerts::sync_portable_media_index(runtime));
    input.alert_media = alert_media::to_json(alert_media);
    KV_TRY(nlohmann::json document, store::dashboard_snapshot(*runtime.store, input));
    // The runtime snapshot and the storage status are taken after the store's snapshot, so they
    // can be slightly newer than the rest of the document.
    document["alertRuntime"] = runtime::state_snapshot(runtime);
    document["storage"] = storage_status();
    // Without a wall the "emoteWall" key is left out altogether, not set to null or to disabled. A
    // reader of the document has to allow for the missing key.
    if (const auto wall = chat_effects::emote_wall_of(runtime)) {
        document["emoteWall"] = nlohmann::json{{"enabled", chat_effects::wall_enabled(*wall)}};
    }
    return document;
}

// Needs no runtime and no store, so it can also be called apart from a full state document.
nlohmann::json storage_status() {
    return nlohmann::json{{"dataFolder", storage_space::data_folder().string()},
                          {"full", storage_space::current().full}};
}

Result<nlohmann::json> state_for_view(const std::optional<overlay_realtime::OverlayKind>& kind,
                                      runtime::AppRuntime& runtime) {
    // A kind selects the small overlay state. Without one the caller pays for the full state
    // document, with all its store reads.
    if (kind) return overlay_realtime::overlay_state(*kind, runtime);
    return state_document(runtime);
}

// Uses neither the state nor the request, so the answer depends on no feature and no store. "ok"
// means that the server can run a handler, not that the features work.
Awaitable<Reply> health(ServerState& state, Request& request) {
    nlohmann::json document = {
        {"service", "korvanel-native"},
        {"status", "ok"},
        {"time", time::format_rfc3339_shortest(time::now_utc_precise())},
        {"version", kVersion},
    };
    co_return json_response(document);
}

Awaitable<Reply> get_state(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // The job holds its own shared pointer, so the runtime stays alive on the blocking thread
    // however long the document takes.
    auto runtime = state.runtime;
    auto job = [runtime] { return state_document(*runtime); };
    auto document = co_await run_blocking(std::move(job));
    if (!document.ok()) co_return internal_error(document.error());
    co_return json_response(*document);
}

// Two checks in a row: the route guards, then the instance token. A missing header, an unreadable
// one and a wrong token get the same 401, so the answer does not tell which it was.
Awaitable<Reply> shutdown_route(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const std::string* token = request.header(kInstanceTokenHeader);
    // The null test must come first, because the later tests read through the pointer. The
    // comparison takes constant time, so its duration gives no hint of how much of the token
    // matched. An empty control token refuses everyone; otherwise an empty header would equal it.
    if (token == nullptr || !header_is_readable(*token) || !constant_time_equal(*token, state.control_token) ||
        state.control_token.empty()) {
        co_return api_error(401, "unauthorized", "Instance token không hợp lệ.");
    }
    // Without a shutdown signal the route still answers ok and stops nothing. The signal is raised
    // before the answer is returned.
    if (state.shutdown) state.shutdown->raise();
    co_return json_response(nlohmann::json{{"ok", true}});
}

// 410 Gone with an empty body tells an old client that the route was removed on purpose, where a
// 404 could pass for a wrong address.
Awaitable<Reply> retired_obs_connection_route(ServerState& state, Request& request) {
    Response gone;
    gone.status = 410;
    co_return gone;
}

namespace system_routes {

namespace {

// The status text is already finished JSON, so it goes into the body as it is and the content type
// is set by hand instead of through json_response.
Response updater_status_response(const korvanel::system::UpdaterStatus& status) {
    Response response;
    response.body = korvanel::system::update_status_text(status);
    response.set_header("content-type", "application/json");
    return response;
}

}  // namespace

Awaitable<Reply> get_update_status(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    co_return updater_status_response(korvanel::system::update_status(*state.updater));
}

// A failed check answers 200: the failure is in the status.
Awaitable<Reply> check_update(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // The local shared pointer keeps the updater alive while the coroutine is suspended in the
    // check. The download and install handlers hold it for the same reason.
    auto updater = state.updater;
    auto check = korvanel::system::check_for_update(*updater);
    korvanel::system::UpdaterStatus status = co_await std::move(check);
    co_return updater_status_response(status);
}

Awaitable<Reply> download_update(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto updater = state.updater;
    auto download = korvanel::system::download_update(*updater);
    auto outcome = co_await std::move(download);
    // Unlike the check, a download that fails is a bad request carrying the error. The status text
    // is sent when the download succeeds.
    if (!outcome.ok()) co_return bad_request_from_error(outcome.error());
    co_return updater_status_response(*outcome);
}

Awaitable<Reply> install_update(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto updater = state.updater;
    // The installer gets a copy of the same signal that the shutdown route raises.
    async::ShutdownSignal shutdown = *state.shutdown;
    auto install = korvanel::system::install_update(*updater, shutdown);
    auto outcome = co_await std::move(install);
    if (!outcome.ok()) co_return bad_request_from_error(outcome.error());
    co_return updater_status_response(*outcome);
}

Awaitable<Reply> dismiss_crash(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // The data root is copied into the job, so the blocking thread reads nothing from the shared
    // state record.
    auto job = [root = state.data_root] { return korvanel::system::dismiss_pending_crash(root); };
    Status dismissed = co_await run_blocking(std::move(job));
    if (!dismissed.ok()) co_return internal_error(dismissed.error());
    co_return json_response(nlohmann::json{{"ok", true}});
}

namespace {

constexpr std::string_view kDiagnosticsMessage = "Streamer chủ động gửi log chẩn đoán từ Korvanel.";

// Null when the server has no runtime, so the runtime itself is never read through an empty
// pointer.
std::shared_ptr<korvanel::system::SupportState> support_state(ServerState& state) {
    return state.runtime ? runtime::support::support_state_of(*state.runtime) : nullptr;
}

// The wait appears twice, in the sentence for the streamer and as a number for the client. With 42
// seconds left the text says 42 and retry_after_seconds is 42.
ApiError cooldown_answer(std::uint64_t seconds) {
    ApiError e = api_error(429, std::string(korvanel::system::kSupportCooldown),
                           "Vui lòng chờ " + std::to_string(seconds) + " giây trước khi gửi báo cáo tiếp theo.");
    e.retry_after_seconds = seconds;
    return e;
}

// The runtime summary a report with diagnostics carries: the store's picture
// of the session, then the runtime's, each taken under its own lock.
Result<nlohmann::json> collect_runtime_summary(runtime::AppRuntime& rt, nlohmann::json youtube_web) {
    // Checked before the first read, since every store call below reads through this pointer.
    if (!rt.store) return Error("support_store_missing", "the store is not open");
    KV_TRY(auto rows, store::audit_history::capped_rows(*rt.store, rt.session_id));
    KV_TRY(auto alert_settings, store::features::load_alert_settings(*rt.store, rt.session_id));
    store::audit_history::DiagnosticsInput input;
    input.session_id = rt.session_id;
    input.alert_settings = alerts::to_json(alert_settings);
    // The capped rows are moved, not copied, into the input; rows must not be read after this.
    input.raw_events = std::move(rows.raw_events);
    input.donations = std::move(rows.donations);
    KV_TRY(auto captured, store::audit_history::diagnostics_capture(*rt.store, input));
    captured.capture["audioRequest"] = runtime::music::music_status(rt);
    // The report is an ordered document, so it is written out and parsed again to fit the plain
    // JSON of the capture. Without a speech service the member is null.
    captured.capture["aiVocal"] =
        rt.tts ? nlohmann::json::parse(write_ordered(tts::process::diagnostics_report(*rt.tts))) : nlohmann::json(nullptr);
    const nlohmann::json snapshot = runtime::state_snapshot(rt);
    nlohmann::json queue = runtime::alerts::alert_runtime(rt)
                               ? runtime::alerts::to_json(runtime::alerts::queue_snapshot(rt))
                               : nlohmann::json(nullptr);
    // Starts as an object, so an empty rate table is sent as {} and not as null.
    nlohmann::json fx_rates = nlohmann::json::object();
    for (const auto& [code, rate] : rt.config.fx_rates) fx_rates[code] = rate;
    nlohmann::json provider = {{"fxCacheHours", rt.config.fx_cache_hours},
                               {"staticFxRates", std::move(fx_rates)},
                               {"youtubeApi", rt.youtube_oauth ? rt.youtube_oauth->policy().diagnostics_snapshot()
                                                               : nlohmann::json(nullptr)},
                               {"youtubeProvider", rt.config.youtube_provider},
                               {"youtubeWeb", std::move(youtube_web)},
                               {"zypageCurrency", rt.config.zypage_currency}};
    return korvanel::system::manual_diagnostics::capture(captured.capture, captured.raw_logs, &snapshot, queue, provider);
}

Reply submission_answer(const Result<korvanel::system::SupportReportDelivery>& outcome) {
    if (outcome.ok()) return json_response(korvanel::system::to_json(*outcome));
    return support_validation_message(outcome.error());
}

// Both report routes end here. Without diagnostics the report is created directly. With them the
// web session is read first, then the summary is collected on a blocking thread, and only then is
// the report created. The outcome goes through submission_answer, which gives a cooldown its 429
// and other refusals their 400.
Awaitable<Reply> submit(ServerState& state, korvanel::system::SupportReportInput input) {
    auto support = support_state(state);
    auto rt = state.runtime;
    std::optional<nlohmann::json> summary;
    if (input.include_diagnostics) {
        // Asked before any collecting, so a streamer who has to wait is told at once and no store
        // reads are spent on a report that would be refused.
        if (auto left = korvanel::system::manual_report_cooldown_seconds(*support); left > 0) {
            co_return cooldown_answer(left);
        }
        // The web session is read under its own lock first.
        nlohmann::json web = nullptr;
        if (rt->youtube_web_session) {
            auto reading = youtube_web_session::status(*rt->youtube_web_session);
            const auto s = co_await std::move(reading);
            auto counting = youtube_web_session::diagnostics(*rt->youtube_web_session);
            const auto health = co_await std::move(counting);
            auto retrying = youtube_web_session::retry_facts(*rt->youtube_web_session);
            const auto retry = co_await std::move(retrying);
            // The channel and the video are reported as yes or no, not by their URL or id. Keep it
            // so when adding members, since this goes into a report.
            web = {{"schemaVersion", 1},
                   {"scope", "thisAppProcess"},
                   {"state", std::string(youtube_web_session::state_name(s.state))},
                   {"error", s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr)},
                   {"supported", s.supported},
                   {"signedIn", s.signed_in},
                   {"loginInProgress", s.login_in_progress},
                   {"channelMode", s.channel_url.has_value()},
                   {"hasDetectedVideo", s.detected_video_id.has_value()},
                   {"browserAlive", s.browser_open},
                   {"logoutPending", retry.logout_pending},
                   {"backgroundRetryAllowed", retry.background_retry_allowed},
                   {"retryInSeconds", retry.retry_in_seconds ? nlohmann::json(*retry.retry_in_seconds)
                                                             : nlohmann::json(nullptr)},
                   {"health", nlohmann::json::parse(write_ordered(health.to_json()))}};
        }
        // The lambda is mutable because it moves the web document onward; it can therefore run
        // once. It holds the runtime by shared pointer until the collecting ends.
        auto collect = [rt, web = std::move(web)]() mutable { return collect_runtime_summary(*rt, std::move(web)); };
        auto collected = co_await run_blocking(std::move(collect));
        if (!collected.ok()) co_return internal_error(collected.error());
        summary = std::move(*collected);
    }
    auto job = [support, input = std::move(input), summary = std::move(summary)] {
        // The report creator gets a pointer to the summary or null, which tells "no diagnostics
        // asked for" apart from an empty summary. The pointer is into the job's own capture and is
        // valid for this call.
        return korvanel::system::create_support_report(*support, input, summary ? &*summary : nullptr);
    };
    auto outcome = co_await run_blocking(std::move(job));
    co_return submission_answer(outcome);
}

// An absent member and an explicit null both give no value and are fine. Any other type sets the
// flag. It is never cleared here, so one flag can be shared by several calls and tested once after
// the last.
std::optional<std::string> optional_text(const nlohmann::json& body, const char* name, bool& wrong) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        wrong = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

// The cooldown is handled first because it has its own status and wait time. Every other code
// becomes a 400 with the same public code, and the reason member carries the specific one. A code
// that is not in the list falls back to the "not saved" refusal, so its internal text does not
// reach the client.
ApiError support_validation_message(const Error& error) {
    namespace rules = korvanel::system::support_rules;
    const std::string& code = error.code();
    if (code == korvanel::system::kSupportCooldown) {
        return cooldown_answer(korvanel::system::cooldown_seconds_of(error));
    }
    // One code for every refusal, which one it is as the reason.
    const document::Refusal* refusal = &rules::kNotSaved;
    for (const auto& known : rules::kAll) {
        if (code == known.code) refusal = &known;
    }
    ApiError answer = api_error(400, std::string(rules::kRefusedCode), std::string(refusal->sentence));
    answer.reason = std::string(refusal->code);
    return answer;
}

Awaitable<Reply> get_support_status(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto support = support_state(state);
    // The whole answer is put together on the blocking thread, since the crash marker is read from
    // the data root. An unreadable marker fails the request, while an absent one gives a null
    // "pendingCrash".
    auto job = [support]() -> Result<nlohmann::ordered_json> {
        KV_TRY(auto crash, korvanel::system::read_pending_crash(support->data_root));
        nlohmann::ordered_json answer;
        auto last = korvanel::system::last_manual_report(*support);
        // The last report is written with sorted keys and parsed back into an ordered document, so
        // its keys keep their sorted order inside an answer that otherwise keeps the order of
        // insertion.
        answer["lastReport"] = last ? nlohmann::ordered_json::parse(write_sorted(korvanel::system::to_json(*last)))
                                    : nlohmann::ordered_json(nullptr);
        if (crash) {
            answer["pendingCrash"] = nlohmann::ordered_json{
                {"message", crash->message},
                {"version", crash->version},
                {"occurredAt", crash->occurred_at},
                {"location", crash->location ? nlohmann::ordered_json(*crash->location) : nlohmann::ordered_json(nullptr)}};
        } else {
            answer["pendingCrash"] = nullptr;
        }
        // Both this and "remoteEnabled" come from the same test, so "local" always goes with false
        // and "sentry" with true.
        answer["provider"] = support->dsn.empty() ? "local" : "sentry";
        answer["remoteEnabled"] = !support->dsn.empty();
        answer["retryAfterSeconds"] = korvanel::system::manual_report_cooldown_seconds(*support);
        answer["version"] = kVersion;
        return answer;
    };
    auto answer = co_await run_blocking(std::move(job));
    if (!answer.ok()) co_return internal_error(answer.error());
    co_return ordered_json_response(*answer);
}

// The body is read before the guards, so an unreadable body is refused first. The shape is checked
// after them, and nothing is submitted until every member has passed.
Awaitable<Reply> submit_support_report(ServerState& state, Request& request) {
    auto read = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
    // A request without a body becomes null and is then refused by the object test, not read as an
    // empty report.
    const nlohmann::json body = std::get<0>(read).value_or(nlohmann::json(nullptr));
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!body.is_object()) co_return json_shape_refusal("expected a SupportReportInput object");
    korvanel::system::SupportReportInput input;
    bool wrong = false;
    auto category = body.find("category");
    auto message = body.find("message");
    if (category == body.end() || !category->is_string()) co_return json_shape_refusal("category: missing field `category`");
    if (message == body.end() || !message->is_string()) co_return json_shape_refusal("message: missing field `message`");
    input.category = category->get<std::string>();
    input.message = message->get<std::string>();
    input.email = optional_text(body, "email", wrong);
    input.page = optional_text(body, "page", wrong);
    input.error = optional_text(body, "error", wrong);
    // Absent or null leaves the input's default. A string such as "true" is not converted; it
    // counts as a wrong type.
    if (auto d = body.find("includeDiagnostics"); d != body.end() && !d->is_null()) {
        if (!d->is_boolean()) wrong = true;
        else input.include_diagnostics = d->get<bool>();
    }
    if (wrong) co_return json_shape_refusal("invalid type in SupportReportInput");
    auto submitted = submit(state, std::move(input));
    co_return co_await std::move(submitted);
}

// A report with fixed category and message. The page is the one member read from the body, so {}
// is enough, and any other members are ignored. Diagnostics are always on, so the cooldown is
// always checked before collecting.
Awaitable<Reply> send_diagnostics(ServerState& state, Request& request) {
    auto read = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&read)) co_return std::move(*refusal);
    const nlohmann::json body = std::get<0>(read).value_or(nlohmann::json(nullptr));
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!body.is_object()) co_return json_shape_refusal("expected a DiagnosticLogInput object");
    korvanel::system::SupportReportInput input;
    bool wrong = false;
    input.category = "bug";
    input.message = std::string(kDiagnosticsMessage);
    input.page = optional_text(body, "page", wrong);
    input.include_diagnostics = true;
    if (wrong) co_return json_shape_refusal("page: invalid type, expected a string");
    auto submitted = submit(state, std::move(input));
    co_return co_await std::move(submitted);
}

}  // namespace system_routes

}  // namespace korvanel::server
