// Reads of a session's history: the history export, the recent donations of
// the recent-events overlay, and the bounded picture of the session that
// support diagnostics carry (long texts cut, large JSON columns replaced by a
// placeholder, so that one report stays small).
// Each call holds the store lock from its first statement to its last, without
// a transaction (every write takes the same lock, so nothing falls between).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "engine_records/history_bundle.h"
#include "store/connection.h"

namespace korvanel::store {
class Store;

// The session's timer as it stands, and every unarchived donation and manual
// timer action, oldest first. A stored rule snapshot that is not JSON fails.
Result<runtime::HistoryBundle> export_history_rows(Store& store, std::string_view session_id);

// The last 100 unarchived donations of the session, newest first: the same
// rows as the dashboard snapshot's recentEvents.
Result<nlohmann::json> recent_events(Store& store, std::string_view session_id);

}  // namespace korvanel::store

namespace korvanel::store::audit_history {

// Rows as JSON objects like store::query_json_rows, except that a text in a
// column named payload, normalized or ruleSnapshot is parsed as JSON (null
// when it does not parse).
Result<nlohmann::json> query_json_rows(Db& db, std::string_view sql, std::string_view session_id);

// The last 100 raw events and the last 100 donations of the session, newest
// first, with long texts cut and JSON columns over 32768 bytes replaced by
// {"diagnosticOmitted":1,"originalBytes":n}.
struct CappedRows {
    nlohmann::json raw_events;
    nlohmann::json donations;
};
Result<CappedRows> capped_rows(Store& store, std::string_view session_id);

struct DiagnosticsInput {
    std::string session_id;
    nlohmann::json alert_settings;  // as the alert settings' owner writes them
    nlohmann::json raw_events;      // from capped_rows
    nlohmann::json donations;       // from capped_rows
};
// The session's capture (keys in byte order: alerts, connections, fx, ledger,
// membershipValuations, rawEvents, recentEvents, reductionRule, rule, session,
// spinwheel, timer, totals, youtubeWebGift) and, beside it, the last 100 raw
// connector frames without the Gank socket's keep-alives.
struct DiagnosticsCapture {
    nlohmann::json capture;
    nlohmann::json raw_logs;
};
Result<DiagnosticsCapture> diagnostics_capture(Store& store, const DiagnosticsInput& input);

}  // namespace korvanel::store::audit_history
