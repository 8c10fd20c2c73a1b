/*
 * Matches each answer from an overlay page to the stage waiting for it. A page must first be
 * registered by output_connected; begin_stage then files an entry in the pending map under a fresh
 * token and queues a music.stage message carrying that token. The page's text goes through
 * read_stage_reply and then deliver_stage_reply, which finds the entry by token and passes the
 * reply over a one-shot channel to await_stage. Removing an entry destroys the sending end of that
 * channel, and this is how stops and disconnects end a wait. Skips go to a stage in "play" first,
 * then to a registered recognition job.
 */
#include "donation_music/transport/music_transport.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "core/async/task.h"
#include "core/ids.h"
#include "core/json.h"
#include "donation_music/diagnostics/journal.h"

namespace korvanel::donation_music::transport {

namespace {

using Json = nlohmann::json;

// Each malformed reply gets this one code; only the text tells which check refused it.
Error reply_refused(std::string_view why) { return Error("music_stage_reply_invalid", std::string(why)); }

// Takes a non-negative integer stored as signed or unsigned, and refuses fractions such as 3.0.
// The caller must pass a max that fits T, because the cast after the check would otherwise cut the
// value: with 255 and a uint8_t, 255 is stored and 256 is refused.
template <class T>
bool read_unsigned(const Json& value, std::uint64_t max, T& out) {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) return false;
    const auto v = value.get<std::uint64_t>();
    if (v > max) return false;
    out = static_cast<T>(v);
    return true;
}

// Demands exactly the ten listed keys, then checks each value's type and range. One bad field
// refuses the whole reply, since read_stage_reply passes the error on.
Result<MediaDiagnostics> read_media(const Json& value) {
    if (!value.is_object()) return reply_refused("media is no object");
    static constexpr std::string_view kKeys[] = {"part",   "readyState", "networkState", "mediaError",  "currentMs",
                                                 "paused", "muted",      "volume",       "supportsMp4", "supportsWebm"};
    for (const auto& [key, _] : value.items()) {
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return reply_refused("media key");
    }
    // This must run before the reads below: operator[] on a const JSON object has undefined
    // behaviour for a key that is absent.
    for (const auto key : kKeys) {
        if (!value.contains(std::string(key))) return reply_refused("media key missing");
    }
    MediaDiagnostics m;
    const auto& part = value["part"];
    if (!part.is_string() || (part != "chime" && part != "speech" && part != "clip")) return reply_refused("part");
    m.part = part.get<std::string>();
    if (!read_unsigned(value["readyState"], 255, m.ready_state) ||
        !read_unsigned(value["networkState"], 255, m.network_state) ||
        !read_unsigned(value["mediaError"], 255, m.media_error) ||
        !read_unsigned(value["currentMs"], UINT64_MAX, m.current_ms) ||
        !read_unsigned(value["volume"], 255, m.volume)) {
        return reply_refused("media number");
    }
    for (auto [key, field] : {std::pair{"paused", &m.paused}, std::pair{"muted", &m.muted},
                              std::pair{"supportsMp4", &m.supports_mp4}, std::pair{"supportsWebm", &m.supports_webm}}) {
        if (!value[key].is_boolean()) return reply_refused("media flag");
        *field = value[key].get<bool>();
    }
    return m;
}

// Writes the same keys that read_media accepts, for the journal's browser_reply record. A field
// added to one belongs in the other and in kKeys.
Json media_json(const MediaDiagnostics& m) {
    Json out = Json::object();
    out["part"] = m.part;
    out["readyState"] = m.ready_state;
    out["networkState"] = m.network_state;
    out["mediaError"] = m.media_error;
    out["currentMs"] = m.current_ms;
    out["paused"] = m.paused;
    out["muted"] = m.muted;
    out["volume"] = m.volume;
    out["supportsMp4"] = m.supports_mp4;
    out["supportsWebm"] = m.supports_webm;
    return out;
}

// Gives one line without spaces. The replace handler puts U+FFFD in place of invalid UTF-8, where
// the default handler would throw in the middle of a queue send under the lock.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Drops the fraction, so 1.9 ms becomes 1, and turns a negative span into 0 because the unsigned
// cast would wrap it to a huge number.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string_view kind_name(StageReplyKind kind) {
    switch (kind) {
        case StageReplyKind::ready: return "ready";
        case StageReplyKind::done: return "done";
        case StageReplyKind::failed: return "failed";
    }
    // Reached only by a value outside the enum; it reads as a failure.
    return "failed";
}

