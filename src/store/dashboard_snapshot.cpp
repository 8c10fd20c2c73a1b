/*
 * Builds the JSON document behind the dashboard, reading its stored parts under one hold of the
 * store connection so that they describe the same moment. Most lists come from fixed SELECT texts
 * run through one generic row reader, which turns column aliases into JSON keys; the timer, rules
 * and settings come from their own loaders. Some results are then reworked in place, such as raw
 * payloads and exchange rates. A part that fails to load fails the whole snapshot. Goals,
 * leaderboard and alerts are copied from the caller's input, so they are only as fresh as that
 * input.
 */
#include "store/dashboard_snapshot.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <sqlite3.h>

#include "core/decimal.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "engine_records/timer_rules.h"
#include "store/feature_settings.h"
#include "store/membership_valuations.h"
#include "store/refusals.h"
#include "store/store.h"
#include "store/timer_transactions.h"
#include "store/sqlite.h"

namespace korvanel::store {

namespace {

using nlohmann::json;

// The aliases are the JSON keys the page sees, so renaming one changes the output. The LEFT JOIN
// keeps donations that have no raw event. json_valid has to come first, because json_extract
// raises an error on malformed text and would fail the whole query. The rowid settles the order of
// donations created at the same time.
constexpr std::string_view kSnapshotRecentEvents =
    "SELECT d.id,d.source,d.event_type AS eventType,d.donor_name AS donorName,d.message,d.quantity,"
    "d.membership_level AS membershipLevel,d.original_amount AS originalAmount,d.original_currency AS "
    "originalCurrency,d.amount_vnd AS amountVnd,d.valuation_method AS valuationMethod,d.status,d.review_reason AS "
    "reviewReason,d.added_seconds AS addedSeconds,d.occurred_at AS occurredAt,d.created_at AS createdAt,CASE WHEN "
    "json_valid(r.payload) THEN CASE WHEN json_extract(r.payload,'$.origin')='manual_gift' THEN 'manual_gift' END "
    "END AS entryOrigin FROM donations d LEFT JOIN raw_events r ON r.id=d.raw_event_id WHERE d.session_id=? AND "
    "d.archived_at IS NULL ORDER BY d.created_at DESC,d.rowid DESC LIMIT 100";
constexpr std::string_view kRawEvents =
    "SELECT id,source,external_id AS externalId,event_type AS eventType,status,error,occurred_at AS occurredAt,"
    "received_at AS receivedAt,payload FROM raw_events WHERE session_id=? AND archived_at IS NULL ORDER BY "
    "received_at DESC LIMIT 100";
// Starts from the manual events, so a ledger entry without one does not appear in this list.
constexpr std::string_view kLedger =
    "SELECT l.id,m.operation,m.requested_seconds AS requestedSeconds,m.before_seconds AS beforeSeconds,"
    "m.after_seconds AS afterSeconds,l.delta_seconds AS deltaSeconds,l.reason,l.actor,l.created_at AS createdAt "
    "FROM timer_manual_events m JOIN timer_ledger l ON l.id=m.ledger_id WHERE m.session_id=? AND m.archived_at IS "
    "NULL ORDER BY l.created_at DESC LIMIT 100";
constexpr std::string_view kConnections =
    "SELECT source,status,transport,cursor,last_event_at AS lastEventAt,last_heartbeat AS lastHeartbeat,last_error "
    "AS lastError FROM connector_state WHERE session_id=? ORDER BY source";
// Prices do not depend on the session. The "? IS NOT NULL" test is there to give query_json_rows
// the parameter it binds the session id to, and it holds for any id that is not NULL.
constexpr std::string_view kMembershipPrices =
    "SELECT id,platform,level_name AS levelName,amount_vnd AS amountVnd,updated_at AS updatedAt FROM "
    "membership_valuations WHERE platform='youtube' AND ? IS NOT NULL ORDER BY level_name";
// Returns every stored rate, newest first within each currency. dashboard_snapshot relies on that
// order when it keeps the first row of each.
constexpr std::string_view kFx =
    "SELECT base_currency AS baseCurrency,rate,provider,fetched_at AS fetchedAt FROM fx_rates WHERE ? IS NOT NULL "
    "ORDER BY base_currency,fetched_at DESC";

// An unknown session is an error here, not an empty object. As the first part read, it ends the
// snapshot before any other query runs.
Result<json> session_object(Db& db, std::string_view session_id) {
    KV_TRY(auto st, db.prepare("SELECT id,name,dry_run FROM korvanel_sessions WHERE id=?"));
    st.bind_text(1, session_id);
    KV_TRY(bool row, st.step());
    if (!row) return Error("store_no_row", "Query returned no rows");
    return json{{"id", st.column_text(0)}, {"name", st.column_text(1)}, {"dryRun", st.column_int64(2) != 0}};
}

// Adds the sources up in decimal arithmetic and sends the amounts as strings, so no digits are
// lost to floating point. Sources at 100000 and 50000 give a total of 150000. A stored total that
// does not parse fails the call instead of being left out of the sum.
Result<json> totals(Db& db, std::string_view session_id) {
    KV_TRY(auto st, db.prepare("SELECT source,total_vnd FROM session_source_totals WHERE session_id=? ORDER BY source"));
    st.bind_text(1, session_id);
    json by_source = json::object();
    Decimal sum;
    for (;;) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        KV_TRY(auto value, Decimal::parse_plain_or_scientific(st.column_text(1)));
        KV_TRY(sum, sum.add(value));
        by_source[st.column_text(0)] = value.to_string();
    }
    return json{{"bySource", std::move(by_source)}, {"totalVnd", sum.to_string()}};
}

// Pending YouTube membership donations grouped by level key, newest group first.
Result<json> membership_drafts(Db& db, std::string_view session_id) {
    KV_TRY(auto st, db.prepare("SELECT membership_level,quantity,occurred_at,created_at FROM donations WHERE "
                               "session_id=? AND source='youtube' AND status='needs_review' AND archived_at IS NULL "
                               "AND event_type IN ('membership','gift_membership') AND membership_level IS NOT NULL "
                               "AND review_reason LIKE 'membership_level_unconfigured:%' ORDER BY created_at DESC"));
    st.bind_text(1, session_id);
    struct Draft {
        std::string level_name, first, last, newest;
        std::int64_t count = 0, quantity = 0;
    };
    std::map<std::string, Draft> groups;
    for (;;) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        const std::string level = st.column_text(0);
        const std::int64_t quantity = st.column_int64(1);
        const std::string occurred = st.column_text(2), created = st.column_text(3);
        // Spellings of a level that normalize to the same key share one group.
        auto [it, fresh] = groups.try_emplace(normalize_key(level));
        Draft& d = it->second;
        if (fresh) {
            // Rows arrive newest first, so the group shows the level name as its most recently
            // created donation spelled it. Later rows only add to the numbers and widen the time
            // range.
            d = Draft{text::collapse_whitespace(level), occurred, occurred, created, 1, quantity};
            continue;
        }
        ++d.count;
        // Two donations with quantities 3 and 5 give a count of 2 and a total of 8. A sum beyond
        // 64 bits is refused, because a wrapped total would look like a real one.
        if (__builtin_add_overflow(d.quantity, quantity, &d.quantity)) {
            return Error("membership_draft_overflow", std::string(refusals::kMembershipDraftOverflow));
        }
        // The query orders by creation time, which need not follow the time of the event, so both
        // ends of the range are compared on every row. The times are compared as text.
        d.first = std::min(d.first, occurred);
        d.last = std::max(d.last, occurred);
        d.newest = std::max(d.newest, created);
    }
    std::vector<const Draft*> ordered;
    // These pointers stay valid because the map is not changed after this point.
    for (const auto& [key, d] : groups) ordered.push_back(&d);
    // The map yields groups in key order, and the stable sort keeps that order between groups with
    // equal times, so the output does not jump around between calls.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Draft* a, const Draft* b) { return a->newest > b->newest; });
    json out = json::array();
    for (const Draft* d : ordered) {
        out.push_back(json{{"platform", "youtube"},
                           {"levelName", d->level_name},
                           {"eventCount", d->count},
                           {"totalQuantity", d->quantity},
                           {"firstOccurredAt", d->first},
                           {"lastOccurredAt", d->last}});
    }
    return out;
}

}  // namespace

