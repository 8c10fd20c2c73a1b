// The two operations run on a decoded clip: learning a clip that the rights
// decision refused, so the same recording is recognised later under another
// video, and scanning a clip before it plays. Both run on the blocking pool,
// bounded by the work budget and ended early by the job's cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "donation_music/local_fingerprint/store.h"

namespace korvanel::donation_music::local_fingerprint {

inline constexpr std::string_view kMemoryOnly = "music_local_fingerprint_memory_only";
inline constexpr std::string_view kProvenanceInvalid = "music_local_fingerprint_provenance_invalid";
inline constexpr std::string_view kClockInvalid = "music_local_fingerprint_clock_invalid";
inline constexpr std::string_view kStateFailed = "music_local_fingerprint_state_failed";
inline constexpr std::string_view kStoreUnavailable = "music_local_fingerprint_store_unavailable";

struct LocalLearnResult {
    bool learned = false;  // false: no window of the clip could be fingerprinted
    std::uint64_t windows_added = 0;
    std::uint64_t recordings = 0;
    std::uint64_t evicted = 0;
};

struct LocalScanReport {
    std::string status = "not_observed";  // "empty", "not_observed" or "positive"
    std::optional<LocalFingerprintMatch> match;
    std::uint64_t examined_windows = 0;
    std::uint64_t low_information_windows = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t generation = 0;
};

using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

Result<LocalLearnResult> learn_reference(LocalFingerprintStore& store, const std::string& wav_path,
                                         const BlockedReference& provenance, CancelFlag cancel);
Result<LocalScanReport> fingerprint_and_match(LocalFingerprintStore& store, const std::string& wav_path,
                                              CancelFlag cancel);

nlohmann::json scan_report_json(const LocalScanReport& report);

}  // namespace korvanel::donation_music::local_fingerprint
