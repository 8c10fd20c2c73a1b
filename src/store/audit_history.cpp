#include "store/audit_history.h"

#include <set>

#include "core/json.h"
#include "core/time.h"
#include "store/dashboard_snapshot.h"
#include "store/feature_settings.h"
#include "store/membership_valuations.h"
#include "store/store.h"
#include "store/timer_transactions.h"
#include "store/sqlite.h"

namespace korvanel::store {

namespace {

// Rows of one instant keep the order they were written in (rowid), so an
// export imported back and exported again comes out the same.
constexpr const char* kExportDonations =
    "SELECT d.id,d.raw_event_id,l.id,d.source,d.external_id,d.event_type,d.donor_name,d.message,d.quantity,"
    "d.membership_level,d.original_amount,d.original_currency,d.amount_vnd,d.valuation_method,d.status,"
    "d.review_reason,d.added_seconds,d.rule_snapshot,d.occurred_at,d.created_at FROM donations d LEFT JOIN "
    "timer_ledger l ON l.event_id=d.id WHERE d.session_id=? AND d.archived_at IS NULL "
    "ORDER BY d.created_at,d.rowid";

constexpr const char* kExportTimerEvents =
    "SELECT l.id,m.operation,m.requested_seconds,m.before_seconds,m.after_seconds,l.delta_seconds,l.reason,"
    "l.actor,l.created_at FROM timer_manual_events m JOIN timer_ledger l ON l.id=m.ledger_id WHERE "
    "m.session_id=? AND m.archived_at IS NULL ORDER BY l.created_at,l.rowid";

// The same statement as the dashboard snapshot's recentEvents.
constexpr std::string_view kRecentEvents =
    "SELECT d.id,d.source,d.event_type AS eventType,d.donor_name AS donorName,d.message,d.quantity,"
    "d.membership_level AS membershipLevel,d.original_amount AS originalAmount,d.original_currency AS "
    "originalCurrency,d.amount_vnd AS amountVnd,d.valuation_method AS valuationMethod,d.status,d.review_reason AS "
    "reviewReason,d.added_seconds AS addedSeconds,d.occurred_at AS occurredAt,d.created_at AS createdAt,CASE WHEN "
    "json_valid(r.payload) THEN CASE WHEN json_extract(r.payload,'$.origin')='manual_gift' THEN 'manual_gift' END "
    "END AS entryOrigin FROM donations d LEFT JOIN raw_events r ON r.id=d.raw_event_id WHERE d.session_id=? AND "
    "d.archived_at IS NULL ORDER BY d.created_at DESC,d.rowid DESC LIMIT 100";

// Support reports carry these; every long text and JSON column is capped in
// the statement itself so that no row can grow a report past its bound.
constexpr std::string_view kCappedRawEvents =
    "SELECT id,source,external_id AS externalId,event_type AS eventType,status,substr(error,1,4096) AS error,"
    "occurred_at AS occurredAt,received_at AS receivedAt,CASE WHEN length(CAST(payload AS BLOB))<=32768 THEN "
    "payload ELSE json_object('diagnosticOmitted',1,'originalBytes',length(CAST(payload AS BLOB))) END AS payload,"
    "CASE WHEN length(CAST(normalized AS BLOB))<=32768 THEN normalized ELSE json_object('diagnosticOmitted',1,"
    "'originalBytes',length(CAST(normalized AS BLOB))) END AS normalized FROM raw_events WHERE session_id=? AND "
    "archived_at IS NULL ORDER BY received_at DESC,rowid DESC LIMIT 100";
constexpr std::string_view kCappedDonations =
    "SELECT d.id,d.raw_event_id AS rawEventId,d.external_id AS externalId,d.source,d.event_type AS eventType,"
    "substr(d.donor_name,1,1024) AS donorName,length(d.donor_name)>1024 AS donorNameTruncated,"
    "substr(d.message,1,8192) AS message,length(d.message)>8192 AS messageTruncated,d.quantity,"
    "substr(d.membership_level,1,1024) AS membershipLevel,d.original_amount AS originalAmount,d.original_currency "
    "AS originalCurrency,d.amount_vnd AS amountVnd,d.valuation_method AS valuationMethod,d.fx_rate AS fxRate,"
    "d.fx_provider AS fxProvider,d.fx_rate_timestamp AS fxRateTimestamp,d.status,substr(d.review_reason,1,4096) AS "
    "reviewReason,d.added_seconds AS addedSeconds,CASE WHEN d.rule_snapshot IS NULL OR "
    "length(CAST(d.rule_snapshot AS BLOB))<=32768 THEN d.rule_snapshot ELSE json_object('diagnosticOmitted',1,"
    "'originalBytes',length(CAST(d.rule_snapshot AS BLOB))) END AS ruleSnapshot,d.occurred_at AS occurredAt,"
    "d.created_at AS createdAt,l.id AS ledgerId,l.delta_seconds AS appliedSeconds,l.reason AS ledgerReason FROM "
    "donations d LEFT JOIN timer_ledger l ON l.event_id=d.id WHERE d.session_id=? AND d.archived_at IS NULL ORDER "
    "BY d.created_at DESC,d.rowid DESC LIMIT 100";

constexpr std::string_view kCaptureSession = "SELECT dry_run AS dryRun FROM korvanel_sessions WHERE id=?";
constexpr std::string_view kCaptureConnections =
    "SELECT source,status,transport,last_event_at AS lastEventAt,last_heartbeat AS lastHeartbeat,"
    "substr(last_error,1,4096) AS lastError FROM connector_state WHERE session_id=? ORDER BY source LIMIT 20";
constexpr std::string_view kCaptureMembershipPrices =
    "SELECT platform,substr(level_name,1,1024) AS levelName,amount_vnd AS amountVnd,updated_at AS updatedAt FROM "
    "membership_valuations WHERE platform='youtube' AND ? IS NOT NULL ORDER BY level_name LIMIT 100";
constexpr std::string_view kCaptureFx =
    "SELECT base_currency AS baseCurrency,rate,provider,fetched_at AS fetchedAt FROM fx_rates WHERE ? IS NOT NULL "
    "ORDER BY fetched_at DESC LIMIT 100";
constexpr std::string_view kCaptureTotals =
    "SELECT source,total_vnd AS totalVnd FROM session_source_totals WHERE session_id=? ORDER BY source LIMIT 20";
constexpr std::string_view kCaptureLedger =
    "SELECT l.id,m.operation,m.requested_seconds AS requestedSeconds,m.before_seconds AS beforeSeconds,"
    "m.after_seconds AS afterSeconds,l.delta_seconds AS deltaSeconds,substr(l.reason,1,2048) AS reason,l.actor,"
    "l.created_at AS createdAt FROM timer_manual_events m JOIN timer_ledger l ON l.id=m.ledger_id WHERE "
    "m.session_id=? AND m.archived_at IS NULL ORDER BY l.created_at DESC LIMIT 100";
// The Gank socket's keep-alive frames ("ping"/"pong", never normalised, with
// neither event type nor external id) would crowd out every real frame.
constexpr std::string_view kCaptureRawLogs =
    "SELECT id,source,transport,event_type AS eventType,external_id AS externalId,CASE normalized WHEN 1 THEN "
    "'true' ELSE 'false' END AS normalized,received_at AS receivedAt,CASE WHEN length(CAST(payload AS BLOB))<=32768 "
    "THEN payload ELSE json_object('diagnosticOmitted',1,'originalBytes',length(CAST(payload AS BLOB))) END AS "
    "payload FROM connector_raw_logs WHERE session_id=? AND NOT (source='gank' AND transport='websocket' AND "
    "event_type IS NULL AND external_id IS NULL AND normalized=0 AND payload IN ('\"ping\"','\"pong\"')) ORDER BY "
    "received_at DESC,rowid DESC LIMIT 100";

// Stored payloads may nest as deep as the platform sent them.
constexpr std::size_t kStoredJsonDepth = 512;

Error column_conversion(int column, const Error& cause) {
    return Error("column_conversion", "error converting column " + std::to_string(column)).with_cause(cause);
}

}  // namespace

Result<runtime::HistoryBundle> export_history_rows(Store& store, std::string_view session_id) {
    return store.connection([&](Db& db) -> Result<runtime::HistoryBundle> {
        runtime::HistoryBundle bundle;
        KV_TRY(auto stored, timer_transactions::load_timer_state(db, session_id));
        const auto timer = runtime::timer_state_at(stored, time::now_utc_precise());
        {
            KV_TRY(auto st, db.prepare(kExportDonations));
            st.bind_text(1, session_id);
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                runtime::HistoryDonation d;
                d.id = st.column_text(0);
                d.raw_event_id = st.column_text(1);
                d.ledger_id = st.column_optional_text(2);
                d.source = st.column_text(3);
                d.external_id = st.column_text(4);
                d.event_type = st.column_text(5);
                d.donor_name = st.column_optional_text(6);
                d.message = st.column_optional_text(7);
                d.quantity = st.column_int64(8);
                d.membership_level = st.column_optional_text(9);
                d.original_amount = st.column_optional_text(10);
                d.original_currency = st.column_optional_text(11);
                d.amount_vnd = st.column_optional_text(12);
                d.valuation_method = st.column_optional_text(13);
                d.status = st.column_text(14);
                d.review_reason = st.column_optional_text(15);
                d.added_seconds = st.column_int64(16);
                if (auto snapshot = st.column_optional_text(17)) {
                    auto parsed = parse_json(*snapshot, 128);
                    if (!parsed.ok()) return column_conversion(17, parsed.error());
                    d.rule_snapshot = std::move(*parsed);
                }
                d.occurred_at = st.column_text(18);
                d.created_at = st.column_text(19);
                bundle.donations.push_back(std::move(d));
            }
        }
        {
            KV_TRY(auto st, db.prepare(kExportTimerEvents));
            st.bind_text(1, session_id);
            while (true) {
                KV_TRY(bool row, st.step());
                if (!row) break;
                runtime::HistoryTimerEvent e;
                e.id = st.column_text(0);
                e.operation = st.column_text(1);
                e.requested_seconds = st.column_optional_int64(2);
                e.before_seconds = st.column_optional_int64(3);
                e.after_seconds = st.column_optional_int64(4);
                e.delta_seconds = st.column_int64(5);
                e.reason = st.column_text(6);
                e.actor = st.column_text(7);
                e.created_at = st.column_text(8);
                bundle.timer_events.push_back(std::move(e));
            }
        }
        bundle.schema_version = 1;
        bundle.exported_at = time::format_rfc3339_millis(time::now_utc());
        bundle.timer.mode = timer.mode;
        bundle.timer.remaining_seconds = timer.computed_remaining_seconds;
        return bundle;
    });
}

