// Single statements around the ledger transactions: raw connector frames,
// connector status and cursors, exchange rates, the timer rule and the reload
// of a donation for replay. Each runs in autocommit under the store lock, so
// they interleave with the ledger transactions but never inside one.
#include <cctype>

#include "core/json.h"
#include "core/time.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::store {
namespace {

// read_raw_log reads these columns by position, so a column added, removed or moved here needs the
// same change there. The trailing space lets load_raw_log and list_raw_logs append their WHERE
// clause directly.
constexpr const char* kRawLogColumns =
    "SELECT id,source,transport,event_type,external_id,normalized,received_at,payload "
    "FROM connector_raw_logs ";

// Expects a statement built from kRawLogColumns that has just stepped onto a row. The two nullable
// columns are read as optionals, so a NULL stays distinct from an empty string.
RawLogRow read_raw_log(const Statement& st) {
    RawLogRow row;
    row.id = st.column_text(0);
    row.source = st.column_text(1);
    row.transport = st.column_text(2);
    row.event_type = st.column_optional_text(3);
    row.external_id = st.column_optional_text(4);
    row.normalized = st.column_int64(5) != 0;
    row.received_at = st.column_text(6);
    row.payload = st.column_text(7);
    return row;
}

// Both exchange rate functions pass the currency through here, so a rate saved under "usd" is
// found again when asked for as "USD".
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// An absent value becomes JSON null, so its key stays in the object instead of vanishing or
// turning into an empty string.
Json optional_json(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// The payload is stored as text and parsed again here, so it goes out as nested JSON and not as a
// quoted string. A payload that does not parse becomes null, and the other fields of the row still
// go out.
Json raw_log_row_json(const RawLogRow& row) {
    auto payload = parse_json(row.payload);
    Json out = Json::object();
    out["id"] = row.id;
    out["source"] = row.source;
    out["transport"] = row.transport;
    out["eventType"] = optional_json(row.event_type);
    out["externalId"] = optional_json(row.external_id);
    out["normalized"] = row.normalized;
    out["receivedAt"] = row.received_at;
    out["payload"] = payload.ok() ? std::move(*payload) : Json(nullptr);
    return out;
}

// Stores one frame as a new row and returns the id made for it, which is the log_id that
// mark_raw_log_normalized and load_raw_log take.
Result<std::string> insert_connector_raw_log(Store& store, std::string_view session_id,
                                             std::string_view source, std::string_view transport,
                                             const std::optional<std::string>& event_type,
                                             const std::optional<std::string>& external_id,
                                             const Json& payload, bool normalized) {
    // Built before the lock: neither needs the connection.
    std::string id = new_id();
    std::string payload_text = write_sorted(payload);
    KV_TRY_STATUS(store.with_connection([&](Db& db) -> Status {
        KV_TRY(auto st, db.prepare("INSERT INTO connector_raw_logs(id,session_id,source,transport,"
                                   "event_type,external_id,payload,normalized,received_at) "
                                   "VALUES(?,?,?,?,?,?,?,?,?)"));
        // Taken under the lock so that rows are inserted in the order of their
        // received_at, which the debug list sorts by.
        return st.bind_text(1, id)
            .bind_text(2, session_id)
            .bind_text(3, source)
            .bind_text(4, transport)
            .bind_optional_text(5, event_type)
            .bind_optional_text(6, external_id)
            .bind_text(7, payload_text)
            .bind_int64(8, normalized ? 1 : 0)
            .bind_text(9, monotonic_timestamp())
            .run();
    }));
    // Reached only after the insert went through, so a caller never holds the id of a row that
    // failed to store.
    return id;
}

// Sets the flag and fills in the external id only where none is stored yet: a row holding "a"
// keeps "a" when called with "b", while a NULL becomes "b". The session is part of the condition,
// so a log id from another session changes nothing. An UPDATE that matches no row is not an error
// in SQLite, and no row count is checked here.
Status mark_raw_log_normalized(Store& store, std::string_view external_id,
                               std::string_view session_id, std::string_view log_id) {
    return store.with_connection([&](Db& db) -> Status {
        KV_TRY(auto st, db.prepare("UPDATE connector_raw_logs SET normalized=1,external_id="
                                   "COALESCE(external_id,?) WHERE session_id=? AND id=?"));
        return st.bind_text(1, external_id).bind_text(2, session_id).bind_text(3, log_id).run();
    });
}

// A row that does not exist, or that belongs to another session, is a success holding an empty
// optional. An error means that the statement itself failed.
Result<std::optional<RawLogRow>> load_raw_log(Store& store, std::string_view session_id,
                                              std::string_view log_id) {
    return store.connection([&](Db& db) -> Result<std::optional<RawLogRow>> {
        KV_TRY(auto st, db.prepare(std::string(kRawLogColumns) + "WHERE session_id=? AND id=?"));
        st.bind_text(1, session_id).bind_text(2, log_id);
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<RawLogRow>{};
        return std::optional<RawLogRow>(read_raw_log(st));
    });
}

// Returns the newest rows first, from one source or, without a source, from all of the session's.
// The unsigned limit matters: SQLite takes a negative LIMIT as no limit at all, while 0 gives an
// empty list.
Result<std::vector<RawLogRow>> list_raw_logs(Store& store, std::string_view session_id,
                                             const std::optional<std::string>& source,
                                             std::uint32_t limit) {
    return store.connection([&](Db& db) -> Result<std::vector<RawLogRow>> {
        std::string sql(kRawLogColumns);
        sql += source ? "WHERE session_id=? AND source=? ORDER BY received_at DESC LIMIT ?"
                      : "WHERE session_id=? ORDER BY received_at DESC LIMIT ?";
        KV_TRY(auto st, db.prepare(sql));
        // The source filter shifts the position of the limit, so the index is counted along: the
        // limit is parameter 3 with a source and parameter 2 without one.
        int i = 1;
        st.bind_text(i++, session_id);
        if (source) st.bind_text(i++, *source);
        st.bind_int64(i, limit);
        std::vector<RawLogRow> rows;
        while (true) {
            KV_TRY(bool row, st.step());
            if (!row) break;
            rows.push_back(read_raw_log(st));
        }
        return rows;
    });
}

// Keeps one row per session and source: the first call inserts it, later ones update it. Status,
// transport, heartbeat and error are overwritten even with NULL, so an update without an error
// clears the old one. The cursor and the last event time survive an update that brings none: a
// stored cursor "c1" stays "c1" when u.cursor is empty. The id, config and created_at keep their
// first values.
Status upsert_connector_state(Store& store, const ConnectorStatusUpdate& u) {
    return store.with_connection([&](Db& db) -> Status {
        KV_TRY(auto st,
               db.prepare("INSERT INTO connector_state(id,session_id,source,status,transport,config,"
                          "cursor,last_event_at,last_heartbeat,last_error,created_at,updated_at) "
                          "VALUES(?,?,?,?,?,'{}',?,?,?,?,?,?) ON CONFLICT(session_id,source) DO UPDATE "
                          "SET status=excluded.status,transport=excluded.transport,cursor=COALESCE("
                          "excluded.cursor,connector_state.cursor),last_event_at=COALESCE("
                          "excluded.last_event_at,connector_state.last_event_at),last_heartbeat="
                          "excluded.last_heartbeat,last_error=excluded.last_error,updated_at="
                          "excluded.updated_at"));
        // One clock reading serves every time column, so the times written by one call agree
        // exactly.
        const std::string now = now_timestamp();
        // There are eleven parameters for twelve columns because config is the literal '{}'. From
        // the cursor on, a parameter's number is therefore one below its column's place. The new
        // id is used only if the row is inserted.
        return st.bind_text(1, new_id())
            .bind_text(2, u.session_id)
            .bind_text(3, u.source)
            .bind_text(4, u.status)
            .bind_optional_text(5, u.transport)
            .bind_optional_text(6, u.cursor)
            .bind_optional_text(7, u.event_seen ? std::optional<std::string>(now) : std::nullopt)
            .bind_text(8, now)
            .bind_optional_text(9, u.last_error)
            .bind_text(10, now)
            .bind_text(11, now)
            .run();
    });
}

// Records progress without touching the status, transport or error of an existing row. The new
// cursor always replaces the old one, unlike in upsert_connector_state, and the heartbeat moves
// with it. If no row exists yet, one is created with the status 'connecting', so a cursor can be
// saved before any status was reported.
Status save_connector_cursor(Store& store, std::string_view session_id, std::string_view source,
                             std::string_view cursor) {
    return store.with_connection([&](Db& db) -> Status {
        KV_TRY(auto st,
               db.prepare("INSERT INTO connector_state(id,session_id,source,status,transport,config,"
                          "cursor,last_event_at,last_heartbeat,last_error,created_at,updated_at) "
                          "VALUES(?,?,?,'connecting',NULL,'{}',?,NULL,?,NULL,?,?) ON CONFLICT("
                          "session_id,source) DO UPDATE SET cursor=excluded.cursor,last_heartbeat="
                          "excluded.last_heartbeat,updated_at=excluded.updated_at"));
        const std::string now = now_timestamp();
        return st.bind_text(1, new_id())
            .bind_text(2, session_id)
            .bind_text(3, source)
            .bind_text(4, cursor)
            .bind_text(5, now)
            .bind_text(6, now)
            .bind_text(7, now)
            .run();
    });
}

// The result is empty in two cases that the caller cannot tell apart: there is no row for this
// source, or the row has a NULL cursor, as after a first upsert_connector_state without one.
Result<std::optional<std::string>> connector_cursor(Store& store, std::string_view session_id,
                                                    std::string_view source) {
    return store.connection([&](Db& db) -> Result<std::optional<std::string>> {
        KV_TRY(auto st, db.prepare("SELECT cursor FROM connector_state WHERE session_id=? AND source=?"));
        st.bind_text(1, session_id).bind_text(2, source);
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<std::string>{};
        return st.column_optional_text(0);
    });
}

// Each call adds a row and leaves earlier rates in place; latest_fx_rate then picks the newest.
// The rate is bound as the text it came in, with no detour through floating point. The fetch time
// must keep its one fixed format, since readers sort that column as text.
Status insert_fx_rate(Store& store, std::string_view base_currency, std::string_view rate,
                      std::string_view provider, UtcMillis fetched_at) {
    return store.with_connection([&](Db& db) -> Status {
        KV_TRY(auto st, db.prepare("INSERT INTO fx_rates(id,base_currency,quote_currency,rate,provider,"
                                   "fetched_at,created_at) VALUES(?,?,'VND',?,?,?,?)"));
        return st.bind_text(1, new_id())
            .bind_text(2, ascii_upper(base_currency))
            .bind_text(3, rate)
            .bind_text(4, provider)
            .bind_text(5, time::format_rfc3339_millis(fetched_at))
            .bind_text(6, now_timestamp())
            .run();
    });
}

// Gives the rate with the latest fetch time, whatever its provider, or an empty optional if the
// currency has none. How old the rate may be is left to the caller, who gets fetched_at for that.
Result<std::optional<FxRateRow>> latest_fx_rate(Store& store, std::string_view base_currency) {
    return store.connection([&](Db& db) -> Result<std::optional<FxRateRow>> {
        KV_TRY(auto st, db.prepare("SELECT base_currency,rate,provider,fetched_at FROM fx_rates WHERE "
                                   "base_currency=? AND quote_currency='VND' ORDER BY fetched_at DESC "
                                   "LIMIT 1"));
        st.bind_text(1, ascii_upper(base_currency));
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<FxRateRow>{};
        FxRateRow out;
        out.base_currency = st.column_text(0);
        out.rate = st.column_text(1);
        out.provider = st.column_text(2);
        // A fetch time that does not read must never make a rate look fresh:
        // the epoch is older than any cache lifetime.
        auto fetched = time::parse_rfc3339_millis(st.column_text(3));
        // The flag is written only on failure, so a time that parses leaves fetched_at_valid at
        // the default that FxRateRow gives it.
        if (fetched.ok()) {
            out.fetched_at = *fetched;
        } else {
            out.fetched_at = UtcMillis{};
            out.fetched_at_valid = false;
        }
        return std::optional<FxRateRow>(std::move(out));
    });
}

// A session has a single rule row. Saving again replaces its config and updated_at, while the id
// and created_at stay as first written. The config is stored as given and is not parsed here.
Status save_timer_rule(Store& store, std::string_view session_id, std::string_view config_json) {
    return store.with_connection([&](Db& db) -> Status {
        KV_TRY(auto st, db.prepare("INSERT INTO timer_rules(id,session_id,config,created_at,updated_at) "
                                   "VALUES(?,?,?,?,?) ON CONFLICT(session_id) DO UPDATE SET "
                                   "config=excluded.config,updated_at=excluded.updated_at"));
        const std::string now = now_timestamp();
        return st.bind_text(1, new_id())
            .bind_text(2, session_id)
            .bind_text(3, config_json)
            .bind_text(4, now)
            .bind_text(5, now)
            .run();
    });
}

// The inner join means that a donation whose raw event row is missing gives an empty optional,
// just like an unknown id: without the event there is nothing to replay. The lookup goes by
// donation id alone.
Result<std::optional<ReplayDonationRow>> load_donation_for_replay(Store& store,
                                                                  std::string_view donation_id) {
    return store.connection([&](Db& db) -> Result<std::optional<ReplayDonationRow>> {
        KV_TRY(auto st, db.prepare("SELECT r.normalized,r.payload,d.status,d.rule_snapshot FROM "
                                   "donations d JOIN raw_events r ON r.id=d.raw_event_id WHERE d.id=?"));
        st.bind_text(1, donation_id);
        KV_TRY(bool row, st.step());
        if (!row) return std::optional<ReplayDonationRow>{};
        ReplayDonationRow out;
        // This column is text from raw_events, not the 0 or 1 flag that the connector logs keep
        // under the same name.
        out.normalized = st.column_text(0);
        out.payload = st.column_text(1);
        out.status = st.column_text(2);
        out.rule_snapshot = st.column_optional_text(3);
        return std::optional<ReplayDonationRow>(std::move(out));
    });
}

}  // namespace korvanel::store
