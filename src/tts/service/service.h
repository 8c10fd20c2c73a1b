// The speech front door. One `TtsService` is created at start-up and held by
// the runtime; every spoken alert, speech route and (later) the AI voice
// installer reaches the engine through it. It decides which engine speaks an
// alert (the AI voice when it is installed, else the machine's voices), holds
// the AI engine's status and its install diagnostics, and answers the voice
// lists.
//
// The AI voice keeps at most one worker process. Every use of it holds the
// worker slot for the whole request, waits included, so requests never
// interleave on its pipes; shutdown alone never waits for the slot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "tts/installer/lease.h"
#include "tts/process/diagnostics.h"
#include "tts/speech_cache.h"
#include "tts/status.h"
#include "tts/voices.h"

namespace korvanel::tts {
class SpeechThread;
}
namespace korvanel::tts::process {
struct VoiceWorker;
}

namespace korvanel::tts::service {

// One PCM chunk of a streamed AI synthesis, published after the call.
struct AudioStreamChunk {
    std::uint64_t sequence = 0;
    std::uint32_t sample_rate = 0;
    std::string pcm16;  // base64 text
    bool enhanced = false;
};

struct SpeechOutcome {
    std::filesystem::path audio_path;  // "<64 hex>.wav" in the speech cache
    std::string engine;                // "vieneu" or "windows"
    std::optional<std::string> fallback_reason;
    bool streamed = false;
};

// How long the AI voice waits for its worker, and when an idle one goes.
// Tests shorten them.
struct WorkerTimings {
    std::chrono::milliseconds ready{std::chrono::seconds(90)};
    std::chrono::milliseconds reply{std::chrono::seconds(180)};
    std::chrono::milliseconds warm_up{std::chrono::seconds(180)};
    std::chrono::milliseconds idle_release{std::chrono::seconds(180)};
    std::chrono::milliseconds reaper_period{std::chrono::seconds(15)};
};

class TtsService : public std::enable_shared_from_this<TtsService> {
public:
    // `speech`: the thread of the machine's voices; none uses the
    // process-wide one, started by the first request.
    TtsService(std::filesystem::path engine_root, std::filesystem::path cache_dir, std::filesystem::path voices_dir,
               std::shared_ptr<SpeechThread> speech = nullptr);

    const std::filesystem::path& engine_root() const { return engine_root_; }
    const std::filesystem::path& cache_dir() const { return cache_dir_; }
    const std::filesystem::path& voices_dir() const { return voices_dir_; }

    // A copy of the status; the not-installed view after a failed update.
    TtsInstallStatus status() const;
    // Runs one update under the status's write lock (field assignments only).
    void update_status(const std::function<void(TtsInstallStatus&)>& update);

    process::DiagnosticsStore& diagnostics() { return diagnostics_; }
    Result<std::shared_ptr<SpeechThread>> speech_thread() const;

    // Set before the first request.
    void set_timings(const WorkerTimings& t) { timings_ = t; }
    const WorkerTimings& timings() const { return timings_; }
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Test hook: tests move time forward; the program uses the steady clock.
    void set_clock_for_tests(Clock clock) { clock_ = std::move(clock); }
    std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

    // Test hook: a smaller bound for the speech cache (in bytes), set before
    // the first request.
    void set_cache_limit_for_tests(std::uint64_t bytes) { cache_limit_ = bytes; }
    std::uint64_t cache_limit() const { return cache_limit_; }
    // Held while the cache folder is brought back under its bound.
    std::mutex cache_trim_mu;

    // Whether a worker process is running, and its process id (0 without).
    int worker_pid();

    // ---- internal state of the AI voice (service.cpp, catalog.cpp) -------
    std::mutex slot_mu;
    std::unique_ptr<process::VoiceWorker> worker;
    std::shared_mutex priority_mu;
    std::vector<std::string> priority_voices;
    std::atomic<bool> keep_warm{false};
    std::atomic<bool> reaper_started{false};
    std::mutex catalog_revision_mu;
    std::optional<std::string> catalog_revision;
    std::shared_mutex catalog_mu;
    std::vector<LocalVoice> catalog;
    // The voice pack's download lease from the engine broker.
    installer::LeaseStore lease;
    // The installer thread: told to stop when the program stops, and how the
    // stop learns that it has ended (shared, so the thread can signal it
    // after letting go of the service).
    struct InstallerThread {
        std::mutex mu;
        std::condition_variable ended;
        bool running = false;
    };
    std::atomic<bool> install_stop{false};
    std::shared_ptr<InstallerThread> installer_thread = std::make_shared<InstallerThread>();