Result<Json> recent_events(Store& store, std::string_view session_id) {
    return store.connection([&](Db& db) { return query_json_rows(db, kRecentEvents, session_id); });
}

}  // namespace korvanel::store

namespace korvanel::store::audit_history {

namespace {

bool is_json_column(std::string_view name) {
    return name == "payload" || name == "normalized" || name == "ruleSnapshot";
}

// The session's reduction rule as the dashboard shows it: one that follows
// the timer rule carries the timer rule's numbers.
Result<Json> reduction_rule_view(Db& db, std::string_view session_id, const runtime::TimerRuleConfig& rule) {
    KV_TRY(auto reduction, features::load_reduction_rule_or_default(db, session_id));
    if (reduction.same_as_timer_rule) {
        reduction.vnd_per_unit = rule.vnd_per_unit;
        reduction.seconds_per_unit = rule.seconds_per_unit;
    }
    return runtime::to_json(reduction);
}

}  // namespace

Result<Json> query_json_rows(Db& db, std::string_view sql, std::string_view session_id) {
    KV_TRY(auto rows, store::query_json_rows(db, sql, session_id));
    for (auto& row : rows) {
        for (auto& [name, value] : row.items()) {
            if (!is_json_column(name) || !value.is_string()) continue;
            auto parsed = parse_json(value.get_ref<const std::string&>(), kStoredJsonDepth);
            value = parsed.ok() ? std::move(*parsed) : Json(nullptr);
        }
    }
    return rows;
}

Result<CappedRows> capped_rows(Store& store, std::string_view session_id) {
    return store.connection([&](Db& db) -> Result<CappedRows> {
        CappedRows out;
        KV_TRY(out.raw_events, audit_history::query_json_rows(db, kCappedRawEvents, session_id));
        KV_TRY(out.donations, audit_history::query_json_rows(db, kCappedDonations, session_id));
        return out;
    });
}

Result<DiagnosticsCapture> diagnostics_capture(Store& store, const DiagnosticsInput& input) {
    const std::string& sid = input.session_id;
    return store.connection([&](Db& db) -> Result<DiagnosticsCapture> {
        Json capture = Json::object();
        KV_TRY(auto session, audit_history::query_json_rows(db, kCaptureSession, sid));
        capture["session"] = session.empty() ? Json(nullptr) : std::move(session[0]);
        KV_TRY(auto stored, timer_transactions::load_timer_state(db, sid));
        capture["timer"] = runtime::to_json(runtime::timer_state_at(stored, time::now_utc_precise()));
        KV_TRY(auto rule, timer_transactions::load_timer_rule(db, sid));
        capture["rule"] = runtime::to_json(rule);
        KV_TRY(capture["reductionRule"], reduction_rule_view(db, sid, rule));
        KV_TRY(capture["spinwheel"], features::load_spinwheel_settings(db, sid));
        KV_TRY(capture["connections"], audit_history::query_json_rows(db, kCaptureConnections, sid));
        KV_TRY(capture["membershipValuations"], audit_history::query_json_rows(db, kCaptureMembershipPrices, sid));
        KV_TRY(capture["youtubeWebGift"], youtube_web_gifts::gift_summary(db, sid));
        KV_TRY(capture["fx"], audit_history::query_json_rows(db, kCaptureFx, sid));
        KV_TRY(capture["totals"], audit_history::query_json_rows(db, kCaptureTotals, sid));
        KV_TRY(capture["ledger"], audit_history::query_json_rows(db, kCaptureLedger, sid));
        KV_TRY(auto raw_logs, audit_history::query_json_rows(db, kCaptureRawLogs, sid));
        capture["alerts"] = input.alert_settings;
        capture["rawEvents"] = input.raw_events;
        capture["recentEvents"] = input.donations;
        return DiagnosticsCapture{std::move(capture), std::move(raw_logs)};
    });
}

}  // namespace korvanel::store::audit_history
