// The dashboard's view of the active session, read in one pass under one
// hold of the store lock: timer, rules, totals, the latest donations, raw
// events and manual timer changes, connector states, membership prices and
// drafts, and the exchange rates. Every object has its keys in byte order.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "engine_records/timer_state.h"
#include "store/feature_settings.h"
#include "store/connection.h"

namespace korvanel::store {

class Store;

// The feature documents the caller read just before (each as its owner
// writes it).
struct DashboardInput {
    std::string session_id;
    // Copied into the document as given; null when the caller passes none.
    nlohmann::json goals{};
    nlohmann::json leaderboard{};
    nlohmann::json recent_events_settings{};
    nlohmann::json alert_settings{};
    nlohmann::json alert_media{};
};

// Fails with "database lock poisoned", a database error (a missing session,
// timer or rule row among them), a stored total that is not a decimal, or a
// stored rule that does not read. Never a partial document.
Result<nlohmann::json> dashboard_snapshot(Store& store, const DashboardInput& input);

// Every result row as an object keyed by column name (INTEGER as integer,
// finite REAL as number, TEXT as string, NULL and BLOB as null). The
// statement has exactly one "?", bound to the session id.
Result<nlohmann::json> query_json_rows(Db& db, std::string_view sql, std::string_view session_id);

// The session's timer viewed now.
Result<runtime::TimerState> timer_state_now(Store& store, std::string_view session_id);
// The session's timer appearance: the stored document, or the default.
Result<features::TimerAppearance> load_timer_appearance_locked(Store& store, std::string_view session_id);

}  // namespace korvanel::store