    ~TtsService();

private:
    std::filesystem::path engine_root_, cache_dir_, voices_dir_;
    std::shared_ptr<SpeechThread> speech_;
    mutable std::shared_mutex status_mu_;
    bool status_poisoned_ = false;
    TtsInstallStatus status_;
    process::DiagnosticsStore diagnostics_;
    WorkerTimings timings_;
    Clock clock_;
    std::uint64_t cache_limit_ = default_speech_cache_limit_bytes;
};

// Builds the service at start-up: creates the voices folder, takes the
// initial status (installed or not), loads the install diagnostics and shows
// a failed newest step when the engine is missing. Never fails; problems are
// logged.
std::shared_ptr<TtsService> refresh_engine(const std::filesystem::path& engine_root,
                                           const std::filesystem::path& cache_dir,
                                           const std::filesystem::path& voices_dir,
                                           std::shared_ptr<SpeechThread> speech = nullptr);

TtsInstallStatus engine_state(const TtsService& service);

// An alert's speech: "vieneu" (exactly) with the AI engine installed speaks
// through the AI voice, falling back to the machine's voices while no chunk
// arrived; anything else through the machine's voices ("windows" with its
// voice, other engines by language). Blocking.
Result<SpeechOutcome> synthesize_for_alert(TtsService& service, const std::string& engine, const std::string& text,
                                           const std::string& voice, const std::string& language, int rate, int pitch,
                                           std::vector<AudioStreamChunk>& chunks);
// Every answer of `synthesize_for_alert` and `synthesize` becomes the
// cache's most recently used file, and the cache goes back under its bound
// (never removing that file).
void keep_in_cache(TtsService& service, const std::filesystem::path& file);
// The same choice without streaming.
Result<SpeechOutcome> synthesize(TtsService& service, const std::string& engine, const std::string& text,
                                 const std::string& voice, const std::string& language, int rate, int pitch);
// The AI voice's streamed path: the cached WAV, or the worker's audio with
// each chunk post-filtered into `chunks` (`streamed` set by the first).
// Blocking; any failure stops the worker.
Result<std::filesystem::path> synthesize_stream(TtsService& service, const std::string& text, const std::string& voice,
                                                bool& streamed, std::vector<AudioStreamChunk>& chunks);

// The AI voices: empty while the engine is not installed; else the worker's
// voices mode, run again only when the voices folder changed. A running
// worker that knows an older voice set is stopped.
Result<std::vector<LocalVoice>> voice_catalog(TtsService& service);

// Alert settings were applied: whether any profile speaks with the AI voice
// and which voices they use. Warms or stops the worker on a thread of its own
// when that changed.
void prewarm(TtsService& service, bool keep_warm, std::vector<std::string> voice_ids);
// The prewarm route: nothing while an installation runs.
Status warm_unless_installing(TtsService& service);
// A running, warmed worker (nothing while the engine is not installed).
Status ensure_worker_warm(TtsService& service);

// The speech cache name of a text in a voice for a worker's backend label.
std::string cache_key(std::string_view text, std::string_view voice, std::string_view backend_label);
// The machine's voices, Vietnamese first.
Result<std::vector<LocalVoice>> machine_voices(TtsService& service);

// Records a failure that is not a recorded step, under the current stage.
void record_failure(TtsService& service, const Error& error);

// At the program's stop: a running install is told to stop and waited for
// (at most 10 s: its tools and transfers end within a fraction of a second);
// the worker is stopped unless a request holds it, in which case its process
// job ends it when the program exits. The status shows the released engine.
void shutdown(TtsService& service);

}  // namespace korvanel::tts::service

namespace korvanel::tts::process {
// The support report's bounded, redacted summary: schemaVersion, status,
// lastFailure, recentSteps, scope.
OrderedJson diagnostics_report(service::TtsService& service);
}  // namespace korvanel::tts::process
