// Automatic connector failure reports: every connector status update passes
// through here; lasting or serious failures become support reports in the
// outbox, within hourly limits that survive restarts
// (connector-report-rate.json). Only when a support DSN is set.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/connector_report_policy.h"
#include "system/support.h"

namespace korvanel::system::connector_reports {

struct Claim {
    std::string key;
    std::int64_t at = 0;
};

struct QueuedReport {
    connector_report_policy::DueReport report;
    std::vector<Claim> claims;  // with the new claim
};

struct ConnectorReportState {
    bool enabled = false;
    std::optional<std::set<std::string, std::less<>>> active_sources;
    std::map<std::string, connector_report_policy::SourceFailureState, std::less<>> failures;
    std::vector<Claim> claims;
};

inline constexpr std::size_t kQueueCapacity = 16;

// The component: the state behind its mutex and the queue to the report task.
class ConnectorReports {
public:
    explicit ConnectorReports(std::shared_ptr<SupportState> support);

    std::mutex mutex;
    ConnectorReportState state;  // guarded by mutex

    // The queue (its own lock, so the report task never waits on the state).
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<QueuedReport> queue;
    bool closed = false;

    std::shared_ptr<SupportState> support;
};

// Reads connector-report-rate.json (at most its first 12 claims).
std::shared_ptr<ConnectorReports> load_rate_state(std::shared_ptr<SupportState> support);

// One status update; then the policy step. `now` in Unix seconds.
void classify_failure(ConnectorReports& reports, std::string_view source, std::string_view status,
                      const std::optional<std::string>& transport, const std::optional<std::string>& error_code,
                      std::uint32_t retry_attempt, std::optional<std::uint16_t> http_status, std::int64_t now);
void set_active_sources(ConnectorReports& reports, const std::vector<std::string>& active,
                        const std::vector<std::string>& restarted);

// Writes one report into the outbox (at most 128 automatic files).
Status write_outbox_report(SupportState& support, const nlohmann::json& report);
// Handles the queued entries and the policy tick until close(); blocking.
void run_report_task(ConnectorReports& reports);
// Test hook: one round of the task without waiting, every queued entry,
// then a tick.
void drain_once_for_tests(ConnectorReports& reports, std::int64_t now);
void close(ConnectorReports& reports);

}  // namespace korvanel::system::connector_reports

namespace korvanel::system::connector_report_policy {

// The policy step over every tracked source; the state's mutex is held.
void queue_due_reports(connector_reports::ConnectorReports& reports, std::int64_t now);

}  // namespace korvanel::system::connector_report_policy