// The SQL must take the session id as its first parameter. Each row becomes an object keyed by
// column name, so two columns with the same name would overwrite each other. No rows give an empty
// array.
Result<json> query_json_rows(Db& db, std::string_view sql, std::string_view session_id) {
    KV_TRY(auto st, db.prepare(sql));
    st.bind_text(1, session_id);
    json rows = json::array();
    const int columns = sqlite3_column_count(st.handle());
    for (;;) {
        KV_TRY(bool row, st.step());
        if (!row) break;
        json object = json::object();
        for (int i = 0; i < columns; ++i) {
            const char* name = sqlite3_column_name(st.handle(), i);
            // SQLite returns a null name when it runs out of memory, and a null pointer must not
            // become a key.
            json& value = object[name != nullptr ? name : ""];
            // SQLite types each value, not each column, so the type is asked for on every row.
            // NULL and blobs both end up as null.
            switch (st.column_type(i)) {
                case SQLITE_INTEGER: value = st.column_int64(i); break;
                case SQLITE_FLOAT: {
                    const double d = sqlite3_column_double(st.handle(), i);
                    // JSON has no way to write infinity or NaN.
                    value = std::isfinite(d) ? json(d) : json(nullptr);
                    break;
                }
                case SQLITE_TEXT: value = st.column_text(i); break;
                default: value = nullptr; break;
            }
        }
        rows.push_back(std::move(object));
    }
    return rows;
}

