// Resolving a requested video through the engine's downloader: one run of
// the downloader (a contained process with a fixed argument list and a
// cleared environment), the attempt loop that retries a run once when a
// second may cure it, all within 35 seconds, and their journal records.
// Blocking: callers run these on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "donation_music/resolver_records.h"
#include "donation_music/risk/risk.h"

namespace korvanel::donation_music::engine {
class MusicEngine;
}
namespace korvanel::donation_music::diagnostics {
class MusicJobJournal;
}

namespace korvanel::donation_music {

struct ResolvedAudio {
    std::string video_id;
    std::string title;
    std::string audio_url;
    risk::RightsEvidence rights_evidence;
    std::string content_type = "audio/mp4";
    std::uint64_t duration_ms = 0;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using SteadyTime = std::chrono::steady_clock::time_point;

}  // namespace korvanel::donation_music

namespace korvanel::donation_music::audio {
// The printed stream URL as the audio fetch accepts it: https on the video
// site's media servers, no user, port 443 only, no fragment, at most 16,384
// bytes; "music_audio_unavailable" otherwise.
Result<std::string> check_audio_host(std::string_view url);
}  // namespace korvanel::donation_music::audio

namespace korvanel::donation_music::resolver::process {

inline constexpr std::size_t kStdoutKept = 4194305;
inline constexpr std::size_t kStderrPart = 8192;

struct ErrorText {
    std::string code;
    ResolverOutcomeCode outcome = ResolverOutcomeCode::upstream;
    std::optional<std::uint16_t> http_status;
    bool truncated = false;
};
// The classification of a failed run's error text: its first and last
// 8 KiB and the count of all its bytes.
ErrorText classify_error_text(std::string_view head, std::string_view tail, std::uint64_t total_bytes);

struct Failure {
    std::string code;
    ResolverOutcomeCode outcome = ResolverOutcomeCode::upstream;
};
// The checks of a successful run's printed object; the audio or the failure.
std::variant<ResolvedAudio, Failure> check_printed_metadata(std::string_view output, std::string_view video_id);

// The argument list, with the script runtime's full path.
std::vector<std::string> downloader_arguments(const engine::MusicEngine& engine, std::string_view video_id);

struct RunResult {
    std::optional<ResolvedAudio> audio;
    Failure failure;  // when no audio
    AttemptReport report;
};
RunResult run_downloader(const engine::MusicEngine& engine, std::string_view video_id, const CancelFlag& cancel,
                         std::uint8_t attempt_number, SteadyTime deadline);

}  // namespace korvanel::donation_music::resolver::process

namespace korvanel::donation_music::resolver {

// Where the resolver's records go: the job journal under the job's id and,
// when given, a copy into the audio journal under its id.
struct JournalTarget {
    std::shared_ptr<diagnostics::MusicJobJournal> job_journal;
    std::string job_id;
    std::shared_ptr<diagnostics::MusicJobJournal> audio_journal;
    std::string audio_id;
};
void record_resolver_stage(const JournalTarget& target, std::string_view stage, const nlohmann::json& detail);

struct AttemptsOutcome {
    Report report;
    std::optional<ResolvedAudio> audio;
    std::optional<std::string> code;
};

// One downloader run; the resolver's own in the program, a stand-in in tests
// of the loop's timing.
using Downloader = std::function<process::RunResult(std::uint8_t attempt_number, SteadyTime deadline)>;

namespace recovery {
AttemptsOutcome run_resolver_attempts(const CancelFlag& cancel, std::chrono::milliseconds total,
                                      const Downloader& downloader, const JournalTarget& target);
}  // namespace recovery

// The watch page's music credits: true present, false absent, none when
// that cannot be told. Blocking. Empty: the video site's own watch page.
using CreditsFetch = std::function<std::optional<bool>(std::string_view video_id, const CancelFlag& cancel)>;

Result<ResolvedAudio> resolve_video(const engine::MusicEngine& engine, std::string_view video_id,
                                    const CancelFlag& cancel, const JournalTarget& target,
                                    const CreditsFetch& fetch_credits = {});

}  // namespace korvanel::donation_music::resolver
