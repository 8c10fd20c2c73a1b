// What one resolution reports: the outcome of each downloader attempt, its
// failure code and retry rule, and the two report records the job journal
// keeps (written in key order; read strictly, also in positional form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel::donation_music {

enum class ResolverOutcomeCode {
    success,
    format_unavailable,
    rate_limited,
    login_required,
    video_unavailable,
    region_blocked,
    access_denied,
    timeout,
    network,
    tls,
    challenge,
    player_response,
    upstream,
    invalid_metadata,
    metadata_too_large,
    process_failed,
    cancelled,
};
std::string_view to_text(ResolverOutcomeCode code);
std::optional<ResolverOutcomeCode> outcome_from_text(std::string_view text);
// The failure code an attempt with this outcome returns; none for success
// and for "invalid_metadata", whose check names its own code.
std::optional<std::string_view> failure_code(ResolverOutcomeCode code);
// Whether the attempt loop tries once more after this outcome.
bool is_retried(ResolverOutcomeCode code);

struct AttemptReport {
    std::uint8_t number = 1;
    std::uint64_t elapsed_ms = 0;
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint16_t> http_status;
    ResolverOutcomeCode reason = ResolverOutcomeCode::upstream;
    std::optional<std::string> code;
    bool stderr_truncated = false;
    std::uint64_t metadata_bytes = 0;
    friend bool operator==(const AttemptReport&, const AttemptReport&) = default;
};

struct Report {
    std::string engine_revision;
    std::vector<AttemptReport> attempts;
    std::uint64_t elapsed_ms = 0;
    std::optional<std::string> code;
    friend bool operator==(const Report&, const Report&) = default;
};

nlohmann::ordered_json to_ordered_json(const AttemptReport& report);
nlohmann::ordered_json to_ordered_json(const Report& report);
Result<AttemptReport> read_attempt_report(const nlohmann::json& value);
Result<Report> read_report(const nlohmann::json& value);

}  // namespace korvanel::donation_music
