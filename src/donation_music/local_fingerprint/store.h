// The streamer's local list of recordings that must not play again: each a
// refused clip kept as the digest of its PCM data and the fingerprints of its
// analysis windows, persisted in one JSON file under the data root and held in
// memory with an inverted index of every landmark.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "donation_music/acoustic/fingerprint.h"
#include "donation_music/acoustic/matching.h"
#include "donation_music/local_fingerprint/work_budget.h"

namespace korvanel::donation_music::local_fingerprint {

inline constexpr std::string_view kAlgorithmRevision = "korvanel-local-deny-peak-pairs-v1";
inline constexpr std::string_view kStoreRelativePath = "music-local-fingerprint/denied-recordings-v1.json";
inline constexpr std::uint64_t kMaxStoreFileBytes = 16'777'216;
inline constexpr std::size_t kMaxRecordings = 256;
inline constexpr std::size_t kMaxStoredWindows = 256;
inline constexpr std::size_t kMaxStoredLandmarks = 500'000;
// A learnt clip is read in windows this long, a window starting every step.
inline constexpr std::uint32_t kWindowSeconds = 30;
inline constexpr std::uint32_t kWindowStepSeconds = 15;

inline constexpr std::string_view kStoreInvalid = "music_local_fingerprint_store_invalid";
inline constexpr std::string_view kStoreLimit = "music_local_fingerprint_store_limit";
inline constexpr std::string_view kPersistFailed = "music_local_fingerprint_persist_failed";
inline constexpr std::string_view kReferenceInvalid = "music_acoustic_reference_invalid";
inline constexpr std::string_view kIndexLimit = "music_acoustic_index_limit";

// How the file was found at start-up, or that its last write failed.
inline constexpr std::string_view kLoadMissing = "missing";
inline constexpr std::string_view kLoadLoaded = "loaded";
inline constexpr std::string_view kLoadCorrupt = "corrupt";
inline constexpr std::string_view kLoadRevisionMismatch = "revision_mismatch";
inline constexpr std::string_view kLoadWriteFailed = "write_failed";

// The refused clip a recording was learnt from.
struct BlockedReference {
    std::string reason;  // "music_credits" or "description_credits"
    std::string video_id;
    std::uint32_t clip_start_seconds = 0;
    std::uint32_t clip_end_seconds = 0;
};

struct ReferenceWindow {
    std::string digest;
    std::uint64_t offset_ms = 0;
    acoustic::AcousticFingerprint fingerprint;
};

struct Recording {
    BlockedReference provenance;
    std::string pcm_digest;
    std::uint64_t duration_ms = 0;
    std::uint64_t observed_at = 0;  // Unix seconds
    std::vector<ReferenceWindow> windows;
};

inline constexpr std::string_view kPcmPositive = "local_pcm_positive";
inline constexpr std::string_view kAcousticPositive = "local_acoustic_positive";

struct LocalFingerprintMatch {
    std::string source_video_id;
    std::string reason;
    std::string match_kind;
    std::uint32_t overlap_ms = 0;
};

using DigestMap = std::unordered_map<std::string, LocalFingerprintMatch>;

// The last learn that pushed older recordings out of a full store, for the
// dashboard: the streamer should know which denied recordings may now play.
struct LocalEviction {
    std::string learnt_video_id;
    std::vector<std::string> evicted_video_ids;  // oldest first
    std::uint64_t at = 0;                        // Unix seconds
};

struct LocalFingerprintState {
    std::deque<Recording> recordings;  // oldest first
    std::shared_ptr<const acoustic::FingerprintIndex> index;
    DigestMap window_digests;
    DigestMap pcm_digests;
    std::uint64_t evicted_recordings = 0;
    std::uint64_t generation = 0;
    std::string load_status;
    std::optional<LocalEviction> last_eviction;  // since the program started
};

struct LocalFingerprintStore {
    std::optional<std::filesystem::path> path;  // none: memory only
    // Held for a whole learn; taken before `state_mutex`, never after.
    std::mutex learn_lock;
    std::mutex state_mutex;
    LocalFingerprintState state;
};

struct LocalFingerprintStatus {
    std::string revision;
    std::string load_status;
    std::uint64_t recordings = 0;
    std::uint64_t reference_windows = 0;
    std::uint64_t landmarks = 0;
    std::uint64_t evicted_recordings = 0;
    std::uint64_t generation = 0;
    std::optional<LocalEviction> last_eviction;
};

// Never fails: what was found is in `loadStatus`, and a file that cannot be
// used leaves the store empty.
std::shared_ptr<LocalFingerprintStore> load_denied_recordings(const std::filesystem::path& data_root);
// Test hook: an empty store that is never written to disk.
std::shared_ptr<LocalFingerprintStore> new_memory_only_store_for_tests();

Result<LocalFingerprintState> build_index(const std::deque<Recording>& recordings, std::string_view load_status,
                                          std::uint64_t evicted_recordings);
bool within_store_limits(const std::deque<Recording>& recordings);
bool validate_recordings(const std::deque<Recording>& recordings);

// The file's text and its reader; the reader refuses unknown keys and every
// limit, and answers the schema and revision apart so a newer file is told
// from a damaged one.
std::string write_disk(const std::deque<Recording>& recordings);
struct ParsedDisk {
    std::uint64_t schema = 0;
    std::string algorithm_revision;
    std::deque<Recording> recordings;
};
Result<ParsedDisk> parse_disk(std::string_view text);

Status persist_denied_recordings(const std::filesystem::path& path, const std::deque<Recording>& recordings,
                                 const WorkBudget& budget);
void record_persist_failure(LocalFingerprintStore& store, std::string_view code);
LocalFingerprintStatus store_snapshot(LocalFingerprintStore& store);

nlohmann::json status_json(const LocalFingerprintStatus& status);
// The status with the store's limits beside it, as the dashboard shows what
// the deny list holds and how full it is.
nlohmann::json deny_list_json(const LocalFingerprintStatus& status);
nlohmann::json match_json(const LocalFingerprintMatch& match);

bool is_digest(std::string_view text);

}  // namespace korvanel::donation_music::local_fingerprint
