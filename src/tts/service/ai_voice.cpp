// The AI voice: the worker slot, the cache, warm-up, streamed and whole
// synthesis, the warm-state and idle-reaper threads, the voice catalog and
// the stop at shutdown.
#include <algorithm>
#include <fstream>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/atomic_file.h"
#include "redaction/redaction.h"
#include "tts/installer/artefacts.h"
#include "tts/installer/completeness.h"
#include "tts/installer/scripts.h"
#include "tts/postfilter/postfilter.h"
#include "tts/process/worker.h"
#include "tts/provenance.h"
#include "tts/refusals.h"
#include "tts/service/service.h"
#include "tts/speech_files.h"
#include "tts/windows_speech.h"

namespace korvanel::tts::service {

namespace {

using namespace std::chrono_literals;
using process::VoiceWorker;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kVoiceTarget = "korvanel::tts::service";
constexpr std::string_view kWarmupText = "Cảm ơn bạn.";


long long ms_since(Steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count();
}

std::string text_member(const Json& m, std::string_view key) {
    if (!m.is_object()) return {};
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool true_member(const Json& m, std::string_view key) {
    if (!m.is_object()) return false;
    auto it = m.find(key);
    return it != m.end() && it->is_boolean() && it->get<bool>();
}

Json member_or_null(const Json& m, std::string_view key) {
    if (!m.is_object()) return nullptr;
    auto it = m.find(key);
    return it == m.end() ? Json(nullptr) : *it;
}

bool passes_wav_check(const std::filesystem::path& p) { return wav_file_duration_ms(p).has_value(); }

bool is_regular(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && !ec;
}

void remove_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

Status create_cache_dir(const TtsService& s) {
    std::error_code ec;
    std::filesystem::create_directories(s.cache_dir(), ec);
    if (ec) {
        return Error("tts_cache_dir_failed", "cannot create the speech cache " + s.cache_dir().string() + ": " +
                                                 ec.message())
            .with_os_code(ec.value());
    }
    return {};
}

// Paths travel to the worker as UTF-8 text.
Result<std::string> utf8_path(const std::filesystem::path& p) {
    std::string text = p.string();
    if (!text::is_valid_utf8(text)) return Error("path_invalid_utf8", "path contains invalid UTF-8 characters");
    return text;
}

std::string backend_label(const Json& ready) {
    std::string label = text_member(ready, "backend");
    if (label.empty()) label = "onnx-int8";
    if (label.find("+rvc-onnx:") != std::string::npos) {
        label += "+postify:" + load_vocal_provenance().postify_revision;
    }
    return label;
}

std::string label_of(const VoiceWorker& w) { return w.backend_label.empty() ? "onnx-int8" : w.backend_label; }

// The slot is held: the worker goes, and with it the warmed flag.
void drop_worker(TtsService& s) {
    s.worker.reset();
    s.update_status(worker_released);
}

platform::ChildSpawn worker_command(const TtsService& s, std::vector<std::string> mode_args) {
    const auto& root = s.engine_root();
    platform::ChildSpawn cmd;
    cmd.program = installer::venv_python_path(root);
    cmd.args = {"-u", (root / "worker.py").string()};
    cmd.args.insert(cmd.args.end(), mode_args.begin(), mode_args.end());
    installer::worker_environment(cmd, root);
    return cmd;
}

Result<std::unique_ptr<VoiceWorker>> start_worker(TtsService& s) {
    const auto started = Steady::now();
    KV_TRY(auto digest, installer::voice_profiles_digest(s.voices_dir()));
    const auto& r = s.engine_root();
    auto cmd = worker_command(s, {"--mode", "serve", "--model-dir", (r / "models").string(), "--voices-file",
                                  (r / "bundled-voices.json").string(), "--voice-provenance-file",
                                  (r / "vocal-provenance.json").string(), "--voices-dir", s.voices_dir().string(),
                                  "--rvc-pack-dir", (r / "rvc").string(), "--backend", "onnx"});
    KV_TRY(auto worker, process::launch_worker(s.diagnostics(), s.status().stage, std::move(cmd)));
    worker->voice_set_digest = digest;
    auto ready = process::receive_message(*worker, s.timings().ready);
    if (!ready.ok()) return process::fail_worker_start(s.diagnostics(), *worker, ready.error().message());
    const Json& m = *ready;
    if (!true_member(m, "ok") || !true_member(m, "ready")) {
        std::string error = text_member(m, "error");
        if (error.empty()) error = "vieneu_worker_start_failed";
        return process::fail_worker_start(s.diagnostics(), *worker, error);
    }
    const std::string label = backend_label(m);
    std::string device = text_member(m, "device");
    if (device.empty()) device = "CPU";
    std::optional<std::string> fallback;
    if (const auto f = text_member(m, "fallbackReason"); !f.empty()) fallback = f;
    log::debug(kVoiceTarget, "AI vocal worker initialized",
               {{"elapsed_ms", std::to_string(ms_since(started))},
                {"timings", member_or_null(m, "initTimings").dump()},
                {"graph_cache", member_or_null(m, "graphCache").dump()}});
    s.update_status([&](TtsInstallStatus& st) { worker_ready(st, label, device, fallback); });
    worker->backend_label = label;
    worker->device = device;
    worker->last_used = s.now();
    return worker;
}

void start_idle_reaper(TtsService& s);

// The slot is held. A new worker also starts the reaper.
Status ensure_worker(TtsService& s) {
    if (s.worker) return {};
    KV_TRY(auto w, start_worker(s));
    s.worker = std::move(w);
    start_idle_reaper(s);
    return {};
}

std::string choose_warm_voice(const TtsService& s, const std::vector<std::string>& priority) {
    const auto& registry = load_vocal_provenance().registry;  // in name order
    for (const auto& wanted : priority) {
        const std::string trimmed = text::trim_unicode(wanted);
        for (const auto& id : registry) {
            if (text::ascii_lower(id) == text::ascii_lower(trimmed)) return id;
        }
    }
    if (registry.count(std::string(preferred_startup_voice))) return std::string(preferred_startup_voice);
    return *registry.begin();
}

Status prime_cache(TtsService& s, VoiceWorker& w, const Json& result, const std::string& primary,
                   const std::filesystem::path& output) {
    auto candidate = result.find("notificationCacheCandidate");
    if (candidate == result.end() || !candidate->is_object()) return {};
    auto voice = candidate->find("voice");
    if (voice == candidate->end() || !voice->is_string()) return Error::coded("tts_worker_warmup_cache_voice_missing");
    auto text_value = candidate->find("text");
    if (text_value == candidate->end() || !text_value->is_string()) return Error::coded("tts_worker_warmup_cache_text_missing");
    const std::string v = voice->get<std::string>();
    const std::string t = text_value->get<std::string>();
    if (!load_vocal_provenance().registry.count(v) || v != primary || text::code_point_count(t) > 1000)
        return Error::coded("tts_worker_warmup_cache_candidate_invalid");
    const auto cache_file = s.cache_dir() / cache_key(t, v, label_of(w));
    if (!(is_regular(cache_file) && passes_wav_check(cache_file))) {
        // The warm-up's own file, finished and checked, becomes the entry:
        // nothing else reads it after this.
        if (auto moved = platform::move_into_place(output, cache_file); !moved.ok()) {
            return Error("tts_worker_warmup_cache_failed", "cannot prime the speech cache: " + moved.error().message())
                .with_cause(moved.error());
        }
    }
    log::debug(kVoiceTarget, "AI vocal preview cache primed", {{"voice", v}});
    return {};
}

// The slot is held and a worker runs.
Status warm_up_worker(TtsService& s) {
    VoiceWorker& w = *s.worker;
    std::vector<std::string> priority;
    {
        std::shared_lock lk(s.priority_mu);
        priority = s.priority_voices;
    }
    const std::string chosen = choose_warm_voice(s, priority);
    if (w.warmed && w.warmed_voices.count(chosen)) return {};
    const auto started = Steady::now();
    const std::string id = new_uuid_v4();
    const auto output = s.cache_dir() / (".engine-warmup-" + id + ".wav");
    struct Cleanup {
        std::filesystem::path p;
        ~Cleanup() { remove_quietly(p); }
    } cleanup{output};
    KV_TRY(auto output_text, utf8_path(output));
    if (!w.stdin_pipe) return Error::coded("tts_worker_stdin_missing");
    Json request = {{"type", "warmup"},
                    {"id", id},
                    {"output", output_text},
                    {"scope", "startup"},
                    {"priorityVoices", Json::array({chosen})}};
    KV_TRY_STATUS(process::send_request(w, request));
    const auto deadline = Steady::now() + s.timings().warm_up;
    Json result;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        if (left <= 0ms) return Error::coded("tts_worker_timeout");
        KV_TRY(auto m, process::receive_message(w, left));
        if (text_member(m, "type") != "warmup_progress") {
            result = std::move(m);
            break;
        }
        if (text_member(m, "id") != id) return Error::coded("tts_worker_warmup_progress_id_mismatch");
        auto count = [&](std::string_view key) -> std::int64_t {
            auto it = m.find(key);
            return it != m.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
        };
        const auto completed = count("completed"), total = count("total");
        if (completed < 1 || completed > total) return Error::coded("tts_worker_warmup_progress_invalid");
        s.update_status([&](TtsInstallStatus& st) { warm_progress(st, std::uint64_t(completed), std::uint64_t(total)); });
    }
    const std::string primary = text_member(result, "primaryVoice");
    if (!result.is_object() || !result.contains("primaryVoice") || !result["primaryVoice"].is_string())
        return Error::coded("tts_worker_warmup_primary_voice_missing");
    std::set<std::string> warmed;
    if (auto it = result.find("warmedVoices"); it != result.end() && it->is_array()) {
        for (const auto& v : *it) {
            if (v.is_string()) warmed.insert(v.get<std::string>());
        }
    }
    const bool complete = true_member(result, "ok") && text_member(result, "id") == id &&
                          true_member(result, "enhanced") && text_member(result, "scope") == "startup" &&
                          warmed == std::set<std::string>{chosen} && warmed.count(primary) &&
                          passes_wav_check(output);
    if (!complete) {
        std::string why = text_member(result, "error");
        if (why.empty()) why = "incomplete_production_warmup";
        return Error("tts_worker_warmup_failed", "tts_worker_warmup_failed:" + why);
    }
    KV_TRY_STATUS(postfilter::filter_wave_file(output, primary));
    if (!passes_wav_check(output)) return Error::coded("tts_worker_warmup_output_invalid");
    KV_TRY_STATUS(prime_cache(s, w, result, primary, output));
    w.warmed_voices.insert(warmed.begin(), warmed.end());
    log::debug(kVoiceTarget, "AI vocal voices warmed",
               {{"scope", "startup"},
                {"elapsed_ms", std::to_string(ms_since(started))},
                {"timings", member_or_null(result, "timings").dump()}});
    w.warmed = true;
    w.last_used = s.now();
    s.update_status(warm_finished);
    return {};
}

// The reply of one request, checked to belong to it.
Result<Json> receive_reply(TtsService& s, VoiceWorker& w, const std::string& id) {
    KV_TRY(auto m, process::receive_message(w, s.timings().reply));
    if (!m.is_object() || text_member(m, "id") != id) return Error::coded("vieneu_worker_response_mismatch");
    if (!true_member(m, "ok")) {
        std::string error = text_member(m, "error");
        if (error.empty()) error = "vieneu_worker_failed";
        return Error("vieneu_worker_failed", error);
    }
    return m;
}

Result<service::AudioStreamChunk> read_chunk(const Json& m) {
    KV_TRY(auto r, JsonReader::open(m, "AudioStreamChunk"));
    AudioStreamChunk c;
    std::uint64_t rate = 0;
    KV_TRY_STATUS(r.required("sequence", c.sequence));
    KV_TRY_STATUS(r.required("sampleRate", rate));
    KV_TRY_STATUS(r.required("pcm16", c.pcm16));
    KV_TRY_STATUS(r.optional("enhanced", c.enhanced));
    if (rate > UINT32_MAX) return Error("audio_chunk_invalid", std::string(tts::refusals::kSampleRateRange));
    c.sample_rate = std::uint32_t(rate);
    return c;
}

Result<std::filesystem::path> stream_with_worker(TtsService& s, const std::string& text, const std::string& voice,
                                                 const std::filesystem::path& cache_file, bool& streamed,
                                                 std::vector<AudioStreamChunk>& chunks, Steady::time_point started,
                                                 long long queue_ms) {
    KV_TRY_STATUS(warm_up_worker(s));
    VoiceWorker& w = *s.worker;
    auto filter = postfilter::design(voice);
    const std::string id = new_uuid_v4();
    KV_TRY(auto output_text, utf8_path(cache_file));
    if (!w.stdin_pipe) return Error::coded("tts_worker_stdin_missing");
    Json request = {{"type", "synthesize_stream"}, {"id", id}, {"text", text}, {"voice", voice}, {"output", output_text}};
    KV_TRY_STATUS(process::send_request(w, request));
    std::optional<long long> first_chunk_ms;
    for (;;) {
        KV_TRY(auto m, receive_reply(s, w, id));
        const std::string type = text_member(m, "type");
        if (type == "audio_chunk") {
            if (!first_chunk_ms) first_chunk_ms = ms_since(started);
            KV_TRY(auto chunk, read_chunk(m));
            if (filter && chunk.enhanced) {
                KV_TRY(auto filtered, postfilter::decode_pcm_chunk(*filter, std::move(chunk)));
                chunk = std::move(filtered);
            }
            streamed = true;
            chunks.push_back(std::move(chunk));
            continue;
        }
        if (type != "audio_done") return Error::coded("vieneu_worker_stream_protocol_invalid");
        long long postify_ms = 0;
        if (true_member(m, "enhanced")) {
            const auto t = Steady::now();
            KV_TRY_STATUS(postfilter::filter_wave_file(cache_file, voice));
            postify_ms = ms_since(t);
        }
        log::debug(kVoiceTarget, "AI vocal streaming synthesis completed",
                   {{"voice", voice},
                    {"base_ms", member_or_null(m, "baseMs").dump()},
                    {"rvc_ms", member_or_null(m, "rvcMs").dump()},
                    {"rvc_stages", member_or_null(m, "rvcStages").dump()},
                    {"postify_ms", std::to_string(postify_ms)},
                    {"queue_ms", std::to_string(queue_ms)},
                    {"first_chunk_ms", first_chunk_ms ? std::to_string(*first_chunk_ms) : std::string("null")},
                    {"total_ms", std::to_string(ms_since(started))}});
        if (!passes_wav_check(cache_file)) return Error::coded("vieneu_output_invalid");
        w.last_used = s.now();
        return cache_file;
    }
}

Result<std::filesystem::path> whole_with_worker(TtsService& s, const std::string& text, const std::string& voice,
                                                const std::filesystem::path& cache_file, bool& keep_worker) {
    KV_TRY_STATUS(warm_up_worker(s));
    VoiceWorker& w = *s.worker;
    if (!w.stdin_pipe) return Error::coded("tts_worker_stdin_missing");
    const std::string id = new_uuid_v4();
    KV_TRY(auto output_text, utf8_path(cache_file));
    Json request = {{"type", "synthesize"}, {"id", id}, {"text", text}, {"voice", voice}, {"output", output_text}};
    KV_TRY_STATUS(process::send_request(w, request));
    auto reply = process::receive_message(w, s.timings().reply);
    if (reply.ok()) w.last_used = s.now();
    if (!reply.ok()) return reply.error();
    const Json& m = *reply;
    if (!true_member(m, "ok") || text_member(m, "id") != id) {
        std::string error = text_member(m, "error");
        if (error.empty()) error = "vieneu_worker_failed";
        return Error("vieneu_worker_failed", error);
    }
    long long postify_ms = 0;
    if (true_member(m, "enhanced")) {
        const auto t = Steady::now();
        auto filtered = postfilter::filter_wave_file(cache_file, voice);
        if (!filtered.ok()) {
            // The worker did nothing wrong: it stays for the next request.
            keep_worker = true;
            return filtered.error();
        }
        postify_ms = ms_since(t);
    }
    log::debug(kVoiceTarget, "AI vocal synthesis completed",
               {{"voice", voice},
                {"base_ms", member_or_null(m, "baseMs").dump()},
                {"rvc_ms", member_or_null(m, "rvcMs").dump()},
                {"postify_ms", std::to_string(postify_ms)}});
    if (!passes_wav_check(cache_file)) return Error::coded("vieneu_output_invalid");
    return cache_file;
}

void start_idle_reaper(TtsService& s) {
    if (s.reaper_started.exchange(true)) return;
    std::weak_ptr<TtsService> weak = s.weak_from_this();
    const auto period = s.timings().reaper_period;
    auto started = process::start_named_thread("kv-ai-reaper", 131'072, [weak, period] {
        for (;;) {
            std::this_thread::sleep_for(period);
            auto service = weak.lock();
            if (!service) return;
            std::lock_guard slot(service->slot_mu);
            if (service->worker && !service->keep_warm.load() &&
                service->now() - service->worker->last_used >= service->timings().idle_release) {
                log::debug(kVoiceTarget, "releasing idle AI vocal engine memory");
                drop_worker(*service);
            }
        }
    });
    if (!started.ok()) {
        s.reaper_started = false;
        log::warn(kVoiceTarget, "cannot start AI vocal engine idle reaper", {{"error", started.error().full_text()}});
    }
}

Result<std::filesystem::path> ai_machine_speech(TtsService& service, const std::string& text, const std::string& voice,
                                                const std::string& language, int rate, int pitch) {
    KV_TRY(auto thread, service.speech_thread());
    return windows_speech_synthesize(*thread, service.cache_dir(), text, voice, language, rate, pitch);
}

}  // namespace