// Checks form only. Whether the token is known, the kind expected and the duration usable is
// decided later by deliver_stage_reply, which has the pending entry to compare with.
Result<StageReply> read_stage_reply(std::string_view text) {
    // With exceptions off, broken JSON yields a discarded value, which is not an object and so is
    // refused by the next line.
    const Json value = Json::parse(text, nullptr, false);
    if (!value.is_object()) return reply_refused("not an object");
    for (const auto& [key, _] : value.items()) {
        if (key != "token" && key != "kind" && key != "durationMs" && key != "code" && key != "media") {
            return reply_refused("unknown key");
        }
    }
    StageReply reply;
    const auto token = value.find("token");
    if (token == value.end() || !token->is_string()) return reply_refused("token");
    reply.token = token->get<std::string>();
    const auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) return reply_refused("kind");
    if (*kind == "ready") reply.kind = StageReplyKind::ready;
    else if (*kind == "done") reply.kind = StageReplyKind::done;
    else if (*kind == "failed") reply.kind = StageReplyKind::failed;
    else return reply_refused("kind");
    // The three optional keys treat null like an absent key. A duration of 0 passes here and is
    // refused on delivery if the stage waits for "ready".
    if (const auto d = value.find("durationMs"); d != value.end() && !d->is_null()) {
        std::uint64_t ms = 0;
        if (!read_unsigned(*d, UINT64_MAX, ms)) return reply_refused("durationMs");
        reply.duration_ms = ms;
    }
    if (const auto c = value.find("code"); c != value.end() && !c->is_null()) {
        if (!c->is_string()) return reply_refused("code");
        reply.code = c->get<std::string>();
    }
    if (const auto m = value.find("media"); m != value.end() && !m->is_null()) {
        KV_TRY(auto media, read_media(*m));
        reply.media = std::move(media);
    }
    return reply;
}

// Maps the page's word onto a fixed set of codes, so text from a page never becomes an error code
// itself. "audio_unavailable" depends on the stage: in "notification" it gives
// music_notification_audio_unavailable, in "play" music_audio_unavailable. An absent or unknown
// word gives music_playback_failed.
std::string failed_reply_code(const std::optional<std::string>& code, std::string_view stage) {
    if (!code) return "music_playback_failed";
    if (*code == "buffer_timeout") return "music_buffer_timeout";
    if (*code == "video_unavailable") return "music_video_unavailable";
    if (*code == "audio_unavailable") {
        return stage == "notification" ? "music_notification_audio_unavailable" : "music_audio_unavailable";
    }
    if (*code == "autoplay_blocked") return "music_autoplay_blocked";
    return "music_playback_failed";
}

// ---- Skip guard -------------------------------------------------------------

RecognitionSkipGuard::RecognitionSkipGuard(std::shared_ptr<MusicTransport> transport, std::string job_id)
    : transport_(std::move(transport)), job_id_(std::move(job_id)) {}

// A moved-from guard holds no transport and leaves the entry to the guard that took over. The
// entry is keyed by job id alone, so two live guards for one job would share it and the first to
// go would remove it.
RecognitionSkipGuard::~RecognitionSkipGuard() {
    if (!transport_) return;
    auto guard = transport_->state_.lock();
    if (guard.ok()) (*guard)->recognition_jobs.erase(job_id_);
}

bool RecognitionSkipGuard::skip_requested() const {
    if (!transport_) return true;
    auto guard = transport_->state_.lock();
    if (!guard.ok()) return true;
    const auto it = (*guard)->recognition_jobs.find(job_id_);
    return it == (*guard)->recognition_jobs.end() || it->second;
}

// ---- Transport --------------------------------------------------------------

MusicTransport::MusicTransport(std::shared_ptr<diagnostics::MusicJobJournal> journal) : journal_(std::move(journal)) {
    // record dereferences the journal without a check, so a null one is replaced here.
    if (!journal_) journal_ = diagnostics::new_memory_journal();
}

// The transport has to be owned by a shared_ptr: begin_stage and register_recognition_job call
// shared_from_this, which throws without such an owner.
std::shared_ptr<MusicTransport> new_transport_state(std::shared_ptr<diagnostics::MusicJobJournal> journal) {
    return std::make_shared<MusicTransport>(std::move(journal));
}

