// The database store: the one SQLite connection of the program, its schema,
// the settings table, the connector and exchange-rate statements, the starter
// files of the packaged edition and the profile backup.
//
// Every operation is a blocking call that holds the store's one lock from its
// first statement to its last; callers on the asynchronous workers move it to
// the blocking pool. Operations of several statements run in one
// BEGIN IMMEDIATE ... COMMIT (rolled back on failure); single statements run
// in autocommit under the same lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/guarded.h"
#include "store/connection.h"
#include "store/profile_backup.h"
#include "store/store_defaults.h"

struct sqlite3;

namespace korvanel::store {

// "database lock poisoned": answered by every operation once an operation
// ended abnormally while it held the lock.
Error database_lock_poisoned_error();

class Store {
public:
    // Creates the folder of the file when needed, opens and configures the
    // connection, runs the schema script, backfills the manual timer events
    // and rebuilds the session totals. Nothing else may use the file first.
    static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Runs fn on the held connection in autocommit mode (one statement, or
    // reads that need no snapshot).
    Status with_connection(const std::function<Status(Db&)>& fn);
    // Runs fn inside BEGIN IMMEDIATE ... COMMIT on the held connection. An
    // error from fn rolls back everything fn did. Transactions queued behind
    // one another may share one BEGIN and COMMIT (fn then runs inside a
    // savepoint); each still returns only once its work is committed, and a
    // failed COMMIT is every sharer's failure ("store_not_committed").
    Status with_transaction(const std::function<Status(Db&)>& fn);

    // The same with a value: fn returns Result<T>.
    template <class F>
    auto connection(F&& fn) -> std::invoke_result_t<F&, Db&> {
        return run_with_value(std::forward<F>(fn), false);
    }
    template <class F>
    auto transaction(F&& fn) -> std::invoke_result_t<F&, Db&> {
        return run_with_value(std::forward<F>(fn), true);
    }

    const std::filesystem::path& path() const { return path_; }

    // Turns this connection's automatic checkpoints off and counts the log's
    // frames at every commit instead (wal_frames), for BackgroundCheckpoints.
    Status defer_checkpoints();
    // Frames in the write-ahead log after this connection's last commit;
    // 0 until a commit after defer_checkpoints.
    int wal_frames() const { return wal_frames_.load(std::memory_order_relaxed); }

private:
    Store(sqlite3* db, std::filesystem::path path);
    static int note_wal_frames(void* store, sqlite3* db, const char* name, int frames);
    Status run_locked(const std::function<Status(Db&)>& fn, bool transaction);

    // An operation waiting in the writer's queue. Shared with the writer,
    // which wakes its caller after letting go of the queue's lock: a caller
    // woken while the writer still held it only went back to sleep on it.
    struct Waiting {
        const std::function<Status(Db&)>* fn;
        bool transaction;
        Status result;
        bool done = false;  // under queue_mutex_
        std::condition_variable wake;
    };
    // At most this many queued transactions share one commit.
    static constexpr std::size_t kGroupAtMost = 16;
    // The writer thread: runs what is queued, in order, until the store goes.
    void run_writer();
    // Runs group's one transaction and the transactions queued right behind
    // it (appended to group, at most kGroupAtMost in all) under one commit.
    // Only the writer calls this and the two below.
    void run_group(std::vector<std::shared_ptr<Waiting>>& group);
    // One operation in autocommit mode.
    Status run_alone(const std::function<Status(Db&)>& fn);
    // The first waiting operation if it is a transaction, taken off the queue.
    std::shared_ptr<Waiting> next_waiting_transaction();

    template <class F>
    auto run_with_value(F&& fn, bool transaction) -> std::invoke_result_t<F&, Db&> {
        using R = std::invoke_result_t<F&, Db&>;
        std::optional<R> out;
        Status st = run_locked(
            [&](Db& db) -> Status {
                out.emplace(fn(db));
                if (!out->ok()) return out->error();
                return {};
            },
            transaction);
        if (!st.ok()) return st.error();
        return std::move(*out);
    }

    std::mutex queue_mutex_;
    std::condition_variable queue_wake_;
    std::deque<std::shared_ptr<Waiting>> waiting_;  // under queue_mutex_, in arrival order
    bool writer_idle_ = false;      // under queue_mutex_
    bool stopping_ = false;         // under queue_mutex_
    Guarded<sqlite3*> conn_;
    sqlite3* raw_;  // the same handle, for closing it whatever the lock's state
    std::atomic<int> wal_frames_{0};
    std::filesystem::path path_;
    std::thread writer_;  // last: started once everything it uses is built
};

inline Result<std::shared_ptr<Store>> open(const std::filesystem::path& path) {
    return Store::open(path);
}

// ---- Shared value formats -------------------------------------------------

// Random version-4 UUID, 36 lower-case characters.
std::string new_id();
// Current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (the plain clock; may repeat).
std::string now_timestamp();
// A store-format timestamp strictly later than every one handed out before in
// the process. Lock-free.
std::string monotonic_timestamp();
// Blank runs collapsed to one blank, trimmed, full Unicode lower case.
std::string normalize_key(std::string_view text);
inline std::string membership_level_key(std::string_view name) { return normalize_key(name); }

// ---- Open steps, sessions, shutdown checks -------------------------------

// Gives every manual ledger row (no donation) its manual-event row.
Status backfill_manual_timer_events(Store& store);
// Replaces session_source_totals with the sums of accepted, unarchived
// donations per (session, source).
Status rebuild_session_totals(Store& store);
// The id of the active session of that name, with its timer state and
// default timer rule.
Result<std::string> ensure_session(Store& store, std::string_view name);

struct IntegrityReport {
    std::string integrity;            // first row of PRAGMA integrity_check
    std::uint64_t violation_count = 0;  // rows of PRAGMA foreign_key_check
    bool clean() const { return integrity == "ok" && violation_count == 0; }
};
Result<IntegrityReport> check_integrity(Store& store);
// "SQLite integrity failed during shutdown: (\"text\", n)".
std::string integrity_failure_text(const IntegrityReport& report);
Status checkpoint_wal(Store& store);

// ---- Checkpoints off the commit path -------------------------------------

// The log size, in pages, at which it is folded back into the database.
inline constexpr int kCheckpointPages = 1000;

struct WalCheckpointResult {
    int log_frames = 0;           // frames in the log
    int checkpointed_frames = 0;  // of them, frames now copied into the database
};
// A PASSIVE checkpoint from a short-lived connection of its own, closed again
// before it returns. It needs no store lock: it copies what the log holds
// while the store's connection keeps committing, and never waits for it.
Result<WalCheckpointResult> checkpoint_wal_passive(const std::filesystem::path& database);

// Left to SQLite, the checkpoint runs inside whichever commit takes the log
// past kCheckpointPages, and that donation waits for the copy and two disk
// flushes (10-15 ms). This thread does it instead: once the log has reached
// kCheckpointPages it copies it from a connection of its own while donations
// go on committing, then finishes the few frames committed meanwhile with a
// PASSIVE checkpoint on the store's connection, between two transactions, so
// that the next commit starts the log from its beginning again and it stays
// near its old size under a steady load. The shutdown's TRUNCATE checkpoint
// is unchanged; stop this first.
class BackgroundCheckpoints {
public:
    // The last step on the store's connection, between two transactions.
    using LastStep = std::function<Status()>;
    // Defers the store's checkpoints (Store::defer_checkpoints) and starts the
    // thread. Without last_step the last step is queued to the store's writer
    // like any operation; a caller that keeps the writer busy with its own
    // loop passes how that loop runs it.
    static Result<std::unique_ptr<BackgroundCheckpoints>> start(std::shared_ptr<Store> store,
                                                                LastStep last_step = {});
    ~BackgroundCheckpoints();
    BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
    BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;
    // Ends the thread after the checkpoint it is running, if any. Idempotent.
    void stop();

private:
    BackgroundCheckpoints(std::shared_ptr<Store> store, LastStep last_step);
    void run();

