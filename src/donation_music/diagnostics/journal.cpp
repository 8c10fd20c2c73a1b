/*
 * Collects stage reports from music jobs in three in-memory lists, newest first, and keeps one of
 * them, the audit records, on disk as strict JSON. A stage enters through record_job_event, which
 * builds a size-limited entry, lets new_audit or update_audit change the job's record, and on a
 * request or a completion asks start_writer for a file write. One mutex guards the lists and
 * another the writer flags, and neither is taken while the other is held. At start-up load_journal
 * reads the file back through read_audit and audit_is_valid, and one bad record discards the whole
 * file.
 */
#include "donation_music/diagnostics/journal.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/atomic_file.h"

namespace korvanel::donation_music::diagnostics {

// Held by shared pointer, so a queued write job can still copy the audits after the journal itself
// is gone. The lists are read and changed under state_mutex_.
struct MusicJobJournal::State {
    std::deque<OrderedJson> events;
    std::deque<OrderedJson> requests;
    std::deque<Audit> audits;
};

namespace {

constexpr std::size_t kJobIdChars = 128;

// ---- Value forms ----------------------------------------------------------------

template <typename T>
std::optional<T> unsigned_of(const Json* v) {
    // The JSON value may hold an integer as signed or unsigned, so both forms are brought to 64
    // bits before the range check. For a std::uint8_t target 100 passes, while 300, -1 and 3.0
    // give nullopt; nothing is wrapped or rounded.
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    std::uint64_t u = 0;
    if (v->is_number_unsigned()) {
        u = v->get<std::uint64_t>();
    } else {
        const auto i = v->get<std::int64_t>();
        if (i < 0) return std::nullopt;
        u = static_cast<std::uint64_t>(i);
    }
    if (u > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(u);
}

std::optional<bool> bool_of(const Json* v) {
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// Walks nested object keys and returns a pointer into `v`, which must outlive it. A missing key or
// a non-object on the way gives nullptr, but a key holding JSON null gives a pointer to that null,
// so strict readers have to test for both.
const Json* at(const Json& v, std::initializer_list<std::string_view> path) {
    const Json* cur = &v;
    for (const auto key : path) {
        if (!cur->is_object()) return nullptr;
        const auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

// Digits and capitals fail; an empty text passes, since nothing in it is outside the alphabet.
bool is_code_text(std::string_view s) {
    return s.size() <= 96 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool is_timestamp_text(std::string_view s) {
    if (s.size() > 64) return false;
    // The separator is replaced in a copy, so the record keeps its text as given. In "2026-01-02
    // 03:04:05Z" the date fills indexes 0 to 9, which leaves index 10 for the separator.
    std::string text(s);
    // A blank between date and time is RFC 3339's own allowance.
    if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
    return time::parse_rfc3339(text).ok();
}

// An absent code is valid. The shortest present one that passes is "music_" itself, at 6
// characters.
bool is_music_code(const std::optional<std::string>& code) {
    if (!code) return true;
    return code->size() >= 6 && code->size() <= 96 && code->starts_with("music_") && is_code_text(*code);
}

std::optional<std::string> code_of(const Json* v) { return v == nullptr ? std::nullopt : audit_code(*v); }

template <typename T>
OrderedJson opt(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// ---- Strict reading of an audit record ------------------------------------------

constexpr std::array<std::string_view, 29> kAuditKeys = {
    "jobId",         "receivedAt",       "occurredAt",        "videoId",          "startSeconds",
    "guardEnabled",  "preview",          "clipStartMs",       "clipEndMs",        "decision",
    "rightsNotice",  "derivativeCredit", "recordingMetadata", "youtubeMusicCredits", "recognitionMs",
    "catalogMatches", "coveredChunks",   "localHits",         "serviceRequests",  "providerCalls",
    "scanCode",      "playbackSentAt",   "playbackAcknowledgedAt", "browserMuted", "browserVolume",
    "statusCode",    "completedAt",      "resolver",          "resolverCacheHit"};

Error wrong(std::string_view key) {
    return Error("json_wrong_type", "invalid type for `" + std::string(key) + "`");
}

// Absent and null both leave `out` as it was, which is empty in the fresh record read_audit fills.
// A value of another type is an error here, whereas update_audit turns it into no value.
Status opt_text(const Json& o, std::string_view key, std::optional<std::string>& out) {
    const Json* v = at(o, {key});
    if (v == nullptr || v->is_null()) return ok_status();
    if (!v->is_string()) return wrong(key);
    out = v->get<std::string>();
    return ok_status();
}

Status opt_bool(const Json& o, std::string_view key, std::optional<bool>& out) {
    const Json* v = at(o, {key});
    if (v == nullptr || v->is_null()) return ok_status();
    if (!v->is_boolean()) return wrong(key);
    out = v->get<bool>();
    return ok_status();
}

template <typename T>
Status opt_unsigned(const Json& o, std::string_view key, std::optional<T>& out) {
    // T comes from the record's field, so the field's width sets the limit: 300 for the
    // std::uint8_t volume is refused as a wrong type.
    const Json* v = at(o, {key});
    if (v == nullptr || v->is_null()) return ok_status();
    out = unsigned_of<T>(v);
    if (!out) return wrong(key);
    return ok_status();
}

}  // namespace

// ---- Records --------------------------------------------------------------------

std::optional<std::string> audit_video_id(const Json& value) {
    if (!value.is_string() || !is_youtube_video_id(value.get_ref<const std::string&>())) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::string> audit_code(const Json& value) {
    if (!value.is_string() || !is_code_text(value.get_ref<const std::string&>())) return std::nullopt;
    return value.get<std::string>();
}

// Attempts are numbered by position from 1, so a second attempt numbered 1 or 3 fails, while an
// empty attempt list passes. The time limit is 60 seconds, for the report and for each attempt
// alike.
bool report_is_valid(const Report& r) {
    const auto& rev = r.engine_revision;
    const bool revision_ok = rev.size() >= 6 && rev.size() <= 80 && rev.starts_with("ytdlp-") &&
                             std::all_of(rev.begin(), rev.end(), [](char c) {
                                 return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                        c == '-' || c == '.';
                             });
    if (!revision_ok || r.elapsed_ms > 60000 || r.attempts.size() > 2 || !is_music_code(r.code)) return false;
    for (std::size_t i = 0; i < r.attempts.size(); ++i) {
        const auto& a = r.attempts[i];
        if (a.number != i + 1 || a.elapsed_ms > 60000 || a.metadata_bytes > 4194305) return false;
        if (a.http_status && (*a.http_status < 100 || *a.http_status > 599)) return false;
        if (!is_music_code(a.code)) return false;
    }
    return true;
}

// Decides both whether a request gets a record and whether a restored file is accepted. Absent
// optional fields pass; present ones must fit their form or range.
bool audit_is_valid(const Audit& a) {
    if (a.job_id.empty() || a.job_id.size() > 128 ||
        !std::all_of(a.job_id.begin(), a.job_id.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == ':' || c == '_';
        })) {
        return false;
    }
    if (!is_timestamp_text(a.received_at)) return false;
    if (a.video_id && !is_youtube_video_id(*a.video_id)) return false;
    for (const auto* code : {&a.decision, &a.scan_code, &a.status_code}) {
        if (*code && !is_code_text(**code)) return false;
    }
    for (const auto* t : {&a.occurred_at, &a.playback_sent_at, &a.playback_acknowledged_at, &a.completed_at}) {
        if (*t && !is_timestamp_text(**t)) return false;
    }
    // Seconds and milliseconds share one limit, 24 hours, with the limit itself allowed.
    if (a.start_seconds && *a.start_seconds > 86400) return false;
    if (a.clip_start_ms && *a.clip_start_ms > 86400000) return false;
    if (a.clip_end_ms && *a.clip_end_ms > 86400000) return false;
    if (a.browser_volume && *a.browser_volume > 100) return false;
    return !a.resolver || report_is_valid(*a.resolver);
}

// Insertion order here is the key order of the output. A key added here must also go into
// kAuditKeys and read_audit: an unknown key makes read_audit refuse the record, and
// read_audit_file then drops the whole file at the next start.
OrderedJson to_ordered_json(const Audit& a) {
    OrderedJson o = OrderedJson::object();
    o["jobId"] = a.job_id;
    o["receivedAt"] = a.received_at;
    o["occurredAt"] = opt(a.occurred_at);
    o["videoId"] = opt(a.video_id);
    o["startSeconds"] = opt(a.start_seconds);
    o["guardEnabled"] = opt(a.guard_enabled);
    o["preview"] = a.preview;
    o["clipStartMs"] = opt(a.clip_start_ms);
    o["clipEndMs"] = opt(a.clip_end_ms);
    o["decision"] = opt(a.decision);
    o["rightsNotice"] = opt(a.rights_notice);
    o["derivativeCredit"] = opt(a.derivative_credit);
    o["recordingMetadata"] = opt(a.recording_metadata);
    o["youtubeMusicCredits"] = opt(a.youtube_music_credits);
    o["recognitionMs"] = opt(a.recognition_ms);
    o["catalogMatches"] = opt(a.catalog_matches);
    o["coveredChunks"] = opt(a.covered_chunks);
    o["localHits"] = opt(a.local_hits);
    o["serviceRequests"] = opt(a.service_requests);
    o["providerCalls"] = opt(a.provider_calls);
    o["scanCode"] = opt(a.scan_code);
    o["playbackSentAt"] = opt(a.playback_sent_at);
    o["playbackAcknowledgedAt"] = opt(a.playback_acknowledged_at);
    o["browserMuted"] = opt(a.browser_muted);
    o["browserVolume"] = a.browser_volume ? OrderedJson(static_cast<unsigned>(*a.browser_volume)) : OrderedJson(nullptr);
    o["statusCode"] = opt(a.status_code);
    o["completedAt"] = opt(a.completed_at);
    o["resolver"] = a.resolver ? to_ordered_json(*a.resolver) : OrderedJson(nullptr);
    o["resolverCacheHit"] = opt(a.resolver_cache_hit);
    return o;
}

// Checks key names, then the three required fields, then the optional ones, and stops at the first
// error. Apart from integer widths it leaves ranges and text forms to audit_is_valid, which has to
// be called afterwards.
Result<Audit> read_audit(const Json& o) {
    if (!o.is_object()) return Error("json_not_record", "invalid type: expected struct Audit");
    for (const auto& [key, unused] : o.items()) {
        if (std::find(kAuditKeys.begin(), kAuditKeys.end(), key) == kAuditKeys.end()) {
            return Error("json_unknown_field", "unknown field `" + key + "`");
        }
    }
    Audit a;
    const Json* job = at(o, {"jobId"});
    const Json* received = at(o, {"receivedAt"});
    const Json* preview = at(o, {"preview"});
    if (job == nullptr || received == nullptr || preview == nullptr) {
        return Error("json_missing_field", "missing field of struct Audit");
    }
    if (!job->is_string()) return wrong("jobId");
    if (!received->is_string()) return wrong("receivedAt");
    if (!preview->is_boolean()) return wrong("preview");
    a.job_id = job->get<std::string>();
    a.received_at = received->get<std::string>();
    a.preview = preview->get<bool>();
    KV_TRY_STATUS(opt_text(o, "occurredAt", a.occurred_at));
    KV_TRY_STATUS(opt_text(o, "videoId", a.video_id));
    KV_TRY_STATUS(opt_unsigned(o, "startSeconds", a.start_seconds));
    KV_TRY_STATUS(opt_bool(o, "guardEnabled", a.guard_enabled));
    KV_TRY_STATUS(opt_unsigned(o, "clipStartMs", a.clip_start_ms));
    KV_TRY_STATUS(opt_unsigned(o, "clipEndMs", a.clip_end_ms));
    KV_TRY_STATUS(opt_text(o, "decision", a.decision));
    KV_TRY_STATUS(opt_bool(o, "rightsNotice", a.rights_notice));
    KV_TRY_STATUS(opt_bool(o, "derivativeCredit", a.derivative_credit));
    KV_TRY_STATUS(opt_bool(o, "recordingMetadata", a.recording_metadata));
    KV_TRY_STATUS(opt_bool(o, "youtubeMusicCredits", a.youtube_music_credits));
    KV_TRY_STATUS(opt_unsigned(o, "recognitionMs", a.recognition_ms));
    KV_TRY_STATUS(opt_unsigned(o, "catalogMatches", a.catalog_matches));
    KV_TRY_STATUS(opt_unsigned(o, "coveredChunks", a.covered_chunks));
    KV_TRY_STATUS(opt_unsigned(o, "localHits", a.local_hits));
    KV_TRY_STATUS(opt_unsigned(o, "serviceRequests", a.service_requests));
    KV_TRY_STATUS(opt_unsigned(o, "providerCalls", a.provider_calls));
    KV_TRY_STATUS(opt_text(o, "scanCode", a.scan_code));
    KV_TRY_STATUS(opt_text(o, "playbackSentAt", a.playback_sent_at));
    KV_TRY_STATUS(opt_text(o, "playbackAcknowledgedAt", a.playback_acknowledged_at));
    KV_TRY_STATUS(opt_bool(o, "browserMuted", a.browser_muted));
    KV_TRY_STATUS(opt_unsigned(o, "browserVolume", a.browser_volume));
    KV_TRY_STATUS(opt_text(o, "statusCode", a.status_code));
    KV_TRY_STATUS(opt_text(o, "completedAt", a.completed_at));
    if (const Json* resolver = at(o, {"resolver"}); resolver != nullptr && !resolver->is_null()) {
        KV_TRY(auto report, read_report(*resolver));
        a.resolver = std::move(report);
    }
    KV_TRY_STATUS(opt_bool(o, "resolverCacheHit", a.resolver_cache_hit));
    return a;
}

// The pointer leads into the deque itself, so the journal uses it under state_mutex_ and lets it
// go before the list changes again. nullptr means the job has no record, for example because newer
// jobs pushed it out.
Audit* find_audit(std::deque<Audit>& audits, std::string_view job_id) {
    for (auto& a : audits) {
        if (a.job_id == job_id) return &a;
    }
    return nullptr;
}

// ---- The journal ----------------------------------------------------------------

namespace {

// Assigns both ends even when the detail has none: a "preplay_decision" without a clip clears the
// values that "metadata_decision" stored. apply_risk treats its flags the same way.
void apply_clip(Audit& a, const Json& detail) {
    a.clip_start_ms = unsigned_of<std::uint64_t>(at(detail, {"clip", "startMs"}));
    a.clip_end_ms = unsigned_of<std::uint64_t>(at(detail, {"clip", "endMs"}));
}

void apply_risk(Audit& a, const Json& detail) {
    a.rights_notice = bool_of(at(detail, {"risk", "rightsNotice"}));
    a.derivative_credit = bool_of(at(detail, {"risk", "derivativeCredit"}));
    a.recording_metadata = bool_of(at(detail, {"risk", "recordingMetadata"}));
    a.youtube_music_credits = bool_of(at(detail, {"risk", "youtubeMusicCredits"}));
}

bool stage_is_play(const Json& detail) {
    const Json* stage = at(detail, {"stage"});
    return stage != nullptr && stage->is_string() && stage->get_ref<const std::string&>() == "play";
}

// The stages that fill the job's audit record; the others only enter the
// event list.
void update_audit(Audit& a, std::string_view stage, const Json& detail, const std::string& entry_at) {
    // A detail without a usable code clears the stored one here, while "stage_result" below keeps
    // it.
    if (stage == "status") {
        a.status_code = code_of(at(detail, {"code"}));
    } else if (stage == "resolved" || stage == "metadata_refreshed") {
        apply_risk(a, detail);
    } else if (stage == "resolver_cache") {
        a.resolver_cache_hit = bool_of(at(detail, {"hit"}));
    } else if (stage == "resolver_finished") {
        // The detail is itself the report. The old report is dropped before the new one is
        // accepted, so a malformed or out-of-range report leaves the field empty instead of
        // showing an earlier result.
        auto report = read_report(detail);
        a.resolver.reset();
        if (report.ok() && report_is_valid(*report)) a.resolver = std::move(*report);
        a.resolver_cache_hit = false;
    } else if (stage == "metadata_decision" || stage == "preplay_decision") {
        apply_clip(a, detail);
        a.decision = code_of(at(detail, {"rights"}));
        // The condition tests presence, not the value: a stated false is stored too, and a detail
        // without the key keeps the setting taken from the request.
        if (auto guard = bool_of(at(detail, {"guardEnabled"}))) a.guard_enabled = guard;
    } else if (stage == "permission_policy") {
        const Json* mode = at(detail, {"mode"});
        if (mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "automatic_local_filter") {
            // Zero states that there were none, while null in the record means the count is not
            // known. "local_filter_finished" later replaces the local hits with the filter's own
            // figure.
            a.local_hits = 0;
            a.service_requests = 0;
            a.provider_calls = 0;
        }
    } else if (stage == "local_filter_finished") {
        apply_clip(a, detail);
        a.recognition_ms = unsigned_of<std::uint64_t>(at(detail, {"elapsedMs"}));
        a.covered_chunks = unsigned_of<std::uint64_t>(at(detail, {"scan", "examinedWindows"}));
        a.scan_code = code_of(at(detail, {"code"}));
        a.decision = code_of(at(detail, {"rights"}));
        a.local_hits = unsigned_of<std::uint64_t>(at(detail, {"cost", "localHits"}));
        a.service_requests = 0;
        a.provider_calls = 0;
    } else if (stage == "stage_sent") {
        if (stage_is_play(detail)) a.playback_sent_at = entry_at;
    } else if (stage == "stage_result") {
        if (stage_is_play(detail)) {
            // Comparing the optional with true also fails for a missing or non-boolean "ok", so
            // the time is set on an explicit success alone. The code is stored for successes and
            // failures alike.
            if (bool_of(at(detail, {"ok"})) == true) a.playback_acknowledged_at = entry_at;
            if (auto code = code_of(at(detail, {"code"}))) a.status_code = code;
        }
    } else if (stage == "browser_reply") {
        if (stage_is_play(detail)) {
            a.browser_muted = bool_of(at(detail, {"media", "muted"}));
            a.browser_volume = unsigned_of<std::uint8_t>(at(detail, {"media", "volume"}));
        }
    } else if (stage == "completed") {
        a.completed_at = entry_at;
    }
}

// An unusable video id or a start of -5 becomes empty and the record can still be kept. A start of
// 90000 seconds does fit the field, so it is stored, and audit_is_valid then refuses the record; a
// malformed "occurredAt" string has the same effect.
Audit new_audit(std::string_view job_id, const Json& detail, const std::string& entry_at) {
    Audit a;
    a.job_id = std::string(job_id);
    a.received_at = entry_at;
    if (const Json* occurred = at(detail, {"occurredAt"}); occurred != nullptr && occurred->is_string()) {
        a.occurred_at = occurred->get<std::string>();
    }
    if (const Json* id = at(detail, {"request", "videoId"})) a.video_id = audit_video_id(*id);
    a.start_seconds = unsigned_of<std::uint32_t>(at(detail, {"request", "startSeconds"}));
    a.guard_enabled = bool_of(at(detail, {"tier", "copyrightGuard"}));
    a.preview = bool_of(at(detail, {"preview"})).value_or(false);
    return a;
}

template <typename T>
void push_front_bounded(std::deque<T>& list, T value, std::size_t bound) {
    // The oldest values fall off the back: with a bound of 128, the 129th event removes the first.
    list.push_front(std::move(value));
    while (list.size() > bound) list.pop_back();
}

std::string audits_text(const std::deque<Audit>& audits) {
    OrderedJson array = OrderedJson::array();
    for (const auto& a : audits) array.push_back(to_ordered_json(a));
    return write_ordered(array);
}

}  // namespace

MusicJobJournal::MusicJobJournal() : state_(std::make_shared<State>()) {}

MusicJobJournal::MusicJobJournal(std::filesystem::path audit_file, BlockingPost post)
    : file_(std::move(audit_file)), state_(std::make_shared<State>()), post_(std::move(post)) {}

// Replaces the list outright and applies no bound of its own; read_audit_file has already refused
// more than kAuditLimit records.
void MusicJobJournal::restore_audits(std::deque<Audit> audits) {
    std::lock_guard lock(*state_mutex_);
    state_->audits = std::move(audits);
}

void MusicJobJournal::record_job_event(std::string_view job_id, std::string_view stage, Json detail) {
    const std::string entry_at = time::format_rfc3339_shortest(time::now_utc_precise());
    OrderedJson entry = OrderedJson::object();
    entry["at"] = entry_at;
    entry["jobId"] = text::truncate_code_points(job_id, kJobIdChars);
    entry["stage"] = std::string(stage);
    entry["detail"] = OrderedJson(detail);
    // Measured before the lock is taken: the lock covers list updates only.
    if (write_ordered(entry).size() > kEntryLimit) {
        // `detail` is replaced as well, so the audit update below sees the marker and not the real
        // content. An oversized request thus gets a record with its id and time, empty request
        // fields and preview false.
        detail = Json{{"omitted", "entry_size_limit"}};
        entry["detail"] = OrderedJson(detail);
    }
    {
        std::lock_guard lock(*state_mutex_);
        auto& audits = state_->audits;
        if (stage == "request") {
            // A repeated request starts a fresh record instead of a second one with the same id.
            // The old record goes even if the new one is refused, so later stages cannot write
            // into the record of an earlier run.
            std::erase_if(audits, [&](const Audit& a) { return a.job_id == job_id; });
            Audit audit = new_audit(job_id, detail, entry_at);
            if (audit_is_valid(audit)) push_front_bounded(audits, std::move(audit), kAuditLimit);
        }
        // A record just made passes through unchanged, as update_audit has no branch for
        // "request". Without a record the stage still enters the event list.
        if (Audit* audit = find_audit(audits, job_id)) update_audit(*audit, stage, detail, entry_at);
        if (stage == "request") push_front_bounded(state_->requests, entry, kRequestLimit);
        // Moves the entry, so the copy for the request list has to be taken first.
        push_front_bounded(state_->events, std::move(entry), kEventLimit);
    }
    // Must run after the state lock is released: with an empty post_ the write happens on this
    // thread and locks state_mutex_ again, which would deadlock. Other stages change memory only
    // and reach the file with the next request or completion of any job.
    if ((stage == "request" || stage == "completed") && file_) start_writer();
}

void MusicJobJournal::start_writer() {
    {
        std::lock_guard lock(*writer_mutex_);
        // Set before `writing` is tested, so a running writer finds it on its next round. Of three
        // quick triggers the first starts a writer, and the other two, arriving during its write,
        // share one further round.
        flags_->pending = true;
        if (flags_->writing) return;  // the running writer makes one more round
        flags_->writing = true;
    }
    // Captures copies of the path and the shared pointers, not `this`, so the job may run after
    // the journal is destroyed.
    auto job = [file = *file_, sm = state_mutex_, st = state_, wm = writer_mutex_, fl = flags_] {
        write_audit_file(file, sm, st, wm, fl);
    };
    if (post_) {
        post_(std::move(job));
    } else {
        job();
    }
}

void MusicJobJournal::write_audit_file(const std::filesystem::path& file, const std::shared_ptr<std::mutex>& state_mutex,
                                       const std::shared_ptr<State>& state,
                                       const std::shared_ptr<std::mutex>& writer_mutex,
                                       const std::shared_ptr<WriterFlags>& flags) {
    for (;;) {
        {
            std::lock_guard lock(*writer_mutex);
            // Testing `pending` and clearing `writing` under one lock leaves no gap: a trigger
            // comes either before the test and gets a round, or after it and starts a writer of
            // its own.
            if (!flags->pending) {
                flags->writing = false;
                return;
            }
            // Cleared before the copy is taken, so a trigger that arrives later sets it again and
            // gets another round. Clearing it after the write would lose that trigger.
            flags->pending = false;
        }
        std::deque<Audit> copy;
        {
            std::lock_guard lock(*state_mutex);
            // The lock covers just this copy; jobs can go on reporting while the JSON is built and
            // written.
            copy = state->audits;
        }
        const std::string text = audits_text(copy);
        // read_audit_file refuses a larger file, so the previous one is kept. The loop goes on
        // instead of returning because its exit above is what clears `writing`.
        if (text.size() > kAuditFileLimit) continue;
        platform::AtomicWriteOptions options;
        options.create_parent_folders = true;
        options.mode = 0600;
        // A failed write keeps the previous file; the next trigger writes again.
        (void)platform::write_file_atomically(file, text, options);
    }
}

namespace {

std::optional<std::deque<Audit>> read_audit_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kAuditFileLimit) return std::nullopt;
    // One byte over the limit, so a file that grew after the size check shows up as 131073 bytes
    // read and is refused, not cut off.
    std::string bytes(kAuditFileLimit + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A shorter file ends the read early and sets the fail bit, which is the normal case here.
    // `bad` marks a real read error, and gcount gives the true length.
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kAuditFileLimit) return std::nullopt;
    auto doc = parse_json_document(bytes, 16);
    // Repeated keys are refused at this point because the parsed object holds one value per key,
    // so read_audit could not notice them.
    if (!doc.ok() || !doc->duplicates.empty() || !doc->value.is_array() || doc->value.size() > kAuditLimit) {
        return std::nullopt;
    }
    std::deque<Audit> audits;
    for (const auto& record : doc->value) {
        auto audit = read_audit(record);
        if (!audit.ok() || !audit_is_valid(*audit)) return std::nullopt;
        audits.push_back(std::move(*audit));
    }
    return audits;
}

}  // namespace

std::filesystem::path audit_file_path(const std::filesystem::path& data_root) {
    return data_root / "music-recognition" / "music-audit.json";
}

std::shared_ptr<MusicJobJournal> load_journal(const std::filesystem::path& data_root, BlockingPost post) {
    auto journal = std::make_shared<MusicJobJournal>(audit_file_path(data_root), std::move(post));
    // Done before the journal is handed out, so the restored list cannot overwrite records of new
    // jobs.
    if (auto audits = read_audit_file(audit_file_path(data_root))) journal->restore_audits(std::move(*audits));
    return journal;
}

std::shared_ptr<MusicJobJournal> new_memory_journal() { return std::make_shared<MusicJobJournal>(); }

void record_job_event(MusicJobJournal& journal, std::string_view job_id, std::string_view stage, Json detail) {
    journal.record_job_event(job_id, stage, std::move(detail));
}

OrderedJson MusicJobJournal::recent_jobs() const {
    OrderedJson entries = OrderedJson::array();
    {
        std::lock_guard lock(*state_mutex_);
        for (const auto& a : state_->audits) entries.push_back(to_ordered_json(a));
    }
    return OrderedJson{{"scope", "recent_music_jobs_across_app_restarts"},
                       {"order", "newest_first"},
                       {"limit", kAuditLimit},
                       {"entries", std::move(entries)}};
}

OrderedJson MusicJobJournal::recent_events() const {
    OrderedJson entries = OrderedJson::array();
    {
        std::lock_guard lock(*state_mutex_);
        for (const auto& e : state_->events) entries.push_back(e);
    }
    // The scope is the current run because the file restores the audit records alone; events start
    // empty.
    return OrderedJson{{"scope", "current_app_run"},
                       {"order", "newest_first"},
                       {"limit", kEventLimit},
                       {"entries", std::move(entries)}};
}

OrderedJson MusicJobJournal::recent_requests() const {
    OrderedJson entries = OrderedJson::array();
    std::lock_guard lock(*state_mutex_);
    for (const auto& e : state_->requests) entries.push_back(e);
    return entries;
}

}  // namespace korvanel::donation_music::diagnostics
