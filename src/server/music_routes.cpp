// The music engine's routes: its install status and the dashboard's ask to
// install (or retry a failed install); and the clip audio the music overlay
// page plays, by token.
#include <algorithm>
#include <cctype>

#include "core/json.h"
#include "donation_music/audio/clip_registry.h"
#include "donation_music/diagnostics/journal.h"
#include "donation_music/engine/engine.h"
#include "runtime/app_runtime.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/state.h"

namespace korvanel::server::music_routes {

namespace {

// The served range, read a piece at a time off the io threads.
class ClipBody final : public ResponseBodyStream {
public:
    explicit ClipBody(std::unique_ptr<donation_music::audio::ClipStream> clip) : clip_(std::move(clip)) {}

    Awaitable<Result<std::optional<std::string>>> next() override {
        auto job = [clip = clip_] { return clip->stream_clip(); };
        co_return co_await run_blocking(std::move(job));
    }

private:
    std::shared_ptr<donation_music::audio::ClipStream> clip_;
};

Response ordered_json_response(const OrderedJson& value) {
    Response response;
    response.body = write_ordered(value);
    response.set_header("content-type", "application/json");
    return response;
}

}  // namespace

Awaitable<Reply> get_engine(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.runtime || !state.runtime->music_engine) co_return feature_not_available();
    auto engine = state.runtime->music_engine;
    // A few file checks on disk: off the io threads.
    auto job = [engine] { return donation_music::engine::engine_status(*engine); };
    const auto status = co_await run_blocking(std::move(job));
    co_return ordered_json_response(donation_music::engine::to_ordered_json(status));
}

Awaitable<Reply> post_engine(ServerState& state, Request& request) {
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.runtime || !state.runtime->music_engine || state.runtime->io == nullptr) {
        co_return feature_not_available();
    }
    auto engine = state.runtime->music_engine;
    auto* io = state.runtime->io;
    auto job = [engine, io] {
        donation_music::engine::request_engine_install(engine, *io, true);
        return true;
    };
    co_await run_blocking(std::move(job));
    co_return json_response(nlohmann::json{{"accepted", true}});
}

Awaitable<Reply> get_music_audio(ServerState& state, Request& request) {
    // No guard of its own: the token is the credential (the host check of
    // every request still applies).
    namespace audio = donation_music::audio;
    if (!state.runtime || !state.runtime->music_audio) co_return feature_not_available();
    auto expired = [] { return bad_request_from_error(Error("music_audio_expired", "music_audio_expired")); };
    const std::string* token = request.param("token");
    if (token == nullptr) co_return expired();
    auto entry = state.runtime->music_audio->find(*token);
    if (!entry) co_return expired();
    if (auto checked = audio::check_audio_token(*entry); !checked.ok()) co_return bad_request_from_error(checked.error());

    std::vector<std::string> ranges;
    for (const auto& h : request.headers) {
        const bool is_range = h.name.size() == 5 && std::equal(h.name.begin(), h.name.end(), "range", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        });
        // Every one is kept: two range headers are refused, not merged.
        if (is_range) ranges.push_back(h.value);
    }
    const bool head = request.method == "HEAD";
    // A GET opens the clip file: off the io threads.
    auto job = [entry, head, ranges] { return audio::serve_clip_audio(entry, head, ranges); };
    auto served = co_await run_blocking(std::move(job));
    if (served.ok() && !audio::check_audio_token(*entry).ok()) {
        served = Error("music_audio_expired", "music_audio_expired");
    }

    if (auto journal = state.runtime->music_journal) {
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
    if (served->body) response.body_stream = std::make_shared<ClipBody>(std::move(served->body));
    co_return response;
}

}  // namespace korvanel::server::music_routes
