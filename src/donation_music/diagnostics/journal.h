// The music job journal: the last stage entries of all jobs, the last
// requests and one audit record per recent job, the records kept across
// restarts in "music-recognition/music-audit.json" under the data root.
// record_job_event may be called from any thread and never fails.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "donation_music/resolver_records.h"

namespace korvanel::donation_music::diagnostics {

inline constexpr std::size_t kEventLimit = 128;
inline constexpr std::size_t kRequestLimit = 8;
inline constexpr std::size_t kAuditLimit = 64;
inline constexpr std::size_t kAuditFileLimit = 131072;
inline constexpr std::size_t kEntryLimit = 4096;

struct Audit {
    std::string job_id;
    std::string received_at;
    std::optional<std::string> occurred_at;
    std::optional<std::string> video_id;
    std::optional<std::uint32_t> start_seconds;
    std::optional<bool> guard_enabled;
    bool preview = false;
    std::optional<std::uint64_t> clip_start_ms;
    std::optional<std::uint64_t> clip_end_ms;
    std::optional<std::string> decision;
    std::optional<bool> rights_notice;
    std::optional<bool> derivative_credit;
    std::optional<bool> recording_metadata;
    std::optional<bool> youtube_music_credits;
    std::optional<std::uint64_t> recognition_ms;
    std::optional<std::uint64_t> catalog_matches;
    std::optional<std::uint64_t> covered_chunks;
    std::optional<std::uint64_t> local_hits;
    std::optional<std::uint64_t> service_requests;
    std::optional<std::uint64_t> provider_calls;
    std::optional<std::string> scan_code;
    std::optional<std::string> playback_sent_at;
    std::optional<std::string> playback_acknowledged_at;
    std::optional<bool> browser_muted;
    std::optional<std::uint8_t> browser_volume;
    std::optional<std::string> status_code;
    std::optional<std::string> completed_at;
    std::optional<Report> resolver;
    std::optional<bool> resolver_cache_hit;
    friend bool operator==(const Audit&, const Audit&) = default;
};

// All 29 keys in their order, absent values as null.
nlohmann::ordered_json to_ordered_json(const Audit& audit);
// Strict: unknown keys, wrong types and a missing jobId, receivedAt or
// preview are refused.
Result<Audit> read_audit(const nlohmann::json& value);
bool audit_is_valid(const Audit& audit);
bool report_is_valid(const Report& report);
std::optional<std::string> audit_video_id(const nlohmann::json& value);
std::optional<std::string> audit_code(const nlohmann::json& value);

// Runs a job on the blocking pool; empty: on the calling thread.
using BlockingPost = std::function<void(std::function<void()>)>;

class MusicJobJournal {
public:
    // Memory only: no file.
    MusicJobJournal();
    explicit MusicJobJournal(std::filesystem::path audit_file, BlockingPost post = {});

    void record_job_event(std::string_view job_id, std::string_view stage, nlohmann::json detail);

    nlohmann::ordered_json recent_jobs() const;
    nlohmann::ordered_json recent_events() const;
    nlohmann::ordered_json recent_requests() const;

    const std::optional<std::filesystem::path>& file() const { return file_; }
    // The records read from the audit file, newest first (at start-up).
    void restore_audits(std::deque<Audit> audits);

private:
    struct State;
    struct WriterFlags {
        bool writing = false;
        bool pending = false;
    };

    void start_writer();
    static void write_audit_file(const std::filesystem::path& file, const std::shared_ptr<std::mutex>& state_mutex,
                                 const std::shared_ptr<State>& state, const std::shared_ptr<std::mutex>& writer_mutex,
                                 const std::shared_ptr<WriterFlags>& flags);

    std::optional<std::filesystem::path> file_;
    std::shared_ptr<std::mutex> state_mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<State> state_;
    std::shared_ptr<std::mutex> writer_mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<WriterFlags> flags_ = std::make_shared<WriterFlags>();
    BlockingPost post_;
};

// The audit file's path under a data root.
std::filesystem::path audit_file_path(const std::filesystem::path& data_root);
// Blocking (one file read). A missing, oversized, malformed or invalid file
// is ignored: the journal starts without audit records.
std::shared_ptr<MusicJobJournal> load_journal(const std::filesystem::path& data_root, BlockingPost post = {});
std::shared_ptr<MusicJobJournal> new_memory_journal();
void record_job_event(MusicJobJournal& journal, std::string_view job_id, std::string_view stage,
                      nlohmann::json detail);
// The first record, newest first, whose job id is `job_id` byte for byte.
Audit* find_audit(std::deque<Audit>& audits, std::string_view job_id);

}  // namespace korvanel::donation_music::diagnostics
