/*
 * Turns a text into an audio file with either the AI voice or the machine's own voices, and keeps
 * the install status that describes the AI engine. refresh_engine comes first: it readies the
 * folders, reads the install state from disk and puts it in the new service, whose status until
 * then says not installed. An alert then tries the AI voice and may drop to a machine voice, and
 * the resulting file is recorded in the speech cache. The status is shared between threads behind
 * one lock, cache trimming behind another.
 */
#include "tts/service/service.h"

#include "tts/installer/python_runtime.h"
#include "tts/installer/voice_pack.h"

#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "tts/installer/completeness.h"
#include "tts/installer/python_runtime.h"
#include "tts/installer/scripts.h"
#include "tts/installer/voice_pack.h"
#include "tts/process/process.h"
#include "tts/process/worker.h"
#include "tts/speech_cache.h"
#include "tts/windows_speech.h"

namespace korvanel::tts::service {

namespace {

constexpr std::string_view kServiceTarget = "korvanel::tts::service";

// The final false is the streamed flag: this speech is handed over as a finished file, not in
// chunks.
SpeechOutcome windows_outcome(std::filesystem::path path, std::optional<std::string> reason) {
    return SpeechOutcome{std::move(path), "windows", std::move(reason), false};
}

Result<std::filesystem::path> machine_speech(TtsService& service, const std::string& text, const std::string& voice,
                                             const std::string& language, int rate, int pitch) {
    KV_TRY(auto thread, service.speech_thread());
    return windows_speech_synthesize(*thread, service.cache_dir(), text, voice, language, rate, pitch);
}

// The machine's voices after a failed AI attempt: by language, with the AI
// error's own message as the reason; a failure here is the answer.
Result<SpeechOutcome> fall_back(TtsService& service, const Error& ai_error, const std::string& text,
                                const std::string& language, int rate, int pitch) {
    KV_TRY(auto path, machine_speech(service, text, "", language, rate, pitch));
    return windows_outcome(std::move(path), ai_error.message());
}

// The AI voice streams; before its first chunk a failure still falls back.
Result<SpeechOutcome> speak_with_ai_voice(TtsService& service, const std::string& text, const std::string& voice,
                                          const std::string& language, int rate, int pitch,
                                          std::vector<AudioStreamChunk>& chunks) {
    // Language, rate and pitch go only to the fallback; the AI call takes none of them. The caller
    // should pass chunks in empty, because anything already in it counts as audio handed out and
    // rules out the fallback.
    bool streamed = false;
    auto path = synthesize_stream(service, text, voice, streamed, chunks);
    if (path.ok()) return SpeechOutcome{std::move(*path), "vieneu", std::nullopt, streamed};
    // Audio already handed out cannot be taken back: no second voice.
    if (streamed || !chunks.empty()) return path.error();
    return fall_back(service, path.error(), text, language, rate, pitch);
}

}  // namespace

// The engine_root parameter has been moved from by the time diagnostics_ is set, so its path is
// built from the member engine_root_, which therefore has to be declared before diagnostics_. A
// null speech is allowed; see speech_thread.
TtsService::TtsService(std::filesystem::path engine_root, std::filesystem::path cache_dir,
                       std::filesystem::path voices_dir, std::shared_ptr<SpeechThread> speech)
    : engine_root_(std::move(engine_root)),
      cache_dir_(std::move(cache_dir)),
      voices_dir_(std::move(voices_dir)),
      speech_(std::move(speech)),
      status_(status_view(false)),
      diagnostics_(process::diagnostics_path(engine_root_)) {}

// Returns a copy, so the caller holds no lock while reading it. Once an update has thrown, this
// reports the not-installed view instead of the last stored status.
TtsInstallStatus TtsService::status() const {
    std::shared_lock lk(status_mu_);
    if (status_poisoned_) return status_view(false);
    return status_;
}

// The callback edits a copy, so one that throws halfway leaves status_ as it was. The exception
// goes no further, but the status is poisoned and later updates do nothing. The callback runs
// under the exclusive lock and must not call status() or update_status() on the same service, or
// it would block on itself.
void TtsService::update_status(const std::function<void(TtsInstallStatus&)>& update) {
    std::unique_lock lk(status_mu_);
    if (status_poisoned_) return;
    TtsInstallStatus next = status_;
    try {
        update(next);
    } catch (...) {
        status_poisoned_ = true;
        return;
    }
    status_ = std::move(next);
}

// A thread given to the constructor wins; without one, windows_speech_sender is asked on every
// call and its answer is not stored.
Result<std::shared_ptr<SpeechThread>> TtsService::speech_thread() const {
    if (speech_) return speech_;
    return windows_speech_sender();
}

// Failures in the setup steps are logged and passed over, so a service is returned even when the
// engine cannot be used. Scripts and Python are put in order before install_is_complete, so that
// it judges the folder as those steps leave it.
std::shared_ptr<TtsService> refresh_engine(const std::filesystem::path& engine_root,
                                           const std::filesystem::path& cache_dir,
                                           const std::filesystem::path& voices_dir,
                                           std::shared_ptr<SpeechThread> speech) {
    auto service = std::make_shared<TtsService>(engine_root, cache_dir, voices_dir, std::move(speech));
#ifdef KORVANEL_TEST_SEAM
    // Test builds only: the idle release and its check come this many times
    // sooner, so a test of the whole program sees an idle worker go without
    // waiting three minutes.
    if (const char* divisor = std::getenv("KORVANEL_TEST_TTS_IDLE_DIVISOR"); divisor != nullptr && *divisor != '\0') {
        // Text that is not a number parses as 0, so the test below ignores it along with 0, 1 and
        // negatives. A value of 60 turns three minutes into three seconds.
        const long d = std::strtol(divisor, nullptr, 10);
        if (d > 1) {
            WorkerTimings t = service->timings();
            t.idle_release /= d;
            t.reaper_period /= d;
            service->set_timings(t);
        }
    }
#endif
    // The scripts always match this build, whatever an older one left.
    if (auto written = installer::write_embedded_scripts(engine_root); !written.ok()) {
        log::warn(kServiceTarget, "cannot refresh embedded AI vocal engine worker", {{"error", written.error().full_text()}});
    }
    // An engine root that was moved or unpacked elsewhere still runs.
    if (auto relocated = installer::prepare_portable_python(engine_root); !relocated.ok()) {
        log::warn(kServiceTarget, "cannot relocate portable AI vocal engine runtime", {{"error", relocated.error().full_text()}});
    }
    // With an error code the call does not throw, and a directory that already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(voices_dir, ec);
    if (ec) {
        log::warn(kServiceTarget, "cannot create portable voice profile directory",
                  {{"error", ec.message()}, {"path", voices_dir.string()}});
    }
    const bool installed = installer::install_is_complete(engine_root);
    const bool quality = installed && installer::voice_pack_ready(engine_root / "rvc");
    // The snapshot and the disk checks are done before update_status, which keeps file work and
    // the diagnostics lock out of the time the status lock is held.
    const auto diagnostics = service->diagnostics().snapshot();
    service->update_status([&](TtsInstallStatus& s) {
        // This replaces the whole status, so the voice quality and any failed step must be set
        // after it. A failed front record is shown only when the engine is not installed; a
        // complete install hides it.
        s = status_view(installed);
        s.voice_quality_ready = quality;
        if (!installed && !diagnostics.records.empty() && diagnostics.records.front().outcome != "success") {
            show_failed_step(s, diagnostics.records.front());
        }
    });
    return service;
}

TtsInstallStatus engine_state(const TtsService& service) { return service.status(); }

Result<SpeechOutcome> synthesize_for_alert(TtsService& service, const std::string& engine, const std::string& text,
                                           const std::string& voice, const std::string& language, int rate, int pitch,
                                           std::vector<AudioStreamChunk>& chunks) {
    // The install is checked on disk at each call, not read from status(). If it is incomplete,
    // "vieneu" goes on to synthesize like other engine names, and chunks stays untouched.
    if (engine == "vieneu" && installer::install_is_complete(service.engine_root())) {
        auto outcome = speak_with_ai_voice(service, text, voice, language, rate, pitch, chunks);
        // A machine voice file from the fallback also counts as success and is kept here.
        if (outcome.ok()) keep_in_cache(service, outcome->audio_path);
        return outcome;
    }
    return synthesize(service, engine, text, voice, language, rate, pitch);
}

// The file is marked as used before the trim starts, and the lock lets one trim of this service's
// cache run at a time.
void keep_in_cache(TtsService& service, const std::filesystem::path& file) {
    mark_speech_used(file);
    std::lock_guard lk(service.cache_trim_mu);
    trim_speech_cache(service.cache_dir(), service.cache_limit(), file);
}

Result<std::vector<LocalVoice>> machine_voices(TtsService& service) {
    KV_TRY(auto thread, service.speech_thread());
    return thread->list_voices();
}

// status() gives up its lock before returning, so the two locks are not held together here.
void record_failure(TtsService& service, const Error& error) {
    // The stage is read before the diagnostics lock is taken.
    const std::string stage = service.status().stage;
    process::record_failure(service.diagnostics(), error, stage);
}

}  // namespace korvanel::tts::service

namespace korvanel::tts::process {

// The diagnostics and the status are read one after the other, not under a common lock, so a
// change in between can show in one and not the other.
OrderedJson diagnostics_report(service::TtsService& service) {
    const auto d = service.diagnostics().snapshot();
    OrderedJson o = OrderedJson::object();
    o["schemaVersion"] = 1;
    o["status"] = to_json(service.status());
    // The key stays in the report as null when there has been no failure, just as recentSteps
    // stays as an empty array when there are no records.
    o["lastFailure"] = d.last_failure ? to_json(*d.last_failure) : OrderedJson(nullptr);
    OrderedJson steps = OrderedJson::array();
    for (const auto& r : d.records) steps.push_back(to_json(r));
    o["recentSteps"] = std::move(steps);
    o["scope"] = "bounded_redacted_local_ai_install_and_startup";
    return o;
}

}  // namespace korvanel::tts::process