// Does not take the state lock, so it can be called with the lock held, as request_skip does, or
// without it, as await_stage does.
void MusicTransport::record(std::string_view job_id, std::string_view stage, Json detail) {
    diagnostics::record_job_event(*journal_, job_id, stage, std::move(detail));
}

// Does nothing when the entry has already been removed by an answer, a stop or a disconnect.
void MusicTransport::forget_pending(const std::string& token) {
    auto guard = state_.lock();
    if (guard.ok()) (*guard)->pending.erase(token);
}

// The transport is set only once begin_stage has succeeded, so a ticket dropped on one of its
// error paths does not touch the map.
StageTicket::~StageTicket() {
    if (transport) transport->forget_pending(token);
}

// Does everything up to the queued message without waiting. The entry and the message go in under
// one hold of the lock, so an answer cannot be looked up before its entry exists.
Result<std::shared_ptr<StageTicket>> MusicTransport::begin_stage(const StageRequest& request) {
    auto ticket = std::make_shared<StageTicket>();
    ticket->started = std::chrono::steady_clock::now();
    ticket->timeout = request.timeout;
    ticket->job_id = request.job_id;
    ticket->stage = request.stage;
    // A negative timeout is written as 0; cast directly, -5 would become 18446744073709551611.
    const auto timeout_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, request.timeout.count()));
    record(request.job_id, "stage_sent", Json{{"stage", request.stage}, {"timeoutMs", timeout_ms}});
    ticket->token = new_uuid_v4();
    // One slot is enough, because deliver_stage_reply removes the entry as it answers. The sender
    // goes into the pending entry and the receiver stays with the ticket.
    auto [reply_tx, reply_rx] = async::make_channel<StageReply>(1);
    ticket->reply = std::move(reply_rx);
    auto guard = state_.lock();
    if (!guard.ok()) return Error("music_output_unavailable", "music_output_unavailable");
    State& s = **guard;
    if (s.closed) return Error("music_cancelled", "music_cancelled");
    const auto output = s.outputs.find(request.owner);
    if (output == s.outputs.end()) return Error("music_output_missing", "music_output_missing");
    Pending pending{request.owner, request.job_id, request.stage, std::move(reply_tx), false, request.expect};
    s.pending.emplace(ticket->token, std::move(pending));
    Json message = {{"type", "music.stage"},
                    {"jobId", request.job_id},
                    {"token", ticket->token},
                    {"stage", request.stage},
                    {"timeoutMs", timeout_ms},
                    {"payload", request.payload ? *request.payload : Json(nullptr)}};
    // The send cannot wait while the lock is held, so a queue that does not take the message at
    // once fails the stage as busy.
    if (!output->second.queue.try_send(compact(message))) {
        // The ticket has no transport yet and would not remove the entry itself.
        s.pending.erase(ticket->token);
        return Error("music_output_busy", "music_output_busy");
    }
    // Left untouched on every failure above. The pointer is not kept in the entry or the ticket,
    // but it must still be valid when stage_playback's coroutine runs.
    if (request.sent_flag != nullptr) *request.sent_flag = true;
    // From here on the ticket takes the entry out when it goes.
    ticket->transport = shared_from_this();
    return ticket;
}

// Races the answer against the deadline and turns the outcome into a reply or a code. The ticket
// is held by value for the whole wait; after a timeout its destructor removes the entry, so a late
// answer finds nothing.
boost::asio::awaitable<Result<StageReply>> MusicTransport::await_stage(std::shared_ptr<StageTicket> ticket) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The deadline starts here, while elapsedMs below counts from begin_stage. A ticket awaited
    // 300 ms after it was queued, with a 2000 ms timeout, times out with about 2300 ms elapsed.
    auto answer = co_await (ticket->reply.receive() || async::sleep_for(ticket->timeout));
    std::optional<std::string> code;
    std::optional<StageReply> accepted;
    if (answer.index() == 1) {
        code = "music_output_timeout";
    } else if (auto& reply = std::get<0>(answer); !reply) {
        // The sender went away unanswered. A stop looks the same as a lost page here;
        // stop_generation lets a caller tell them apart.
        code = "music_output_disconnected";
    } else {
        record(ticket->job_id, "browser_reply",
               Json{{"stage", ticket->stage},
                    {"kind", kind_name(reply->kind)},
                    {"media", reply->media ? media_json(*reply->media) : Json(nullptr)}});
        // A "ready" or "done" needs no check against the expected kind, as deliver_stage_reply
        // lets through only a fitting one.
        if (reply->kind == StageReplyKind::failed) code = failed_reply_code(reply->code, ticket->stage);
        else accepted = std::move(*reply);
    }
    record(ticket->job_id, "stage_result",
           Json{{"stage", ticket->stage},
                {"elapsedMs", whole_ms(std::chrono::steady_clock::now() - ticket->started)},
                {"code", code ? Json(*code) : Json(nullptr)},
                {"ok", !code}});
    if (code) co_return Error(*code, *code);
    co_return std::move(*accepted);
}