std::string cache_key(std::string_view text, std::string_view voice, std::string_view backend) {
    const auto& p = load_vocal_provenance();
    std::string input;
    for (std::string_view field : {std::string_view("vieneu-v3-turbo"), installer::vieneu_version,
                                   installer::model_revision, std::string_view(p.revision),
                                   std::string_view(p.postify_revision), backend, text, voice}) {
        input.append(field);
        input.push_back('\0');
    }
    return crypto::sha256_hex(input) + ".wav";
}

TtsService::~TtsService() = default;

int TtsService::worker_pid() {
    std::lock_guard lk(slot_mu);
    return worker ? worker->pid : 0;
}

Result<std::filesystem::path> synthesize_stream(TtsService& s, const std::string& text, const std::string& voice,
                                                bool& streamed, std::vector<AudioStreamChunk>& chunks) {
    const auto started = Steady::now();
    KV_TRY_STATUS(create_cache_dir(s));
    std::lock_guard slot(s.slot_mu);
    const long long queue_ms = ms_since(started);
    // The cache name needs the worker's backend label, so a worker starts
    // even for an answer from the cache.
    KV_TRY_STATUS(ensure_worker(s));
    const auto cache_file = s.cache_dir() / cache_key(text, voice, label_of(*s.worker));
    if (is_regular(cache_file) && passes_wav_check(cache_file)) {
        s.worker->last_used = s.now();
        log::debug(kVoiceTarget, "AI vocal cache hit",
                   {{"voice", voice}, {"queue_ms", std::to_string(queue_ms)}, {"total_ms", std::to_string(ms_since(started))}});
        return cache_file;
    }
    auto path = stream_with_worker(s, text, voice, cache_file, streamed, chunks, started, queue_ms);
    if (!path.ok()) {
        drop_worker(s);
        // Whatever the worker left under the cache name is not trusted audio:
        // an unfiltered file would pass the check and be served as a hit.
        remove_quietly(cache_file);
    }
    return path;
}

