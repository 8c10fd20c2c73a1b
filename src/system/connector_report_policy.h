// The rules of the automatic connector failure reports: how an error code is
// named in a report, which stage of the connection it points to, which
// failures are transient, when a report is due and what it holds. Pure
// functions of their inputs and the time in whole Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanel::system::connector_reports {

// One of the nine reportable source names, or none.
std::optional<std::string> report_source_name(std::string_view name);
// {code, stage, httpStatus} of a code; null when none or empty is given.
nlohmann::json classify_error_code(const std::optional<std::string>& code);

}  // namespace korvanel::system::connector_reports

namespace korvanel::system::connector_report_policy {

inline constexpr std::string_view kUnclassified = "unclassified_connector_error";

// "zypage_stream_http_503" -> {"zypage_stream_http", 503}.
std::optional<std::pair<std::string, std::uint16_t>> http_failure_code(std::string_view code);
std::string failure_stage(std::string_view code);
// The code a report may carry: the HTTP family, a known code, or
// "unclassified_connector_error".
std::string reported_code(std::string_view code);
bool is_known_transport(std::string_view transport);
bool is_transient_code(std::string_view code);

enum class FailureKind { none, plain, http };

struct SourceFailureState {
    bool failing = false;
    std::int64_t first_failure_at = 0;
    std::vector<std::int64_t> episode_starts;  // oldest first, at most 5
    std::string error_code;
    std::string transport = "unknown";
    std::uint32_t retry_attempt = 0;
    FailureKind kind = FailureKind::none;
    std::uint16_t http_status = 0;
    std::set<std::string, std::less<>> reported_keys;
    std::uint32_t consecutive_failures = 0;
    bool had_live_connection = false;
};

struct DueReport {
    std::string key;
    std::string source;
    std::string level;  // "error" or "warning"
    nlohmann::json report;  // written into the outbox
};

// The report that is due for one source now, or none.
std::optional<DueReport> report_decision(std::int64_t now, std::string_view source, const SourceFailureState& state);

}  // namespace korvanel::system::connector_report_policy
