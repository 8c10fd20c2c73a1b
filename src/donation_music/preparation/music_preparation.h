// Audio preparation of a music job between the job and the heavy work:
// waiting out an engine install, resolving the video (or reusing a recent
// resolution), registering its upstream audio under a token, cutting and
// scanning the clip against the local deny list, and learning a refused clip
// in the background. One preparation at a time and one clip decode or
// background capture at a time; every operation has its own cancel flag,
// which a reset of the music audio raises.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/mutex.h"
#include "core/error.h"
#include "donation_music/clip_audio/collect.h"
#include "donation_music/clip_registry/clip_registry.h"
#include "donation_music/local_fingerprint/learn_scan.h"
#include "donation_music/resolver/resolver.h"

namespace korvanel::async {
class Clock;
class IoRuntime;
}
namespace korvanel::donation_music::engine {
class MusicEngine;
}

namespace korvanel::donation_music::audio {

inline constexpr std::chrono::seconds kResolutionFresh{30};
inline constexpr std::chrono::seconds kEngineInstallWait{390};

class MusicPreparationState {
public:
    MusicPreparationState(async::IoRuntime& io, std::shared_ptr<engine::MusicEngine> engine,
                          std::shared_ptr<MusicAudioState> registry,
                          std::shared_ptr<local_fingerprint::LocalFingerprintStore> denied,
                          std::shared_ptr<diagnostics::MusicJobJournal> audio_journal,
                          std::filesystem::path executable, std::shared_ptr<async::Clock> clock = nullptr);

    async::IoRuntime& io;
    std::shared_ptr<engine::MusicEngine> engine;
    std::shared_ptr<MusicAudioState> registry;
    std::shared_ptr<local_fingerprint::LocalFingerprintStore> denied;
    std::shared_ptr<diagnostics::MusicJobJournal> audio_journal;
    std::filesystem::path executable;  // the decode worker is the program itself
    // What resolution ages and the engine-install wait are measured on; the
    // job compares its resolution's instant on the same clock. None given:
    // the system clock.
    std::shared_ptr<async::Clock> clock;
    async::AsyncMutex preparation_permit;

    // A fresh flag, kept weakly by the music audio state so that
    // `cancel_all_audio` raises it.
    CancelFlag new_cancel_flag();
    // Raises and clears the running background capture's flag.
    void stop_background_capture();
};

// A job's registered audio: revoked and removed from the registry when it
// goes.
class JobAudio {
public:
    JobAudio() = default;
    JobAudio(AudioReference reference, std::chrono::steady_clock::time_point resolved_at)
        : reference_(std::move(reference)), resolved_at_(resolved_at), held_(true) {}
    JobAudio(JobAudio&& other) noexcept;
    JobAudio& operator=(JobAudio&& other) noexcept;
    JobAudio(const JobAudio&) = delete;
    JobAudio& operator=(const JobAudio&) = delete;
    ~JobAudio();

    const AudioReference& reference() const { return reference_; }
    AudioReference& reference() { return reference_; }
    std::chrono::steady_clock::time_point resolved_at() const { return resolved_at_; }
    void set_resolved_at(std::chrono::steady_clock::time_point at) { resolved_at_ = at; }

private:
    void release();
    AudioReference reference_;
    std::chrono::steady_clock::time_point resolved_at_{};
    bool held_ = false;
};

// The decoded clip and what the local scan found in it.
struct PreparedClip {
    std::string token;
    std::shared_ptr<const clip_audio::DecodedClip> clip;
    local_fingerprint::LocalScanReport report;
};

// "music_cancelled", "music_engine_install_timeout", "music_audio_unavailable",
// "music_output_busy" or the resolver's code.
boost::asio::awaitable<Result<JobAudio>> prepare_clip(std::shared_ptr<MusicPreparationState> state,
                                                      std::string video_id,
                                                      std::optional<resolver::JournalTarget> target);
boost::asio::awaitable<Result<JobAudio>> prepare_job_audio(std::shared_ptr<MusicPreparationState> state,
                                                           std::string video_id, resolver::JournalTarget target);
// "music_metadata_changed" when the video now resolves to another id or length.
// The job's audio and clip are shared with the operation: a job that stops
// waiting leaves them to an operation still finishing its blocking part.
boost::asio::awaitable<Status> refresh_job_audio(std::shared_ptr<MusicPreparationState> state,
                                                 std::shared_ptr<JobAudio> audio);
boost::asio::awaitable<Result<PreparedClip>> prepare_scanned_clip(std::shared_ptr<MusicPreparationState> state,
                                                                  AudioReference reference, ClipWindow window);
boost::asio::awaitable<Status> rescan_clip(std::shared_ptr<MusicPreparationState> state,
                                           std::shared_ptr<PreparedClip> prepared);
// Makes `run_local_scan` the task that `start_deny_capture` starts: the
// background capture of a refused clip into the deny list.
void register_deny_capture_task(const std::shared_ptr<MusicPreparationState>& state);

}  // namespace korvanel::donation_music::audio
