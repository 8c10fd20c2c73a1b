// The runtime members of a diagnostics document bounded one by one: the
// manual capture uses the larger budgets, a support event the automatic
// (smaller) ones. Every function reads only its inputs and never fails.
#pragma once

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "redaction/redaction.h"

namespace korvanel::system::manual_diagnostics {

nlohmann::json runtime_extras(const nlohmann::json& source, const redaction::SensitiveValues& values, bool automatic);
// The AI voice install and start-up report: status, the last failure with
// its newest output lines, the first eight steps.
nlohmann::json ai_vocal_summary(const nlohmann::json& report, const redaction::SensitiveValues& values, bool automatic);
bool is_extra_runtime_key(const nlohmann::json& result, std::string_view name);

// The throw trace: as many whole records per list as the list's budget
// holds, the rest counted; true when a list stopped early.
std::pair<nlohmann::json, bool> throw_flights_summary(const nlohmann::json& trace, const redaction::SensitiveValues& values,
                                                      bool automatic);
// One throw record reduced to its timing and contact facts.
nlohmann::json compact_flight(const nlohmann::json& flight);
// The output status projected onto the members a support reader needs.
nlohmann::json outputs_summary(const nlohmann::json& status, const redaction::SensitiveValues& values, bool automatic);

}  // namespace korvanel::system::manual_diagnostics