boost::asio::awaitable<Result<StageReply>> MusicTransport::stage_playback(StageRequest request) {
    auto ticket = begin_stage(request);
    if (!ticket.ok()) co_return ticket.error();
    co_return co_await await_stage(std::move(*ticket));
}

// Returns true only when the reply reached the waiting stage. The owner must match too, so one
// page cannot answer for another even with the right token.
bool MusicTransport::deliver_stage_reply(std::string_view owner, StageReply reply) {
    // A UUID in text form has 36 characters, so other lengths are turned away before the lock is
    // taken.
    if (reply.token.size() != 36) return false;
    auto guard = state_.lock();
    if (!guard.ok()) return false;
    State& s = **guard;
    const auto it = s.pending.find(reply.token);
    if (it == s.pending.end() || it->second.owner != owner) return false;
    // A failure fits any stage; otherwise the kind must be the expected one, and "ready" also
    // needs a duration from 1 ms to 86,400,000 ms, one day. A "ready" with 0 ms is refused but
    // leaves the entry in place, so the page can still answer before the deadline.
    bool fits = reply.kind == StageReplyKind::failed;
    if (reply.kind == it->second.expect) {
        fits = reply.kind != StageReplyKind::ready ||
               (reply.duration_ms && *reply.duration_ms >= 1 && *reply.duration_ms <= 86'400'000);
    }
    if (!fits) return false;
    // The sender is moved out first because erasing destroys the entry. With the entry gone, a
    // second answer to the same token is refused.
    auto slot = std::move(it->second.reply);
    s.pending.erase(it);
    return static_cast<bool>(slot.try_send(std::move(reply)));
}

// Skips at most one thing per call. With one clip playing and one job scanning, the first call
// sends music.skip, the second marks the job and the third returns false. The playing stage stays
// pending, and still ends by the page's answer, its deadline, a stop or a disconnect.
bool MusicTransport::request_skip() {
    auto guard = state_.lock();
    if (!guard.ok()) return false;
    State& s = **guard;
    for (auto& [token, pending] : s.pending) {
        if (pending.stage != "play" || pending.skip_requested) continue;
        const auto output = s.outputs.find(pending.owner);
        if (output == s.outputs.end()) return false;
        Json message = {{"type", "music.skip"}, {"token", token}, {"jobId", pending.job_id}};
        if (!output->second.queue.try_send(compact(message))) return false;
        // Set only after the queue took the message, so a failed send can be tried again by the
        // next call.
        pending.skip_requested = true;
        record(pending.job_id, "skip_requested", Json::object());
        return true;
    }
    for (auto& [job_id, skipped] : s.recognition_jobs) {
        if (skipped) continue;
        skipped = true;
        record(job_id, "recognition_skip_requested", Json::object());
        return true;
    }
    return false;
}

// On a closed transport no entry is made, and the guard then reports a skip at its first check.
// Registering an id that is already present keeps its current flag.
RecognitionSkipGuard MusicTransport::register_recognition_job(std::string job_id) {
    auto guard = state_.lock();
    if (guard.ok() && !(*guard)->closed) (*guard)->recognition_jobs.emplace(job_id, false);
    return RecognitionSkipGuard(shared_from_this(), std::move(job_id));
}

// Tells one page to stop one job and leaves the pending entry alone, so the stage still waits for
// an answer or its deadline.
void MusicTransport::stop_for_alerts(const std::string& owner, const std::string& job_id) {
    auto guard = state_.lock();
    if (!guard.ok()) return;
    const auto output = (*guard)->outputs.find(owner);
    if (output == (*guard)->outputs.end()) return;
    (void)output->second.queue.try_send(compact(Json{{"type", "music.stop"}, {"jobId", job_id}}));
}

