// One music request from its queued donation alert to the end of its clip:
// resolved, cleared for rights, cut and scanned, announced with a thank-you
// on the chosen music page and played there, the settings and the rights
// checked again while it plays. Run by the alert dispatcher, one at a time.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "donation_music/risk/risk.h"
#include "donation_music/settings.h"
#include "runtime/alerts/alert_runtime.h"

namespace korvanel::runtime::music {

enum class MusicRiskClassification {
    reviewed_permission,
    guard_disabled,
    restricted,
    unverified,
    no_risk_signal,
    declared_reuse,
    risk_detected,
    credited_music,
    metadata_unavailable,
    local_filtered,
    local_fingerprint_hit,
    local_scan_unavailable,
};
std::string_view rights_name(MusicRiskClassification value);
std::string_view rights_status_code(MusicRiskClassification value);
std::string_view rights_spoken_suffix(MusicRiskClassification value);
bool rights_playable(MusicRiskClassification value);

// The rights decision from the reviewed clips and the video's evidence.
MusicRiskClassification classify_rights(const donation_music::parsing::MusicRequestTarget& request,
                                        const donation_music::ClipWindow& window,
                                        const std::vector<donation_music::ReviewedClip>& reviewed,
                                        const std::optional<donation_music::risk::RightsEvidence>& evidence,
                                        time::PreciseTime now);

// The final status code, if any; `notified` is set once the thank-you was
// queued to the page.
boost::asio::awaitable<std::optional<std::string>> run_music_job(std::shared_ptr<AppRuntime> rt,
                                                                 const alerts::AlertJob& job,
                                                                 const alerts::MusicPlan& plan, std::string owner,
                                                                 bool& notified);

}  // namespace korvanel::runtime::music
