// The picture of the running program that a support report with diagnostics
// carries: a compact summary of features, timer, connectors, frames and event
// flow, then bounded and redacted histories, settings, the alert queue and
// the connector facts, and a privacy statement.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "redaction/redaction.h"

namespace korvanel::system {

// The compact summary of the session: counts, names, states and times of
// the connectors' frames and the recorded events, not their content.
nlohmann::json diagnostic_summary(const nlohmann::json& store_capture, const nlohmann::json& source_rows,
                                  const nlohmann::json* state_snapshot);
// A string member redacted and cut to 96 characters, else "unknown".
std::string summary_text(const nlohmann::json* value);
nlohmann::json summarize_connection(const nlohmann::json& connection);
nlohmann::json notification_profile_summary(const nlohmann::json& store_capture, std::string_view platform);

}  // namespace korvanel::system

namespace korvanel::system::manual_diagnostics {

// The whole capture from the five inputs the support routes gather; removes
// `streamTrace` from the provider status's `youtubeApi`. Never fails.
nlohmann::json capture(const nlohmann::json& store_capture, const nlohmann::json& source_rows,
                       const nlohmann::json* state_snapshot, const nlohmann::json& alert_queue,
                       nlohmann::json& provider_status);
// The donation-music requests found in the messages of the capture's three
// histories (first 100 items each), one record per distinct request with
// its sightings counted, written within 15,360 bytes. Never fails.
nlohmann::json retained_music_requests(const nlohmann::json& store_capture, const nlohmann::json& source_rows,
                                       const redaction::SensitiveValues& values);
nlohmann::json bounded_history(const nlohmann::json& items, std::size_t budget, const redaction::SensitiveValues& values);

}  // namespace korvanel::system::manual_diagnostics
