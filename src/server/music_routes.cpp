// The music engine's routes: its install status and the dashboard's ask to
// install (or retry a failed install); what the local deny list holds and
// whether a learn pushed older recordings out of it; the clip audio the music overlay
// page plays, by token; the music settings, the dashboard's preview of a
// request and the skip of the playing clip.

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/async/io_runtime.h"
#include "core/async/mutex.h"
#include "core/log.h"
#include "core/text.h"
#include "donation_music/preparation/music_preparation.h"
#include "donation_music/transport/music_transport.h"
#include "music_runtime/music_control.h"
#include "music_runtime/music_hotkey.h"
#include "music_runtime/music_skip.h"
#include "music_runtime/music_state.h"
#include "runtime/realtime.h"
#include "store/feature_settings.h"

#include "core/json.h"
#include "donation_music/clip_registry/clip_registry.h"
#include "donation_music/diagnostics/journal.h"
#include "donation_music/engine/engine.h"
#include "donation_music/local_fingerprint/store.h"
#include "runtime/app_runtime.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/state.h"

namespace korvanel::server::music_routes {

namespace {

// The served range, read a piece at a time off the io threads.
class ClipBody final : public ResponseBodyStream {
public:
    // The body becomes the stream's owner here, and the unique pointer turns into a shared one so
    // that a read in progress can hold the stream too.
    explicit ClipBody(std::unique_ptr<donation_music::audio::ClipStream> clip) : clip_(std::move(clip)) {}

