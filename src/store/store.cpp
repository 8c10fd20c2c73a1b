#include "store/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <system_error>

#include "core/decimal.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/storage_space.h"
#include "core/text.h"
#include "core/time.h"
#include "engine_records/timer_rules.h"
#include "store/file_ops.h"
#include "store/wal_write_vfs.h"
#include "store/sqlite.h"

namespace korvanel::store {
namespace {

// Applied in this order, each as "PRAGMA name=value". foreign_keys must come
// before the schema runs so that its checks hold from the first write;
// journal_mode=WAL lets the backup's and the restore's short-lived readers
// work beside the writer.
constexpr std::array<const char*, 5> kPragmas{{
    "PRAGMA foreign_keys=ON",
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA wal_autocheckpoint=1000",
    "PRAGMA temp_store=MEMORY",
}};
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kBackfillManualEvents =
    "INSERT OR IGNORE INTO timer_manual_events(ledger_id,session_id,operation,requested_seconds,"
    "before_seconds,after_seconds,imported,archived_at) SELECT id,session_id,CASE WHEN lower(reason) "
    "LIKE '%reset%' OR reason LIKE 'Đặt lại%' THEN 'reset' ELSE 'adjust' END,NULL,NULL,NULL,0,NULL "
    "FROM timer_ledger WHERE event_id IS NULL";

Error open_error(const std::filesystem::path& path, Error cause) {
    return Error("store_open_failed", "open SQLite " + path.string()).with_cause(std::move(cause));
}

}  // namespace

Error database_lock_poisoned_error() { return Error("lock_poisoned", "database lock poisoned"); }

Store::Store(sqlite3* db, std::filesystem::path path)
    : conn_("database lock poisoned", db), raw_(db), path_(std::move(path)) {
    writer_ = std::thread([this] { run_writer(); });
}

Store::~Store() {
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_wake_.notify_one();
    writer_.join();
    // Close even when poisoned: nothing can use the handle any more.
    release_pooled_statements(raw_);
    sqlite3_close_v2(raw_);
}

Status Store::defer_checkpoints() {
    return with_connection([this](Db& db) -> Status {
        KV_TRY_STATUS(db.exec("PRAGMA wal_autocheckpoint=0"));
        // Replaces the hook SQLite's automatic checkpoints used (now off).
        sqlite3_wal_hook(db.handle(), &Store::note_wal_frames, this);
        return {};
    });
}

int Store::note_wal_frames(void* store, sqlite3*, const char*, int frames) {
    static_cast<Store*>(store)->wal_frames_.store(frames, std::memory_order_relaxed);
    return SQLITE_OK;
}

Status Store::with_connection(const std::function<Status(Db&)>& fn) { return run_locked(fn, false); }

Status Store::with_transaction(const std::function<Status(Db&)>& fn) { return run_locked(fn, true); }

// Every operation runs on the store's own writer thread, in arrival order,
// while its caller waits. Run from the callers' threads (first a plain mutex,
// then a turn handed between them), the connection's pages, the statements
// and SQLite's allocations moved from core to core with every hand-over, and
// a donation's transaction took half as long again as the same transaction
// run back to back on one thread. An operation still runs exactly once,
// whole, and its caller gets its own result.
Status Store::run_locked(const std::function<Status(Db&)>& fn, bool transaction) {
    // A second take from inside an operation would wait for itself and hang
    // the program, so it is refused instead.
    if (std::this_thread::get_id() == writer_.get_id()) {
        return Error("store_lock_reentered", "database lock already held by this thread");
    }
    auto me = std::make_shared<Waiting>();
    me->fn = &fn;
    me->transaction = transaction;
    std::unique_lock lock(queue_mutex_);
    waiting_.push_back(me);
    // A busy writer finds the queue on its own when it is done. An idle one
    // is woken once the lock is let go, so that it does not wake only to
    // wait for the lock this caller still holds.
    if (writer_idle_) {
        writer_idle_ = false;
        lock.unlock();
        queue_wake_.notify_one();
        lock.lock();
    }
    me->wake.wait(lock, [&] { return me->done; });
    return std::move(me->result);
}

void Store::run_writer() {
    std::vector<std::shared_ptr<Waiting>> group;
    std::unique_lock lock(queue_mutex_);
    for (;;) {
        writer_idle_ = true;
        queue_wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        writer_idle_ = false;
        // Nobody is left to wait once the store is being destroyed, but
        // what is queued still runs before the thread ends.
        if (waiting_.empty()) return;
        std::shared_ptr<Waiting> next = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        group.assign(1, std::move(next));
        Waiting& first = *group.front();
        if (first.transaction) {
            run_group(group);
        } else {
            first.result = run_alone(*first.fn);
        }
        lock.lock();
        for (const auto& w : group) w->done = true;
        lock.unlock();
        for (const auto& w : group) w->wake.notify_one();
        group.clear();
        lock.lock();
    }
}

std::shared_ptr<Store::Waiting> Store::next_waiting_transaction() {
    std::lock_guard lock(queue_mutex_);
    if (waiting_.empty() || !waiting_.front()->transaction) return nullptr;
    std::shared_ptr<Waiting> next = std::move(waiting_.front());
    waiting_.pop_front();
    return next;
}

namespace {

// Runs one operation, turning anything it throws into an error value; a
// throw leaves the connection in a state nobody can vouch for.
template <class Guard>
Status run_guarded(const std::function<Status(Db&)>& fn, Db& db, Guard& guard, bool& aborted) {
    try {
        return fn(db);
    } catch (const std::exception& e) {
        guard->poison();
        aborted = true;
        return Error("store_operation_aborted", std::string("store operation aborted: ") + e.what());
    } catch (...) {
        guard->poison();
        aborted = true;
        return Error("store_operation_aborted", "store operation aborted");
    }
}

// Whatever an operation left open is undone before the lock goes: a later
// operation must never find itself inside someone else's write. A
// connection that cannot be brought back out of it is poisoned.
template <class Guard>
void roll_back_what_is_open(Db& db, Guard& guard) {
    if (!db.in_transaction()) return;
    if (!db.exec("ROLLBACK").ok() || db.in_transaction()) guard->poison();
}

// A failure for lack of space starts the program's notice of a full disk; a
// write that reached the disk ends it.
void note_space(const Status& outcome, bool wrote) {
    if (!outcome.ok()) {
        if (storage_space::is_out_of_space(outcome.error())) storage_space::note_out_of_space(outcome.error());
    } else if (wrote) {
        storage_space::note_room_again();
    }
}

}  // namespace

// Transactions queued behind one another share one BEGIN and COMMIT: a
// commit writes every page the transaction changed to the log, and a group
// writes the pages its events share (the timer's row, the session's totals,
// the indexes' upper pages) once instead of once per event. Each operation
// after the first runs inside a savepoint, so one that fails is undone alone
// and the others still commit; none of them answers before the commit that
// holds its work, and if that commit fails all of them answer the failure.
void Store::run_group(std::vector<std::shared_ptr<Waiting>>& group) {
    Waiting& first = *group.front();
    auto guard = conn_.lock();
    if (!guard.ok()) {
        first.result = database_lock_poisoned_error();
        return;
    }
    Db db(**guard, true);
    const sqlite3_int64 changes_before = sqlite3_total_changes64(db.handle());
    // Through the statement pool: parsing these texts again for every
    // transaction was time spent holding the lock.
    auto run_pooled = [&db](std::string_view sql) -> Status {
        KV_TRY(auto st, db.prepare(sql));
        return st.run();
    };
    if (auto begun = run_pooled("BEGIN IMMEDIATE"); !begun.ok()) {
        first.result = begun;
        return;
    }
    bool aborted = false;
    // The first runs without a savepoint: its failure undoes a transaction
    // that holds nothing else yet.
    first.result = run_guarded(*first.fn, db, guard, aborted);
    std::optional<Error> undone = first.result.ok() ? std::nullopt : std::optional<Error>(first.result.error());
    while (!undone && group.size() < kGroupAtMost) {
        std::shared_ptr<Waiting> next = next_waiting_transaction();
        if (next == nullptr) break;
        group.push_back(next);
        if (auto marked = run_pooled("SAVEPOINT korvanel_op"); !marked.ok()) {
            next->result = marked;
            undone = marked.error();
            break;
        }
        next->result = run_guarded(*next->fn, db, guard, aborted);
        Status closed = next->result.ok() ? run_pooled("RELEASE korvanel_op") : Status{};
        if (!closed.ok()) {
            next->result = closed;
            undone = closed.error();
        } else if (!next->result.ok()) {
            // SQLite ends the whole transaction itself on some errors (a full
            // disk, an I/O error): then the others' work is gone with it.
            if (aborted || !db.in_transaction()) {
                undone = next->result.error();
            } else if (auto back = run_pooled("ROLLBACK TO korvanel_op"); !back.ok()) {
                undone = back.error();
            } else if (auto released = run_pooled("RELEASE korvanel_op"); !released.ok()) {
                undone = released.error();
            }
        }
    }
    if (!undone) {
        if (db.in_transaction()) {
            if (auto committed = run_pooled("COMMIT"); !committed.ok()) undone = committed.error();
        } else {
            // An operation that ended the transaction on its own: what the
            // group wrote after that is not where its callers believe it is.
            undone = Error("store_transaction_left_open", "transaction ended inside an operation");
        }
    }
    if (!undone) {
        // One that failed inside its savepoint for lack of space says more
        // about the disk than the others' commit.
        const auto short_of_space = std::find_if(group.begin(), group.end(), [](const auto& w) {
            return !w->result.ok() && storage_space::is_out_of_space(w->result.error());
        });
        note_space(short_of_space == group.end() ? Status{} : (*short_of_space)->result,
                   sqlite3_total_changes64(db.handle()) > changes_before);
        return;
    }
    note_space(*undone, false);
    roll_back_what_is_open(db, guard);
    for (const auto& w : group) {
        if (w->result.ok()) {
            w->result = Error("store_not_committed", "transaction not committed").with_cause(*undone);
        }
    }
}

Status Store::run_alone(const std::function<Status(Db&)>& fn) {
    auto guard = conn_.lock();
    if (!guard.ok()) return database_lock_poisoned_error();
    Db db(**guard, true);
    const sqlite3_int64 changes_before = sqlite3_total_changes64(db.handle());
    bool aborted = false;
    Status result = run_guarded(fn, db, guard, aborted);
    if (result.ok() && db.in_transaction()) result = Error("store_transaction_left_open", "transaction left open");
    roll_back_what_is_open(db, guard);
    note_space(result, sqlite3_total_changes64(db.handle()) > changes_before);
    return result;
}

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return file_ops::io_error(ec, path.parent_path());
    }
    KV_TRY_STATUS(file_ops::make_private_database_file(path));
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    // The program's one connection writes the log through the layer that
    // gathers a commit's frames into one write.
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, wal_write_vfs_name());
    if (rc != SQLITE_OK) {
        Error cause = sqlite_error(raw, rc);
        sqlite3_close_v2(raw);
        return open_error(path, std::move(cause));
    }
    auto fail = [&](Error e) -> Error {
        sqlite3_close_v2(raw);
        return e;
    };
    rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    if (rc != SQLITE_OK) return fail(sqlite_error(raw, rc));
    Db db(raw);
    for (const char* pragma : kPragmas) {
        if (auto st = db.exec(pragma); !st.ok()) return fail(st.error());
    }
    const std::string schema(schema_script());
    if (auto st = db.exec(schema.c_str()); !st.ok()) return fail(st.error());

    std::shared_ptr<Store> store(new Store(raw, path));
    KV_TRY_STATUS(backfill_manual_timer_events(*store));
    KV_TRY_STATUS(rebuild_session_totals(*store));
    return store;
}