// Ends all stages and scans but keeps the pages connected. Once closed is set, nothing here clears
// it, and new stages and pages are refused.
void MusicTransport::stop_playback(bool close) {
    auto guard = state_.lock();
    if (!guard.ok()) return;
    State& s = **guard;
    if (close) s.closed = true;
    // Lets a job that has nothing pending at this moment notice the stop by comparing the number
    // with the one it read earlier.
    ++s.stop_generation;
    // Dropping the reply slots ends every waiting stage as disconnected.
    s.pending.clear();
    // A guard whose entry is missing reports a skip, so clearing the map stops each registered
    // scan.
    s.recognition_jobs.clear();
    const std::string stop = compact(Json{{"type", "music.stop"}});
    for (auto& [owner, output] : s.outputs) (void)output.queue.try_send(stop);
}

// Live and preview pages count together towards kMaxOutputs. The map keeps the sending end and the
// caller gets the receiving end, with a new owner id for each connection.
std::optional<OutputConnection> MusicTransport::output_connected(bool preview) {
    auto guard = state_.lock();
    if (!guard.ok()) return std::nullopt;
    State& s = **guard;
    if (s.closed || s.outputs.size() >= kMaxOutputs) return std::nullopt;
    std::string owner = new_uuid_v4();
    auto [tx, rx] = async::make_channel<std::string>(kOutputQueue);
    s.outputs.emplace(owner, Output{std::move(tx), preview});
    record("", "output_connected", Json{{"preview", preview}});
    return OutputConnection{std::move(owner), std::move(rx)};
}

// An unknown owner is harmless. Its pending entries go as well, which ends their waits at once
// instead of at the deadline.
void MusicTransport::output_disconnected(const std::string& owner) {
    auto guard = state_.lock();
    if (!guard.ok()) return;
    State& s = **guard;
    if (const auto it = s.outputs.find(owner); it != s.outputs.end()) {
        const bool preview = it->second.preview;
        s.outputs.erase(it);
        record("", "output_disconnected", Json{{"preview", preview}});
    }
    std::erase_if(s.pending, [&](const auto& item) { return item.second.owner == owner; });
}

// A closed transport answers false even though its pages may still be in the map.
bool MusicTransport::output_is_connected(const std::string& owner) {
    auto guard = state_.lock();
    if (!guard.ok() || (*guard)->closed) return false;
    return (*guard)->outputs.contains(owner);
}

std::uint64_t MusicTransport::stop_generation() {
    auto guard = state_.lock();
    if (!guard.ok()) return UINT64_MAX;
    return (*guard)->stop_generation;
}

bool MusicTransport::is_closed() {
    auto guard = state_.lock();
    return !guard.ok() || (*guard)->closed;
}

// Returns a copy of the id, and the page may leave once the lock is released; begin_stage looks it
// up again and reports music_output_missing.
std::optional<std::string> MusicTransport::find_ready_output(const std::optional<std::string>& owner) {
    auto guard = state_.lock();
    if (!guard.ok() || (*guard)->closed) return std::nullopt;
    const auto& outputs = (*guard)->outputs;
    if (owner) {
        const auto it = outputs.find(*owner);
        // Naming a live page yields nothing, which keeps a preview off the live overlay; the loop
        // below passes over preview pages in the same way.
        if (it != outputs.end() && it->second.preview) return it->first;
        return std::nullopt;
    }
    for (const auto& [id, output] : outputs) {
        if (!output.preview) return id;
    }
    return std::nullopt;
}

// Counts and copies under one hold of the lock, so the figures belong to the same moment. Tokens
// and owner ids are left out.
Json MusicTransport::transport_snapshot() {
    auto guard = state_.lock();
    // An unusable lock shows a closed transport with nothing known.
    if (!guard.ok()) {
        return Json{{"liveOutputs", 0}, {"previewOutputs", 0}, {"closed", true}, {"pending", Json::array()}};
    }
    const State& s = **guard;
    std::uint64_t live = 0;
    std::uint64_t preview = 0;
    for (const auto& [_, output] : s.outputs) (output.preview ? preview : live) += 1;
    Json pending = Json::array();
    for (const auto& [_, p] : s.pending) {
        pending.push_back(Json{{"jobId", p.job_id}, {"stage", p.stage}, {"skipRequested", p.skip_requested}});
    }
    return Json{{"liveOutputs", live}, {"previewOutputs", preview}, {"closed", s.closed}, {"pending", pending}};
}

}  // namespace korvanel::donation_music::transport
