// One music request from its queued donation alert to the end of its clip:
// resolved, cleared for rights, cut and scanned, announced with a thank-you
// on the chosen music page and played there, the settings and the rights
// checked again while it plays. Run by the alert dispatcher, one at a time.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "alert_runtime/alert_runtime.h"
#include "donation_music/risk/risk.h"
#include "donation_music/settings.h"

namespace korvanel::runtime::music {

// What the streamer hears and the status published for each rights
// decision (`donation_music::risk::classify_request` makes the decision).
using donation_music::risk::MusicRiskClassification;
std::string_view rights_status_code(MusicRiskClassification value);
std::string_view rights_spoken_suffix(MusicRiskClassification value);
bool rights_playable(MusicRiskClassification value);

// The final status code, if any; `notified` is set once the thank-you was
// queued to the page.
boost::asio::awaitable<std::optional<std::string>> run_music_job(std::shared_ptr<AppRuntime> rt,
                                                                 const alerts::AlertJob& job,
                                                                 const alerts::MusicPlan& plan, std::string owner,
                                                                 bool& notified);

}  // namespace korvanel::runtime::music
