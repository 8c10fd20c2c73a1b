// Support reports: the streamer's reports and the automatic connector reports
// kept in the outbox folder "support-reports" of the data root, their pause,
// their delivery state, and their delivery as crash-report envelopes to the
// service named by KORVANEL_SUPPORT_DSN (empty: every report stays local).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app_config.h"
#include "core/error.h"
#include "system/support_report_rules.h"

namespace korvanel::net {
class HttpClient;
}

namespace korvanel::system {

// The support component's shared state, built once by the runtime's build.
struct SupportState {
    std::filesystem::path root;
    std::filesystem::path data_root;
    std::filesystem::path log_root;
    std::string dsn;  // trimmed; empty: reports stay local
    std::shared_ptr<net::HttpClient> client;

    // Held for a whole delivery pass, so passes never overlap.
    std::timed_mutex delivery_lock;
    // Held by one manual submission from validation until its files are written.
    std::mutex submission_lock;

    // The delivery worker's wake-up: one given while the worker is busy ends
    // its next wait at once.
    std::mutex wake_mutex;
    std::condition_variable wake_cv;
    bool wake_pending = false;
    bool stopping = false;

    // No delivery before this instant; only ever moves later; not persisted.
    std::mutex backoff_mutex;
    std::optional<std::chrono::steady_clock::time_point> backoff_deadline;

    // Unix seconds (the pause and the automatic reports' clock); replaceable
    // by tests.
    std::function<std::int64_t()> unix_now;
};

inline constexpr std::string_view kSupportFolder = "support-reports";

struct SupportReportInput {
    std::string category;
    std::string message;
    std::optional<std::string> email;
    std::optional<std::string> page;
    std::optional<std::string> error;
    bool include_diagnostics = false;
};

struct SupportReportDelivery {
    std::string report_id;
    bool sent = false;
    bool saved_locally = false;
    std::string provider;        // "sentry" or "local"
    std::string delivery_state;  // sent, rejected, missing, local_only, pending
    std::uint64_t retry_after_seconds = 0;
};
nlohmann::json to_json(const SupportReportDelivery& delivery);

struct ManualSubmission {
    std::string report_id;
    std::int64_t accepted_at = 0;
};

// The error code of a manual report refused by the pause; the seconds left
// are the error's detail "seconds".
inline constexpr std::string_view kSupportCooldown = "support_cooldown";
std::uint64_t cooldown_seconds_of(const Error& error);

// ---- The store -------------------------------------------------------------

// Validates, stores the report as "<id>.pending.json", starts the pause,
// wakes the delivery worker and runs one delivery pass bounded by 2 seconds.
// `runtime_summary` is used only with include_diagnostics. Blocking.
Result<SupportReportDelivery> create_support_report(SupportState& state, const SupportReportInput& input,
                                                    const nlohmann::json* runtime_summary);
SupportReportDelivery support_report_states(SupportState& state, std::string_view report_id);
std::optional<SupportReportDelivery> last_manual_report(SupportState& state);
std::uint64_t manual_report_cooldown_seconds(SupportState& state);
std::optional<ManualSubmission> read_manual_support_state(SupportState& state);
Status write_manual_support_state(SupportState& state, std::string_view report_id);

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string new_report_id();
// RFC 3339 UTC with "Z" and the clock's fraction of the second.
std::string support_timestamp_now();

}  // namespace korvanel::system

namespace korvanel::system::support_transport {

struct EnvelopeEndpoint {
    std::string url;  // https://host[:port]/api/<project>/envelope/?sentry_key=...
};

// Builds the state: the DSN validated when not empty (a failure stops the
// start-up), the roots, the delivery client.
Result<std::shared_ptr<SupportState>> build_client(const AppConfig& config);
Result<EnvelopeEndpoint> validate_dsn(std::string_view dsn);

// The wait a response asks for (x-sentry-rate-limits, or retry-after of a
// 429), in whole seconds up to seven days; none when it asks for none.
std::optional<std::uint64_t> read_rate_limits(long status, const std::vector<std::pair<std::string, std::string>>& headers,
                                              std::int64_t now_unix);
struct RateLimitEntry {
    bool applies = false;
    std::uint64_t seconds = 0;
};
RateLimitEntry parse_rate_limit_header(std::string_view entry);
void extend_backoff(SupportState& state, std::uint64_t seconds);

void wake_delivery(SupportState& state);
// The worker's loop: a pass of 3 at start, every 300 seconds and on each
// wake-up, until stop_delivery_worker. Blocking: run it on its own thread.
void run_delivery_worker(SupportState& state);
void stop_delivery_worker(SupportState& state);

// The crash-report event of one stored report and the diagnostics that
// travel whole beside it.
nlohmann::json build_report_event(std::string_view report_id, const nlohmann::json& report);
std::optional<nlohmann::json> report_attachment(const nlohmann::json& report);

}  // namespace korvanel::system::support_transport

namespace korvanel::system {

// One delivery pass over the outbox: at most `limit` reports offered to the
// service. With a deadline the pass waits for the lock and for each answer
// only until then, and an unfinished report stays pending. Blocking.
Result<std::size_t> deliver_support_reports(SupportState& state, std::size_t limit,
                                            std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace korvanel::system

namespace korvanel::system::log_diagnostics {

// The diagnostics document of a report: version and platform, the log's
// recent warnings with their connector failures, the runtime summary, bounded.
Result<nlohmann::json> collect(SupportState& state, const nlohmann::json* runtime_summary);

}  // namespace korvanel::system::log_diagnostics

namespace korvanel::system {

// The machine's architecture as uname names it ("x86_64").
std::string machine_arch();
std::optional<std::filesystem::path> find_newest_log_file(const std::filesystem::path& log_root);
bool is_warning_line(std::string_view line);

}  // namespace korvanel::system