    std::shared_ptr<Store> store_;
    LastStep last_step_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// The schema script executed at every open.
std::string_view schema_script();

// ---- Settings -------------------------------------------------------------

enum class SettingScope { global, session };
struct SettingKeyInfo {
    std::string_view key;  // the global key, or the prefix of a session key
    SettingScope scope;
    int owner;             // the subsystem that specifies the document
};
// Every key of the settings table; session-scoped ones first, in the order
// the configuration export walks them.
const std::vector<SettingKeyInfo>& setting_keys();
// The eight per-session prefixes, in export order.
const std::vector<std::string_view>& session_setting_prefixes();
// prefix + ":" + session id.
std::string session_setting_key(std::string_view prefix, std::string_view session_id);

// Raw access: the value is JSON text. get answers none when no row has the key.
Result<std::optional<std::string>> get_setting_text(Store& store, std::string_view key);
Status put_setting_text(Store& store, std::string_view key, std::string_view json_text);
Status delete_setting(Store& store, std::string_view key);
// The same statements on a connection the caller already holds.
Result<std::optional<std::string>> get_setting_text(Db& db, std::string_view key);
Status put_setting_text(Db& db, std::string_view key, std::string_view json_text);
Status delete_setting(Db& db, std::string_view key);
// Raised after every write of the settings table through the functions
// above (a rolled-back one included), so a reader that keeps what it last
// read knows without a store trip whether anything may have changed since.
std::uint64_t settings_generation();
// JSON values (written compact, object keys as the value holds them).
Result<std::optional<nlohmann::json>> get_setting_json(Store& store, std::string_view key);
Status put_setting_json(Store& store, std::string_view key, const nlohmann::json& value);
// A setting holding a JSON string: none when there is no row or the value is
// null; "setting_not_text" for any other JSON value.
namespace features {
Result<std::optional<std::string>> read_text_setting(Store& store, std::string_view key);
}
// The dashboard language under "ui_language.v1": "vi" or "en".
Result<std::optional<std::string>> get_ui_language(Store& store);
Status put_ui_language(Store& store, std::string_view language);
// Only inside the caller's transaction; never inserts. Rows changed (0 or 1).
Result<std::int64_t> update_throwing_settings(Db& db, std::string_view value_text,
                                              std::string_view updated_at);
// The text to save in place of the throwing sticker's saved settings (none
// when there are none), or none to leave them as they are.
using ThrowingSettingsConversion =
    std::function<Result<std::optional<std::string>>(const std::optional<std::string>& saved)>;
// A conversion of older saved throwing settings that runs once per database,
// in one transaction: unless the settings row `marker` is there, `convert`
// gets the saved text and its answer is saved; then the marker row is
// written. An error from `convert` writes nothing.
Status convert_throwing_settings_once(Store& store, std::string_view marker,
                                      const ThrowingSettingsConversion& convert);

// Typed documents: a type T provides
//   static Result<T> from_json_text(std::string_view text);
//   std::string to_json_text() const;   (compact, declaration order)
// and get_setting/put_setting read and write it through the raw access.
template <class T>
Result<std::optional<T>> get_setting(Store& store, std::string_view key) {
    KV_TRY(auto text, get_setting_text(store, key));
    if (!text) return std::optional<T>{};
    KV_TRY(auto value, T::from_json_text(*text));
    return std::optional<T>(std::move(value));
}
template <class T>
Status put_setting(Store& store, std::string_view key, const T& document) {
    return put_setting_text(store, key, document.to_json_text());
}

// ---- Stored connector settings envelope -----------------------------------

inline constexpr std::string_view kConnectorSettingsKey = "connector_runtime_settings";
inline constexpr std::uint64_t kStoredSettingsVersion = 7;

struct StoredSettings {
    std::uint64_t version = kStoredSettingsVersion;
    std::optional<std::string> encrypted;   // a SealedSettingsValue text
    std::optional<std::string> plaintext;   // compact JSON text of the plain document
    // The plain document named a key twice; its compact text keeps only one,
    // so the reading of the document cannot see it any more.
    bool plaintext_repeats_a_key = false;
    static Result<StoredSettings> from_json_text(std::string_view text);
    std::string to_json_text() const;
};

namespace features {
Result<std::optional<StoredSettings>> load_stored_settings(Store& store);
}
Status put_connector_runtime_settings(Store& store, std::string_view key,
                                      const StoredSettings& settings);

// What the start-up does with the stored envelope (the opening of the sealed
// text and the reading of the plain document belong to connector supervision).
struct StoredSettingsSource {
    enum class Kind { defaults, sealed, plain };
    Kind kind = Kind::defaults;
    std::string text;  // the sealed text, or the plain document's JSON text
};
// Fails with the read error, or with connector_settings_invalid when the
// envelope holds nothing usable. Never writes.
Result<StoredSettingsSource> resolve_stored_settings(
    const Result<std::optional<StoredSettings>>& loaded);
// The connector_settings_invalid error (also for a plain document that does
// not read as connector settings).
Error connector_settings_invalid_error();

// ---- Connector statements ---------------------------------------------------

struct RawLogRow {
    std::string id;
    std::string source;
    std::string transport;
    std::optional<std::string> event_type;
    std::optional<std::string> external_id;
    bool normalized = false;
    std::string received_at;
    std::string payload;  // stored JSON text
};
// {id, source, transport, eventType, externalId, normalized, receivedAt,
// payload (parsed; null when not JSON)} with keys in byte order.
nlohmann::json raw_log_row_json(const RawLogRow& row);

Result<std::string> insert_connector_raw_log(Store& store, std::string_view session_id,
                                             std::string_view source, std::string_view transport,
                                             const std::optional<std::string>& event_type,
                                             const std::optional<std::string>& external_id,
                                             const nlohmann::json& payload, bool normalized);
Status mark_raw_log_normalized(Store& store, std::string_view external_id,
                               std::string_view session_id, std::string_view log_id);
Result<std::optional<RawLogRow>> load_raw_log(Store& store, std::string_view session_id,
                                              std::string_view log_id);
Result<std::vector<RawLogRow>> list_raw_logs(Store& store, std::string_view session_id,
                                             const std::optional<std::string>& source,
                                             std::uint32_t limit);

struct ConnectorStatusUpdate {
    std::string session_id;
    std::string source;
    std::string status;
    std::optional<std::string> transport;
    std::optional<std::string> cursor;
    bool event_seen = false;
    std::optional<std::string> last_error;
};
Status upsert_connector_state(Store& store, const ConnectorStatusUpdate& update);
Status save_connector_cursor(Store& store, std::string_view session_id, std::string_view source,
                             std::string_view cursor);
Result<std::optional<std::string>> connector_cursor(Store& store, std::string_view session_id,
                                                    std::string_view source);

// ---- Exchange rates -----------------------------------------------------------

using UtcMillis = std::chrono::sys_time<std::chrono::milliseconds>;

struct FxRateRow {
    std::string base_currency;
    std::string rate;       // exact decimal text, VND per unit
    std::string provider;
    UtcMillis fetched_at{};
    // False when the stored fetch time did not read; fetched_at is then the
    // epoch so that every freshness test treats the row as old.
    bool fetched_at_valid = true;
};
Status insert_fx_rate(Store& store, std::string_view base_currency, std::string_view rate,
                      std::string_view provider, UtcMillis fetched_at);
Result<std::optional<FxRateRow>> latest_fx_rate(Store& store, std::string_view base_currency);

// ---- Timer rules and replay --------------------------------------------------

// config_json: the compact JSON text of the TimerRuleConfig.
Status save_timer_rule(Store& store, std::string_view session_id, std::string_view config_json);
// The stored texts of a donation brought back for replay. The engine reads
// normalized as its MoneyEvent ("stored donation normalized event is invalid"
// on failure), puts payload (parsed, or null) in its raw member, and reads
// rule_snapshot as an EventRuleSnapshot or else a bare TimerRuleConfig.
struct ReplayDonationRow {
    std::string normalized;
    std::string payload;
    std::string status;
    std::optional<std::string> rule_snapshot;
};
Result<std::optional<ReplayDonationRow>> load_donation_for_replay(Store& store,
                                                                  std::string_view donation_id);

}  // namespace korvanel::store