Result<SpeechOutcome> synthesize_ai(TtsService& s, const std::string& text, const std::string& voice) {
    KV_TRY_STATUS(create_cache_dir(s));
    std::lock_guard slot(s.slot_mu);
    KV_TRY_STATUS(ensure_worker(s));
    const auto cache_file = s.cache_dir() / cache_key(text, voice, label_of(*s.worker));
    if (is_regular(cache_file) && passes_wav_check(cache_file)) {
        s.worker->last_used = s.now();
        return SpeechOutcome{cache_file, "vieneu", std::nullopt, false};
    }
    bool keep_worker = false;
    auto path = whole_with_worker(s, text, voice, cache_file, keep_worker);
    if (!path.ok()) {
        if (!keep_worker) drop_worker(s);
        remove_quietly(cache_file);
        return path.error();
    }
    return SpeechOutcome{*path, "vieneu", std::nullopt, false};
}

namespace {

Result<SpeechOutcome> choose_and_synthesize(TtsService& service, const std::string& engine, const std::string& text,
                                            const std::string& voice, const std::string& language, int rate,
                                            int pitch) {
    if (engine == "vieneu" && installer::install_is_complete(service.engine_root())) {
        auto ai = synthesize_ai(service, text, voice);
        if (ai.ok()) return ai;
        KV_TRY(auto path, ai_machine_speech(service, text, "", language, rate, pitch));
        return SpeechOutcome{std::move(path), "windows", ai.error().message(), false};
    }
    const std::string chosen = engine == "windows" ? voice : std::string();
    KV_TRY(auto path, ai_machine_speech(service, text, chosen, language, rate, pitch));
    return SpeechOutcome{std::move(path), "windows",
                         engine == "vieneu" ? std::optional<std::string>("vieneu_not_installed") : std::nullopt,
                         false};
}

}  // namespace