// ---- Shared value formats -------------------------------------------------

std::string new_id() { return new_uuid_v4(); }

std::string now_timestamp() { return time::format_rfc3339_millis(time::now_utc()); }

std::string monotonic_timestamp() { return time::process_clock().next_text(); }

std::string normalize_key(std::string_view text) {
    return korvanel::text::to_lower_full(korvanel::text::collapse_whitespace(text));
}

// ---- Open steps -------------------------------------------------------------

Status backfill_manual_timer_events(Store& store) {
    return store.with_connection([](Db& db) { return db.exec(kBackfillManualEvents); });
}

Status rebuild_session_totals(Store& store) {
    return store.with_transaction([](Db& db) -> Status {
        // std::map orders the pairs by bytes, the order the rows are written in.
        std::map<std::pair<std::string, std::string>, Decimal> sums;
        KV_TRY(auto read, db.prepare("SELECT session_id,source,amount_vnd FROM donations WHERE "
                                     "status='accepted' AND archived_at IS NULL"));
        while (true) {
            KV_TRY(bool row, read.step());
            if (!row) break;
            Decimal amount;
            // Scientific notation too: an earlier import stored "1e5" as given.
            if (!read.column_is_null(2)) {
                KV_TRY(amount, Decimal::parse_plain_or_scientific(read.column_text(2)));
            }
            Decimal& sum = sums[{read.column_text(0), read.column_text(1)}];
            KV_TRY(sum, sum.add(amount));
        }
        KV_TRY_STATUS(db.exec("DELETE FROM session_source_totals"));
        KV_TRY(auto insert, db.prepare("INSERT INTO session_source_totals(session_id,source,"
                                       "total_vnd) VALUES(?,?,?)"));
        for (const auto& [key, sum] : sums) {
            KV_TRY_STATUS(insert.reset());
            KV_TRY_STATUS(
                insert.bind_text(1, key.first).bind_text(2, key.second).bind_text(3, sum.to_string()).run());
        }
        return {};
    });
}