Result<json> dashboard_snapshot(Store& store, const DashboardInput& input) {
    const std::string& sid = input.session_id;
    return store.connection([&](Db& db) -> Result<json> {
        json out = json::object();
        KV_TRY(out["session"], session_object(db, sid));
        KV_TRY(auto stored, timer_transactions::load_timer_state(db, sid));
        // The stored state is worked out for the present moment for display only; nothing is
        // written back.
        out["timer"] = runtime::to_json(runtime::timer_state_at(stored, time::now_utc_precise()));
        KV_TRY(auto appearance, features::load_timer_appearance(db, sid));
        out["timerAppearance"] = features::to_json(appearance);
        KV_TRY(auto rule, timer_transactions::load_timer_rule(db, sid));
        out["rule"] = runtime::to_json(rule);
        KV_TRY(auto reduction, features::load_reduction_rule_or_default(db, sid));
        // A reduction rule that follows the timer rule takes its two rates from the rule loaded
        // above, so that load has to come first. Its other fields stay its own.
        if (reduction.same_as_timer_rule) {
            reduction.vnd_per_unit = rule.vnd_per_unit;
            reduction.seconds_per_unit = rule.seconds_per_unit;
        }
        out["reductionRule"] = runtime::to_json(reduction);
        KV_TRY(out["spinwheel"], features::load_spinwheel_settings(db, sid));
        KV_TRY(out["totals"], totals(db, sid));
        KV_TRY(out["recentEvents"], query_json_rows(db, kSnapshotRecentEvents, sid));
        KV_TRY(auto raw, query_json_rows(db, kRawEvents, sid));
        for (auto& row : raw) {
            auto& payload = row["payload"];
            // The false turns exceptions off, so broken text gives a discarded value, which the
            // next line makes null. One bad payload therefore does not cost the page its snapshot.
            // The true lets comments in the text pass.
            if (payload.is_string()) payload = json::parse(payload.get<std::string>(), nullptr, false, true);
            if (payload.is_discarded()) payload = nullptr;
        }
        out["rawEvents"] = std::move(raw);
        KV_TRY(out["ledger"], query_json_rows(db, kLedger, sid));
        // A reason the engine wrote for the streamer goes with its code, so
        // the page words it in its own language instead of matching the text.
        for (json& row : out["ledger"]) {
            if (row.value("actor", "") != "admin" || !row["operation"].is_string() || !row["reason"].is_string()) continue;
            const std::string_view code = timer_transactions::default_timer_reason_code(
                row["operation"].get_ref<const std::string&>(), row["reason"].get_ref<const std::string&>());
            // The key is left out when the reason has no known code, and the reason text is sent
            // either way.
            if (!code.empty()) row["reasonCode"] = std::string(code);
        }
        KV_TRY(out["connections"], query_json_rows(db, kConnections, sid));
        KV_TRY(out["membershipValuations"], query_json_rows(db, kMembershipPrices, sid));
        KV_TRY(out["membershipDrafts"], membership_drafts(db, sid));
        KV_TRY(auto rates, query_json_rows(db, kFx, sid));
        json fx = json::array();
        std::set<std::string> seen;
        for (auto& row : rates) {
            const auto& base = row["baseCurrency"];
            // Only the first row of each currency passes, which is its newest: of USD rates
            // fetched at 10:00 and 09:00, the 10:00 one stays. The reference points into the row,
            // so it must not be used after the move below.
            if (!base.is_string() || !seen.insert(base.get<std::string>()).second) continue;
            fx.push_back(std::move(row));
        }
        out["fx"] = std::move(fx);
        KV_TRY(out["youtubeWebGift"], youtube_web_gifts::gift_summary(db, sid));
        out["goals"] = input.goals;
        out["leaderboard"] = input.leaderboard;
        out["recentEventsSettings"] = input.recent_events_settings;
        out["alerts"] = input.alert_settings;
        out["alertMedia"] = input.alert_media;
        return out;
    });
}

// Works out the timer the same way as the snapshot does, for callers that need only this part.
Result<runtime::TimerState> timer_state_now(Store& store, std::string_view session_id) {
    return store.connection([&](Db& db) -> Result<runtime::TimerState> {
        KV_TRY(auto stored, timer_transactions::load_timer_state(db, session_id));
        return runtime::timer_state_at(stored, time::now_utc_precise());
    });
}

// For callers that hold no connection. Code already inside a store callback passes its Db to
// features::load_timer_appearance directly, as dashboard_snapshot does.
Result<features::TimerAppearance> load_timer_appearance_locked(Store& store, std::string_view session_id) {
    return store.connection([&](Db& db) { return features::load_timer_appearance(db, session_id); });
}

}  // namespace korvanel::store