Result<SpeechOutcome> synthesize(TtsService& service, const std::string& engine, const std::string& text,
                                 const std::string& voice, const std::string& language, int rate, int pitch) {
    auto outcome = choose_and_synthesize(service, engine, text, voice, language, rate, pitch);
    if (outcome.ok()) keep_in_cache(service, outcome->audio_path);
    return outcome;
}

Status ensure_worker_warm(TtsService& s) {
    if (!installer::install_is_complete(s.engine_root())) return {};
    s.update_status(warm_begins);
    auto failed = [&](const Error& e) {
        record_failure(s, e);
        s.update_status([&](TtsInstallStatus& st) { warm_failed(st, process::failure_code(e), redaction::redact_text(e.full_text())); });
        return e;
    };
    if (auto dir = create_cache_dir(s); !dir.ok()) return failed(dir.error());
    Status outcome;
    {
        std::lock_guard slot(s.slot_mu);
        if (!s.worker) {
            auto w = start_worker(s);
            if (!w.ok()) {
                outcome = w.error();
            } else {
                s.worker = std::move(*w);
                start_idle_reaper(s);
            }
        }
        if (outcome.ok()) {
            auto warm = warm_up_worker(s);
            if (warm.ok()) {
                auto report = process::begin_step("worker_warm");
                report.outcome = "success";
                process::record_diagnostic(s.diagnostics(), std::move(report));
            } else {
                outcome = process::fail_worker_start(s.diagnostics(), *s.worker, warm.error().message());
                drop_worker(s);
            }
        }
    }
    // The status is updated after the slot is released.
    if (!outcome.ok()) return failed(outcome.error());
    s.update_status(warm_succeeded);
    return {};
}