Result<std::string> ensure_session(Store& store, std::string_view name) {
    return store.transaction([&](Db& db) -> Result<std::string> {
        const std::string now = now_timestamp();
        std::string id;
        {
            KV_TRY(auto find, db.prepare("SELECT id FROM korvanel_sessions WHERE name=?"));
            find.bind_text(1, name);
            KV_TRY(bool row, find.step());
            id = row ? find.column_text(0) : new_id();
        }
        KV_TRY(auto session,
               db.prepare("INSERT INTO korvanel_sessions(id,name,dry_run,active,created_at,updated_at) "
                          "VALUES(?,?,0,1,?,?) ON CONFLICT(name) DO UPDATE SET active=1,dry_run=0,"
                          "updated_at=excluded.updated_at"));
        KV_TRY_STATUS(session.bind_text(1, id).bind_text(2, name).bind_text(3, now).bind_text(4, now).run());
        KV_TRY(auto timer, db.prepare("INSERT OR IGNORE INTO timer_state(session_id,mode,"
                                      "remaining_seconds,version,updated_at) VALUES(?,'stopped',0,0,?)"));
        KV_TRY_STATUS(timer.bind_text(1, id).bind_text(2, now).run());
        KV_TRY(auto rule, db.prepare("INSERT OR IGNORE INTO timer_rules(id,session_id,config,"
                                     "created_at,updated_at) VALUES(?,?,?,?,?)"));
        KV_TRY_STATUS(rule.bind_text(1, new_id())
                          .bind_text(2, id)
                          .bind_text(3, runtime::to_text(runtime::default_timer_rule()))
                          .bind_text(4, now)
                          .bind_text(5, now)
                          .run());
        return id;
    });
}

// ---- Shutdown checks -------------------------------------------------------

Result<IntegrityReport> check_integrity(Store& store) {
    return store.connection([](Db& db) -> Result<IntegrityReport> {
        IntegrityReport report;
        {
            KV_TRY(auto st, db.prepare("PRAGMA integrity_check"));
            KV_TRY(bool row, st.step());
            if (row) report.integrity = st.column_text(0);
        }
        KV_TRY(auto fk, db.prepare("PRAGMA foreign_key_check"));
        while (true) {
            KV_TRY(bool row, fk.step());
            if (!row) break;
            ++report.violation_count;
        }
        return report;
    });
}

std::string integrity_failure_text(const IntegrityReport& report) {
    // A JSON string is the quoted, escaped form this message has always had.
    return "SQLite integrity failed during shutdown: (" + write_sorted(Json(report.integrity)) + ", " +
           std::to_string(report.violation_count) + ")";
}

Status checkpoint_wal(Store& store) {
    return store.with_connection([](Db& db) { return db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
}

}  // namespace korvanel::store