    // One call makes one stream_clip call and passes its result on unchanged, errors included. The
    // job copies the shared pointer, so the stream outlives this body if the response is dropped
    // while a read is still running.
    Awaitable<Result<std::optional<std::string>>> next() override {
        auto job = [clip = clip_] { return clip->stream_clip(); };
        co_return co_await run_blocking(std::move(job));
    }

private:
    std::shared_ptr<donation_music::audio::ClipStream> clip_;
};

}  // namespace

Awaitable<Reply> get_engine(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto engine = runtime::music::music_of(*state.runtime)->engine;
    // A few file checks on disk: off the io threads.
    auto job = [engine] { return donation_music::engine::engine_status(*engine); };
    const auto status = co_await run_blocking(std::move(job));
    co_return ordered_json_response(donation_music::engine::to_ordered_json(status));
}

Awaitable<Reply> get_deny_list(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // Counting the stored landmarks walks every recording under the store's
    // lock: off the io threads.
    auto denied = runtime::music::music_of(*state.runtime)->denied_recordings;
    auto job = [denied] { return donation_music::local_fingerprint::store_snapshot(*denied); };
    const auto status = co_await run_blocking(std::move(job));
    co_return json_response(donation_music::local_fingerprint::deny_list_json(status));
}

// The job's result is thrown away: "accepted" says that the ask was handed over, not that the
// engine is installed. The dashboard learns the outcome from get_engine.
Awaitable<Reply> post_engine(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto engine = runtime::music::music_of(*state.runtime)->engine;
    auto* io = state.runtime->io;
    auto job = [engine, io] {
        // The last argument is true for this explicit ask, while a settings save passes false.
        donation_music::engine::request_engine_install(engine, *io, true);
        return true;
    };
    co_await run_blocking(std::move(job));
    co_return json_response(nlohmann::json{{"accepted", true}});
}

Awaitable<Reply> get_music_audio(ServerState& state, Request& request) {
    // No guard on its row, only its need: the token is the credential (the
    // host check of every request still applies).
    namespace audio = donation_music::audio;
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    // A missing token parameter, an unknown token and a token that lapses during the job below all
    // get this same code, so the page has one case to handle.
    auto expired = [] { return bad_request_from_error(Error("music_audio_expired", "music_audio_expired")); };
    const std::string* token = request.param("token");
    if (token == nullptr) co_return expired();
    const auto music = runtime::music::music_of(*state.runtime);
    auto entry = music->audio->find(*token);
    if (!entry) co_return expired();
    // First of two checks of the same entry. It refuses a dead token before a job is spent on it;
    // the second check follows the job.
    if (auto checked = audio::check_audio_token(*entry); !checked.ok()) co_return bad_request_from_error(checked.error());

    std::vector<std::string> ranges;
    for (const auto& h : request.headers) {
        // HTTP header names ignore case, so "Range" and "range" must both match.
        const bool is_range = text::ascii_iequals(h.name, "range");
        // Every one is kept: two range headers are refused, not merged.
        if (is_range) ranges.push_back(h.value);
    }
    const bool head = request.method == "HEAD";
    // A GET opens the clip file: off the io threads.
    auto job = [entry, head, ranges] { return audio::serve_clip_audio(entry, head, ranges); };
    auto served = co_await run_blocking(std::move(job));
    // The token may have lapsed while this coroutine waited for the pool, so it is tested again
    // before anything is sent. Replacing the result also drops the stream that was just opened.
    if (served.ok() && !audio::check_audio_token(*entry).ok()) {
        served = Error("music_audio_expired", "music_audio_expired");
    }

    // Written before the error return so that refusals reach the journal too. Exactly one of code
    // and status is null: a token that lapsed during the job gives code "music_audio_expired" and
    // a null status. Requests refused before the job leave no entry.
    if (auto journal = music->journal) {
        nlohmann::json detail = {{"videoId", entry->source().video_id},
                                 {"head", head},
                                 {"code", served.ok() ? nlohmann::json(nullptr) : nlohmann::json(served.error().code())},
                                 {"status", served.ok() ? nlohmann::json(served->status) : nlohmann::json(nullptr)}};
        donation_music::diagnostics::record_job_event(*journal, entry->source().video_id, "http_result",
                                                      std::move(detail));
    }
    if (!served.ok()) co_return bad_request_from_error(served.error());
    Response response;
    response.status = served->status;
    for (auto& [name, value] : served->headers) response.headers.push_back({name, value});
    // The body is streamed, so a token revoked or a window closed while it
    // is sent ends the transfer at the next piece.
    response.body_length = served->content_length;
    // With no body in the result, the length set above still goes out and no stream is attached.
    if (served->body) response.body_stream = std::make_shared<ClipBody>(std::move(served->body));
    co_return response;
}

Awaitable<Reply> get_music_settings(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto load = [rt] { return store::features::load_music_settings(*rt->store, rt->session_id); };
    auto settings = co_await run_blocking(std::move(load));
    // A stored document that cannot be loaded is an internal error here, whereas the save below
    // carries on with defaults.
    if (!settings.ok()) co_return internal_error(settings.error());
    co_return ordered_json_response(donation_music::to_ordered_json(*settings));
}

namespace {

// Tells a field that was left out from one that was sent: a key with a null value counts as
// present, and a body that is not an object has no keys.
bool has_key(const nlohmann::json& body, const char* key) { return body.is_object() && body.contains(key); }

// Runs on the blocking pool; none when the task itself failed.
template <class F>
Awaitable<std::optional<std::invoke_result_t<F&>>> try_blocking(F f) {
    // The caller has two layers to check: an empty optional means the task threw, while a failure
    // that the task returned arrives inside the optional as an ordinary result.
    try {
        co_return co_await run_blocking(std::move(f));
    } catch (const boost::system::system_error& e) {
        // Cancellation must keep unwinding the coroutine; swallowed here, it would look like a
        // failed task. Other system errors fall through to the empty result.
        if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

}  // namespace

Awaitable<Reply> put_music_settings(ServerState& state, Request& request) {
    namespace dm = donation_music;
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    // Used only to see which keys were sent. The settings themselves are read from request.body
    // further down.
    const nlohmann::json document = std::move(*std::get<std::optional<nlohmann::json>>(body));
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    const auto music = runtime::music::music_of(*rt);

    // Held from the load to the publication, so the values merged and compared below cannot be
    // changed by another save in between. An early return gives the lock up with the guard.
    auto held = co_await music->settings_lock->lock();
    auto load = [rt] { return store::features::load_music_settings(*rt->store, rt->session_id); };
    auto current = co_await run_blocking(std::move(load));
    if (!current.ok()) {
        // A stored document that no longer validates would otherwise refuse
        // every save, and the dashboard could never repair it.
        log::warn("music", "stored music settings unreadable; the save replaces them",
                  {{"error", current.error().full_text()}});
        // The defaults now stand in for the stored settings everywhere below: in the merge, in the
        // hotkey comparison and in the test for stopping playback.
        current = dm::default_music_settings();
    }
    const bool body_hotkey = has_key(document, "skipHotkey");
    const bool body_reviewed = has_key(document, "reviewedClips");
    // Read from the text again: the body reader keeps the last of a repeated
    // key, and the record refuses one.
    auto read = dm::read_music_settings(request.body);
    if (!read.ok()) co_return bad_request_from_error(Error("invalid_request", read.error().message()));
    dm::MusicSettings merged = std::move(*read);
    // A field left out keeps its stored value instead of being reset, so a page that does not know
    // about the hotkey or the reviewed clips cannot wipe them.
    if (!body_hotkey) merged.skip_hotkey = current->skip_hotkey;
    if (!body_reviewed) merged.reviewed_clips = current->reviewed_clips;
    // Validation comes after the merge, so the values carried over are checked together with the
    // new ones.
    auto valid = dm::validate_settings(std::move(merged));
    if (!valid.ok()) co_return bad_request_from_error(valid.error());

    // Sending the stored combination again does not touch the hotkey thread.
    const bool apply_hotkey = body_hotkey && !(valid->skip_hotkey == current->skip_hotkey);
    if (apply_hotkey) {
        auto apply = [rt, hotkey = valid->skip_hotkey] { return runtime::music::apply_music_hotkey(*rt, hotkey); };
        // Applied before the save, so a combination that is refused ends the request with nothing
        // stored.
        auto applied = co_await try_blocking(std::move(apply));
        if (!applied) co_return internal_error(Error("music_hotkey_task_failed", "the hotkey task did not complete"));
        if (!applied->ok()) co_return bad_request_from_error(applied->error());
    }
    auto save = [rt, settings = *valid] { return store::features::save_music_settings(*rt->store, rt->session_id, settings); };
    auto saved = co_await run_blocking(std::move(save));
    if (!saved.ok()) {
        // With A stored and B sent, B was applied above; when the save then fails, A is asked for
        // again to match what is stored. Its result is ignored because the reply reports the
        // save's error.
        if (apply_hotkey) (void)runtime::music::apply_music_hotkey(*rt, current->skip_hotkey);
        co_return bad_request_from_error(saved.error());
    }

    auto stop_all = [music] {
        music->transport->stop_playback(false);
        if (music->audio) dm::audio::cancel_all_audio(*music->audio);
    };
    if (saved->enabled) {
        // Changes to other fields, such as the hotkey, let the current clip play on. The
        // comparison uses what the store returned, not what was sent.
        if (saved->tiers != current->tiers || saved->reviewed_clips != current->reviewed_clips) stop_all();
        if (music->engine && rt->io != nullptr) dm::engine::request_engine_install(music->engine, *rt->io, false);
    } else {
        stop_all();
    }
    // Published before the lock is released, so listeners get the settings in the order they were
    // saved.
    runtime::publish_music_settings(*rt, dm::to_json(*saved));
    held.release();
    co_return ordered_json_response(dm::to_ordered_json(*saved));
}

namespace {

struct MusicPreviewRequest {
    std::string message;
    std::string amount_vnd;
    std::string platform;
    std::string owner;
};

Result<MusicPreviewRequest> read_music_preview_request(const std::string& text) {
    // Parsing without exceptions: broken JSON gives a discarded value, which is not an object and
    // is refused by the next line.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return Error("invalid_body", "expected an object");
    MusicPreviewRequest out;
    // Pairs each key with the member it fills, and the first problem in this order is reported:
    // {"message":"hi"} is refused with "missing field `amountVnd`". Unknown keys are ignored and
    // empty strings pass. A new field needs its pair here.
    for (auto [key, field] : {std::pair{"message", &out.message}, std::pair{"amountVnd", &out.amount_vnd},
                              std::pair{"platform", &out.platform}, std::pair{"owner", &out.owner}}) {
        const auto it = value.find(key);
        if (it == value.end()) return Error("invalid_body", std::string("missing field `") + key + "`");
        if (!it->is_string()) return Error("invalid_body", std::string(key) + ": invalid type, expected a string");
        *field = it->get<std::string>();
    }
    return out;
}

}  // namespace

Awaitable<Reply> post_music_preview(ServerState& state, Request& request) {
    auto body = read_json_body(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    // The shape is checked before the route guards, so a malformed body gets the shape refusal
    // even where a guard would have refused as well.
    auto preview = read_music_preview_request(request.body);
    if (!preview.ok()) co_return json_shape_refusal(preview.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    auto rt = state.runtime;
    auto submit = [rt, p = std::move(*preview)] {
        return runtime::music::submit_preview(*rt, p.message, p.amount_vnd, p.platform, p.owner);
    };
    auto refused = co_await run_blocking(std::move(submit));
    // Here a value means failure: it is the reason for the refusal, and an empty result means the
    // preview was queued.
    if (refused) co_return bad_request_from_error(Error("invalid_request", *refused));
    co_return json_response(nlohmann::json{{"queued", true}});
}

Awaitable<Reply> post_music_skip(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    const bool skipped = runtime::music::skip_current_clip(*state.runtime);
    // "ok" is true even when no clip was skipped; "skipped" carries the actual outcome.
    co_return json_response(nlohmann::json{{"ok", true}, {"skipped", skipped}});
}

}  // namespace korvanel::server::music_routes