Status warm_unless_installing(TtsService& s) {
    if (s.status().state == "installing") return {};
    return ensure_worker_warm(s);
}

void prewarm(TtsService& s, bool keep_warm, std::vector<std::string> voice_ids) {
    bool changed = false;
    {
        std::unique_lock lk(s.priority_mu);
        if (s.priority_voices != voice_ids) {
            s.priority_voices = std::move(voice_ids);
            changed = true;
        }
    }
    const bool old = s.keep_warm.exchange(keep_warm);
    if (!((keep_warm && changed) || keep_warm != old)) return;
    auto self = s.shared_from_this();
    (void)process::start_named_thread("kv-ai-warm", 131'072, [self, keep_warm] {
        if (keep_warm) {
            if (!self->status().installed) return;
            auto warmed = warm_unless_installing(*self);
            if (!warmed.ok()) log::warn(kVoiceTarget, "cannot prewarm AI vocal engine", {{"error", warmed.error().full_text()}});
            return;
        }
        std::lock_guard slot(self->slot_mu);
        if (self->worker) drop_worker(*self);
    });
}

Result<std::vector<LocalVoice>> voice_catalog(TtsService& s) {
    if (!installer::install_is_complete(s.engine_root())) return std::vector<LocalVoice>{};
    std::error_code ec;
    std::filesystem::create_directories(s.voices_dir(), ec);
    if (ec) {
        return Error("voices_folder_unreadable", "cannot create the voices folder " + s.voices_dir().string() + ": " +
                                                     ec.message())
            .with_os_code(ec.value());
    }
    KV_TRY(auto digest, installer::voice_profiles_digest(s.voices_dir()));
    {
        std::lock_guard lk(s.catalog_revision_mu);
        if (s.catalog_revision == digest) {
            std::shared_lock list(s.catalog_mu);
            return s.catalog;
        }
    }
    const auto& r = s.engine_root();
    auto cmd = worker_command(s, {"--mode", "voices", "--voices-file", (r / "bundled-voices.json").string(),
                                  "--voices-dir", s.voices_dir().string()});
    process::RunLimits limits;
    limits.stdout_whole_cap = process::parsed_output_limit;
    KV_TRY(auto out, process::run_contained(s.diagnostics(), "voice_catalog", cmd, limits));
    KV_TRY(auto doc, parse_marked_output(out));
    if (!true_member(doc.value, "ok")) return Error::coded("vieneu_voice_catalog_failed");
    std::vector<LocalVoice> voices;
    if (doc.value.contains("voices")) {
        auto read = read_local_voices(doc, "voices");
        if (!read.ok()) {
            return Error("invalid_voice_catalog", "invalid AI vocal voice catalog").with_cause(read.error());
        }
        voices = std::move(*read);
    }
    {
        std::lock_guard slot(s.slot_mu);
        // A worker that knows an older voice set would not speak the new one.
        if (s.worker && s.worker->voice_set_digest != digest) drop_worker(s);
    }
    {
        std::lock_guard lk(s.catalog_revision_mu);
        s.catalog_revision = digest;
        std::unique_lock list(s.catalog_mu);
        s.catalog = voices;
    }
    return voices;
}

void shutdown(TtsService& s) {
    s.keep_warm = false;
    s.install_stop = true;
    {
        auto thread = s.installer_thread;
        std::unique_lock lock(thread->mu);
        if (!thread->ended.wait_for(lock, std::chrono::seconds(10), [&] { return !thread->running; })) {
            log::warn(kVoiceTarget, "AI vocal engine installer still running at shutdown");
        }
    }
    std::unique_lock slot(s.slot_mu, std::try_to_lock);
    if (slot.owns_lock()) {
        s.worker.reset();
    } else {
        log::debug(kVoiceTarget, "AI vocal worker is busy during shutdown; process job will reap it");
    }
    s.update_status(engine_shut_down);
}

}  // namespace korvanel::tts::service
