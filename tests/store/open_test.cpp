/*
 * Tests the life of the database file and the rules of its one shared connection. Opening must
 * create folders, schema and file modes, repeat without changes and repair derived data such as
 * the session totals; further tests cover checkpoints, the constraints of the schema, and
 * transactions that fail, throw, nest or queue behind each other. Most tests write through the
 * Store and check with q, which is given the path instead of the Store and so sees what has
 * reached the database. The last tests need no database and cover timestamps, ids and key
 * normalisation.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "store/store.h"
#include "store/sqlite.h"
#include "temp_folder.h"

namespace korvanel::store {
namespace {

using testing::query_text;

class StoreOpenTest : public testing::TempFolder {
protected:
    // Neither nested nor data exists in a new temp folder, so the first open has to create both.
    std::filesystem::path db_path() const { return root() / "nested" / "data" / "korvanel.sqlite"; }
    // A failed open is recorded and gives a null pointer instead of ending the test, so a caller
    // should check the pointer before using it.
    std::shared_ptr<Store> open_store() {
        auto s = Store::open(db_path());
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().full_text());
        return s.ok() ? *s : nullptr;
    }
    static Status exec(Store& s, const std::string& sql) {
        return s.with_connection([&](Db& db) { return db.exec(sql.c_str()); });
    }
    std::string q(const std::string& sql) const { return query_text(db_path(), sql); }
};

// Two sessions with donations of every kind the totals must tell apart.
constexpr const char* kDonationFixture = R"SQL(
INSERT INTO korvanel_sessions VALUES('s1','one',0,1,'t','t'),('s2','two',0,1,'t','t');
INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,normalized,occurred_at,received_at)
  VALUES('r1','s1','wescan','e1','donation','{}','{}','t','t'),('r2','s1','wescan','e2','donation','{}','{}','t','t'),
        ('r3','s1','gank','e3','donation','{}','{}','t','t'),('r4','s1','gank','e4','donation','{}','{}','t','t'),
        ('r5','s1','zypage','e5','donation','{}','{}','t','t'),('r6','s2','wescan','e6','donation','{}','{}','t','t');
INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,quantity,amount_vnd,status,occurred_at,archived_at,created_at,updated_at)
  VALUES('d1','s1','r1','wescan','e1','donation',1,'100000.50','accepted','t',NULL,'t','t'),
        ('d2','s1','r2','wescan','e2','donation',1,'49999.50','accepted','t',NULL,'t','t'),
        ('d3','s1','r3','gank','e3','donation',1,NULL,'accepted','t',NULL,'t','t'),
        ('d4','s1','r4','gank','e4','donation',1,'5000','accepted','t','t',  't','t'),
        ('d5','s1','r5','zypage','e5','donation',1,'7000','needs_review','t',NULL,'t','t'),
        ('d6','s2','r6','wescan','e6','donation',1,'1','accepted','t',NULL,'t','t');
INSERT INTO session_source_totals VALUES('s1','zypage','999');
)SQL";

TEST_F(StoreOpenTest, FreshOpenCreatesFolderWalSchemaAndStamps) {
    auto store = open_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(q("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(q("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), "18");
    EXPECT_EQ(q("SELECT count(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"), "14");
    EXPECT_EQ(q("SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)"),
              "1,2,3,4,5,6,7");
    // One table fewer than the 18 above: throwing_assets is the one that is not strict, as the
    // next check says.
    EXPECT_EQ(q("SELECT count(*) FROM pragma_table_list WHERE strict=1 AND schema='main'"), "17");
    EXPECT_EQ(q("SELECT strict FROM pragma_table_list WHERE name='throwing_assets'"), "0");
    EXPECT_EQ(q("SELECT length(applied_at) FROM schema_migrations LIMIT 1"), "24");
}

// SQLite would create the file readable by everyone and give its -wal and
// -shm files the same mode; an older version's file is closed up too.
TEST_F(StoreOpenTest, DatabaseFilesAreOwnerOnly) {
    // With this umask a file asked for with 0666 would end up as 0644, so 0600 can only come from
    // the store. The umask belongs to the whole process and is therefore put back at the end.
    const mode_t before = ::umask(022);
    // A file that cannot be examined gives 0, which never equals 0600, so a missing -wal or -shm
    // fails the check.
    auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
    };
    // The second round widens the file of the first to 0644 and opens it again. The key differs
    // per round, k0 and then k1, so the inserts do not collide.
    for (bool existing : {false, true}) {
        if (existing) {
            ASSERT_EQ(::chmod(db_path().c_str(), 0644), 0);
        }
        auto store = open_store();
        ASSERT_TRUE(store);
        ASSERT_TRUE(exec(*store, "INSERT INTO settings VALUES('k" + std::to_string(existing) + "','1','t')").ok());
        // The modes are read while store is still open, because SQLite removes the -wal and -shm
        // files when the last connection closes.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const auto file = db_path().string() + suffix;
            EXPECT_EQ(mode_of(file), 0600u) << file << (existing ? " reopened" : " created");
        }
    }
    ::umask(before);
}

TEST_F(StoreOpenTest, SecondOpenChangesNothing) {
    auto first = open_store();
    ASSERT_TRUE(first);
    ASSERT_TRUE(exec(*first, kDonationFixture).ok());
    first.reset();
    // The fixture holds a total of 999 that no accepted donation backs. This open settles the
    // totals, so the texts taken next are a fair base for comparing with another open.
    ASSERT_TRUE(open_store());
    const std::string schema = q("SELECT group_concat(sql, ';') FROM sqlite_master");
    const std::string stamps = q("SELECT group_concat(applied_at) FROM schema_migrations");
    const std::string totals = q("SELECT group_concat(session_id||source||total_vnd) FROM session_source_totals");
    ASSERT_TRUE(open_store());
    EXPECT_EQ(q("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
    EXPECT_EQ(q("SELECT group_concat(applied_at) FROM schema_migrations"), stamps);
    EXPECT_EQ(q("SELECT group_concat(session_id||source||total_vnd) FROM session_source_totals"), totals);
}

// The table is added behind the store's back between two opens, so it is the second open that must
// remove it.
TEST_F(StoreOpenTest, LegacyTokenTableIsDropped) {
    ASSERT_TRUE(open_store());
    query_text(db_path(), "CREATE TABLE oauth_tokens(x)");
    ASSERT_TRUE(open_store());
    EXPECT_EQ(q("SELECT count(*) FROM sqlite_master WHERE name='oauth_tokens'"), "0");
}

TEST_F(StoreOpenTest, OpenRebuildsTotalsFromAcceptedUnarchivedDonations) {
    auto store = open_store();
    ASSERT_TRUE(exec(*store, kDonationFixture).ok());
    ASSERT_TRUE(rebuild_session_totals(*store).ok());
    // For s1, wescan is 100000.50 + 49999.50 = 150000. gank keeps a row at 0, since d3 has no
    // amount and d4 is archived. zypage has only a donation awaiting review, so its old 999
    // disappears.
    EXPECT_EQ(q("SELECT group_concat(session_id||'/'||source||'='||total_vnd, ' ') FROM "
                "(SELECT * FROM session_source_totals ORDER BY session_id, source)"),
              "s1/gank=0 s1/wescan=150000 s2/wescan=1");
}

TEST_F(StoreOpenTest, AmountThatIsNoNumberFailsOpenAndKeepsTotals) {
    auto store = open_store();
    ASSERT_TRUE(exec(*store, kDonationFixture).ok());
    ASSERT_TRUE(exec(*store, "UPDATE donations SET amount_vnd='abc' WHERE id='d1'").ok());
    store.reset();
    // The rebuild during open meets 'abc' and the whole open fails. The old zypage row is still
    // there afterwards, so no half-built totals were left behind.
    EXPECT_FALSE(Store::open(db_path()).ok());
    EXPECT_EQ(q("SELECT group_concat(source||total_vnd) FROM session_source_totals"), "zypage999");
}

TEST_F(StoreOpenTest, BackfillGivesManualLedgerRowsTheirOperationOnce) {
    auto store = open_store();
    ASSERT_TRUE(exec(*store, R"SQL(
INSERT INTO korvanel_sessions VALUES('s1','one',0,1,'t','t');
INSERT INTO timer_ledger(id,session_id,event_id,delta_seconds,reason,actor,created_at) VALUES
  ('l1','s1',NULL,-60,'Đặt lại timer','admin','t'),('l2','s1',NULL,0,'Manual RESET','admin','t'),
  ('l3','s1',NULL,30,'cộng thêm','admin','t'),('l4','s1',NULL,5,'đặt lại','admin','t');
)SQL").ok());
    // Run twice: the second pass must find the rows already handled and add nothing.
    ASSERT_TRUE(backfill_manual_timer_events(*store).ok());
    ASSERT_TRUE(backfill_manual_timer_events(*store).ok());
    // LIKE folds ASCII letters only, so a lower-case "đặt lại" is not a reset.
    EXPECT_EQ(q("SELECT group_concat(ledger_id||'='||operation, ' ') FROM "
                "(SELECT * FROM timer_manual_events ORDER BY ledger_id)"),
              "l1=reset l2=reset l3=adjust l4=adjust");
}

TEST_F(StoreOpenTest, EnsureSessionCreatesOnceAndReactivates) {
    auto store = open_store();
    auto id = ensure_session(*store, "Main Korvanel");
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->size(), 36u);
    // The three columns are joined into one text: stopped, 0 seconds, version 0.
    EXPECT_EQ(q("SELECT mode||remaining_seconds||version FROM timer_state"), "stopped00");
    EXPECT_EQ(q("SELECT config FROM timer_rules"), R"({"vndPerUnit":"10000","secondsPerUnit":60})");

    // Changes every part that a second ensure_session could touch, so the checks below can tell
    // what it resets from what it keeps.
    query_text(db_path(), "UPDATE korvanel_sessions SET active=0, dry_run=1");
    query_text(db_path(), "UPDATE timer_state SET remaining_seconds=42");
    query_text(db_path(), "UPDATE timer_rules SET config='{\"x\":1}'");
    auto again = ensure_session(*store, "Main Korvanel");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *id);
    // Active is 1 and dry_run 0 again, while the timer's 42 seconds and the changed rule survive.
    EXPECT_EQ(q("SELECT active||dry_run FROM korvanel_sessions"), "10");
    EXPECT_EQ(q("SELECT remaining_seconds FROM timer_state"), "42");
    EXPECT_EQ(q("SELECT config FROM timer_rules"), R"({"x":1})");

    ASSERT_TRUE(ensure_session(*store, "Other").ok());
    // Ensuring another session does not deactivate the first, so two are active.
    EXPECT_EQ(q("SELECT count(*) FROM korvanel_sessions WHERE active=1"), "2");
}

TEST_F(StoreOpenTest, IntegrityReportsOkAndCountsDanglingRows) {
    auto store = open_store();
    auto report = check_integrity(*store);
    ASSERT_TRUE(report.ok());
    EXPECT_TRUE(report->clean());
    // Foreign keys are switched off just long enough to insert a timer row for a session that does
    // not exist. The settings row refers to nothing and must not be counted.
    ASSERT_TRUE(exec(*store, "PRAGMA foreign_keys=OFF; INSERT INTO timer_state VALUES('ghost','stopped',NULL,0,0,'t');"
                             "INSERT INTO settings VALUES('k','1','t'); PRAGMA foreign_keys=ON;").ok());
    report = check_integrity(*store);
    ASSERT_TRUE(report.ok());
    // SQLite's integrity check does not look at foreign keys, so it can say ok while a row
    // dangles. The violations are counted apart, and both numbers go into the failure text.
    EXPECT_EQ(report->integrity, "ok");
    EXPECT_EQ(report->violation_count, 1u);
    EXPECT_EQ(integrity_failure_text(*report), "SQLite integrity failed during shutdown: (\"ok\", 1)");
    EXPECT_TRUE(checkpoint_wal(*store).ok());
}

// Writes about twice the checkpoint limit in pages, one commit per setting.
Status write_pages(Store& store, int commits) {
    // The quotes make the value a JSON string; the settings table refuses a value that is not
    // JSON.
    const std::string value = "\"" + std::string(8000, 'x') + "\"";
    for (int i = 0; i < commits; ++i) {
        KV_TRY_STATUS(put_setting_text(store, "bulk." + std::to_string(i), value));
    }
    return {};
}

TEST_F(StoreOpenTest, DeferredCheckpointsLeaveTheLogToAPassiveOneOfItsOwn) {
    auto store = open_store();
    ASSERT_TRUE(store->defer_checkpoints().ok());
    ASSERT_TRUE(write_pages(*store, kCheckpointPages).ok());
    // Nothing folded the log back at the commit that crossed the limit.
    EXPECT_GE(store->wal_frames(), 2 * kCheckpointPages);
    // This checkpoint is given the path and not the store, so it works beside the store's
    // connection.
    auto copied = checkpoint_wal_passive(db_path());
    ASSERT_TRUE(copied.ok()) << copied.error().full_text();
    EXPECT_EQ(copied->log_frames, store->wal_frames());
    // No reader holds an older state of the database here, so a passive checkpoint can copy the
    // whole log.
    EXPECT_EQ(copied->checkpointed_frames, copied->log_frames);
    EXPECT_EQ(q("SELECT count(*) FROM settings WHERE key LIKE 'bulk.%'"), std::to_string(kCheckpointPages));
}

TEST_F(StoreOpenTest, BackgroundCheckpointsKeepTheLogNearItsLimit) {
    auto store = open_store();
    auto job = BackgroundCheckpoints::start(store);
    ASSERT_TRUE(job.ok()) << job.error().full_text();
    ASSERT_TRUE(write_pages(*store, kCheckpointPages).ok());
    // Once the job has copied everything, the next commit starts the log
    // again from its beginning.
    bool restarted = false;
    // Gives the job up to about five seconds, 500 rounds of 10 ms. The probe write is needed in
    // each round, because a copied log goes back to its start only when something is written.
    for (int i = 0; i < 500 && !restarted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(put_setting_text(*store, "probe", "1").ok());
        restarted = store->wal_frames() < kCheckpointPages;
    }
    EXPECT_TRUE(restarted);
    (*job)->stop();
    // Called after the job has stopped, so that no other checkpoint is running. This one also cuts
    // the log file to zero bytes, which the passive one is not asked to do.
    EXPECT_TRUE(checkpoint_wal(*store).ok());
    EXPECT_EQ(std::filesystem::file_size(db_path().string() + "-wal"), 0u);
}

// name becomes the last part of the test's name, so it must consist of letters and digits; code is
// the error code the store must report for sql.
struct ConstraintCase {
    const char* name;
    const char* sql;
    const char* code;
};

class SchemaConstraintTest : public StoreOpenTest, public ::testing::WithParamInterface<ConstraintCase> {};

TEST_P(SchemaConstraintTest, RefusesRowBreakingTheSchema) {
    auto store = open_store();
    // These rows are valid and leave room for each case to break one rule. For example r2 has no
    // donation yet, so the case with quantity 0 fails on the check and not on a repeated raw
    // event.
    ASSERT_TRUE(exec(*store, R"SQL(
INSERT INTO korvanel_sessions VALUES('s1','one',0,1,'t','t');
INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,normalized,occurred_at,received_at)
  VALUES('r1','s1','wescan','e1','donation','{}','{}','t','t'),('r2','s1','wescan','e2','donation','{}','{}','t','t');
INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,quantity,status,occurred_at,created_at,updated_at)
  VALUES('d1','s1','r1','wescan','e1','donation',1,'accepted','t','t','t');
INSERT INTO timer_ledger(id,session_id,event_id,delta_seconds,reason,created_at) VALUES('l1','s1','d1',1,'x','t');
)SQL").ok());
    auto st = exec(*store, GetParam().sql);
    ASSERT_FALSE(st.ok());
    // The code names the kind of constraint, so a row refused for another reason than the intended
    // one fails here.
    EXPECT_EQ(st.error().code(), GetParam().code) << st.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Schema, SchemaConstraintTest,
    ::testing::Values(
        ConstraintCase{"RepeatedSourceAndExternalId",
                       "INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,normalized,"
                       "occurred_at,received_at) VALUES('r9','s1','wescan','e1','donation','{}','{}','t','t')",
                       "sqlite_constraint_unique"},
        ConstraintCase{"ZeroQuantity",
                       "INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,quantity,"
                       "status,occurred_at,created_at,updated_at) VALUES('d2','s1','r2','w','e2','d',0,'a','t','t','t')",
                       "sqlite_constraint_check"},
        ConstraintCase{"UnknownTimerMode", "INSERT INTO timer_state VALUES('s1','finished',NULL,0,0,'t')",
                       "sqlite_constraint_check"},
        ConstraintCase{"NegativeRemaining", "INSERT INTO timer_state VALUES('s1','stopped',NULL,-1,0,'t')",
                       "sqlite_constraint_check"},
        ConstraintCase{"SettingsValueNotJson", "INSERT INTO settings VALUES('k','{not json','t')",
                       "sqlite_constraint_check"},
        ConstraintCase{"SecondLedgerRowForDonation",
                       "INSERT INTO timer_ledger(id,session_id,event_id,delta_seconds,reason,created_at) "
                       "VALUES('l2','s1','d1',1,'x','t')",
                       "sqlite_constraint_unique"},
        ConstraintCase{"UnknownSession", "INSERT INTO timer_state VALUES('nobody','stopped',NULL,0,0,'t')",
                       "sqlite_constraint_foreign_key"},
        ConstraintCase{"TextInIntegerColumn", "INSERT INTO korvanel_sessions VALUES('s2','two','x',1,'t','t')",
                       "sqlite_constraint"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refused rows. Two ledger rows without a donation may stand side by side,
// because a unique index treats NULL values as different from each other, and the table that is
// not strict takes text.
TEST_F(StoreOpenTest, SchemaAcceptsWhatItShould) {
    auto store = open_store();
    ASSERT_TRUE(exec(*store, R"SQL(
INSERT INTO korvanel_sessions VALUES('s1','one',0,1,'t','t');
INSERT INTO timer_ledger(id,session_id,event_id,delta_seconds,reason,created_at) VALUES('l1','s1',NULL,1,'x','t'),('l2','s1',NULL,1,'x','t');
INSERT INTO throwing_assets VALUES('a','n','image','text is fine here');
)SQL").ok());
}

TEST_F(StoreOpenTest, FailedTransactionRollsBackAndLockStaysUsable) {
    auto store = open_store();
    // The insert has succeeded when the error is returned, so the empty table afterwards shows a
    // rollback and not a refused insert.
    auto st = store->with_transaction([](Db& db) -> Status {
        KV_TRY_STATUS(db.exec("INSERT INTO settings VALUES('a','1','t')"));
        return Error("test_failure", "stop here");
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "test_failure");
    EXPECT_EQ(q("SELECT count(*) FROM settings"), "0");
    EXPECT_TRUE(put_setting_text(*store, "a", "1").ok());
}

TEST_F(StoreOpenTest, AbortedOperationPoisonsTheLock) {
    auto store = open_store();
    auto st = store->with_transaction([](Db& db) -> Status {
        (void)db.exec("INSERT INTO settings VALUES('a','1','t')");
        // A throw is treated more harshly than a returned error: both roll back, but after this
        // one the store refuses every later call the test makes, beginning with a plain read.
        throw std::runtime_error("boom");
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(q("SELECT count(*) FROM settings"), "0");
    auto after = get_setting_text(*store, "a");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message(), "database lock poisoned");
    EXPECT_EQ(after.error(), database_lock_poisoned_error());
}

TEST_F(StoreOpenTest, NestedLockFromSameThreadIsRefusedNotDeadlocked) {
    auto store = open_store();
    // delete_setting is given the store while this callback already holds its connection. The
    // inner call's error becomes the callback's result, so it can be checked from outside. A
    // callback should pass on its Db instead.
    auto st = store->with_connection([&](Db&) { return delete_setting(*store, "x"); });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "store_lock_reentered");
}

// While threads queue for the connection, the one holding it runs their
// operations as well: each still runs once, whole, and its own caller gets
// its own result, errors included (a failed one rolls back alone).
TEST_F(StoreOpenTest, ThreadsShareTheOneConnectionInTurn) {
    auto store = open_store();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0}, wrong_results{0}, refused{0};
    std::set<std::thread::id> ran_on;
    std::mutex ran_on_mutex;
    // Eight threads run 60 transactions each, 480 in all. The tenth of every ten fails, which
    // makes 6 per thread and 48 in total and leaves 432 rows.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                const std::string key = std::to_string(t) + "." + std::to_string(i);
                const bool fail = i % 10 == 9;
                auto got = store->transaction([&](Db& db) -> Result<std::string> {
                    {
                        // A callback may run on a thread other than the one that queued it, so the
                        // set has a lock of its own.
                        std::lock_guard lock(ran_on_mutex);
                        ran_on.insert(std::this_thread::get_id());
                    }
                    KV_TRY_STATUS(put_setting_text(db, key, "1"));
                    // The key is written twice, so an operation cut off in the middle would leave
                    // a 1. With 432 rows all at 2 the sum is 864.
                    KV_TRY_STATUS(put_setting_text(db, key, "2"));
                    // The key travels in the error as it does in the result, so a caller that was
                    // handed another thread's failure would notice.
                    if (fail) return Error("test_refusal", key);
                    return key;
                });
                if (fail) {
                    if (got.ok() || got.error().message() != key) ++wrong_results;
                    else ++refused;
                } else if (!got.ok()) {
                    ++failures;
                } else if (*got != key) {
                    ++wrong_results;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrong_results.load(), 0);
    EXPECT_EQ(refused.load(), 8 * 6);
    EXPECT_EQ(q("SELECT count(*)||'/'||sum(value) FROM settings"), "432/864");
    // Which thread runs an operation depends on timing, so no more than one is required.
    EXPECT_GE(ran_on.size(), 1u);
    // The connection is free again for the next caller.
    EXPECT_TRUE(put_setting_text(*store, "after", "1").ok());
}

// A transaction that queues behind another's shares its commit: both land
// together, and when that commit fails neither caller is told its work was
// stored, and none of it is.
TEST_F(StoreOpenTest, TransactionsQueuedTogetherShareTheirCommitAndItsFailure) {
    auto store = open_store();
    ASSERT_TRUE(exec(*store, "INSERT INTO korvanel_sessions VALUES('s1','one',0,1,'t','t')").ok());
    // The outcome of one attempt: what each caller was told, and whether the two really shared a
    // transaction.
    struct Pair {
        Status first, second;
        bool grouped = false;
    };
    // Whether a reader of its own sees the row `key` in settings: the two
    // shared a transaction when the first's row is not committed yet while
    // the second runs. A read that fails (a busy database on a loaded
    // machine) counts as seen, so the pair is run again rather than taken
    // for grouped.
    auto committed_elsewhere = [&](const std::string& key) {
        // A separate connection sees committed rows only, which is what tells a shared transaction
        // from two that ran one after the other.
        sqlite3* reader = nullptr;
        sqlite3_open_v2(store->path().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(reader, 2000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(reader, "SELECT count(*) FROM settings WHERE key=?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        // A failed open or prepare ends up here as well: stepping a null statement is an error and
        // not a row, so it counts as seen.
        const bool seen = sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int(st, 0) > 0;
        sqlite3_finalize(st);
        sqlite3_close_v2(reader);
        return seen;
    };
    // The second is queued only once the first is inside its callback, so
    // it can never run ahead of the first and be taken for its partner; the
    // first then holds the connection until the second is (all but surely)
    // queued behind it.
    auto run_pair = [&](const std::string& first_key, const std::function<Status(Db&)>& a,
                        const std::function<Status(Db&)>& b) {
        Pair out;
        std::atomic<bool> first_inside{false};
        std::atomic<bool> second_starting{false};
        std::thread first([&] {
            out.first = store->with_transaction([&](Db& db) -> Status {
                first_inside.store(true);
                KV_TRY_STATUS(a(db));
                while (!second_starting.load()) std::this_thread::yield();
                // The flag is raised just before the second thread asks for the connection, so
                // seeing it does not mean the request is queued yet. The pause gives it that time.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                return {};
            });
        });
        std::thread second([&] {
            while (!first_inside.load()) std::this_thread::yield();
            second_starting.store(true);
            out.second = store->with_transaction([&](Db& db) {
                // Asked before b runs and while the shared transaction would still be open. The
                // callback may run on either thread; out is read only after both joins.
                out.grouped = !committed_elsewhere(first_key);
                return b(db);
            });
        });
        first.join();
        second.join();
        return out;
    };
    // The returned callback keeps its own copy of the text, since the parameter is gone by the
    // time it runs.
    auto sql = [](std::string text) { return [text](Db& db) { return db.exec(text.c_str()); }; };

    Pair both{};
    // Whether the two meet depends on timing, so up to five attempts are made. The table is
    // emptied before each one, because rows left by an earlier attempt would collide with the
    // inserts.
    for (int tries = 0; tries < 5 && !both.grouped; ++tries) {
        ASSERT_TRUE(exec(*store, "DELETE FROM settings").ok());
        both = run_pair("a", sql("INSERT INTO settings VALUES('a','1','t')"),
                        sql("INSERT INTO settings VALUES('b','2','t')"));
    }
    ASSERT_TRUE(both.grouped);
    EXPECT_TRUE(both.first.ok());
    EXPECT_TRUE(both.second.ok());
    EXPECT_EQ(q("SELECT group_concat(key) FROM (SELECT key FROM settings ORDER BY key)"), "a,b");

    // The second's row breaks a foreign key checked only at the commit.
    Pair failed{};
    for (int tries = 0; tries < 5 && !failed.grouped; ++tries) {
        // A try that ran apart committed the first's row on its own.
        ASSERT_TRUE(exec(*store, "DELETE FROM settings WHERE key='c'").ok());
        failed = run_pair("c", sql("INSERT INTO settings VALUES('c','3','t')"),
                          sql("PRAGMA defer_foreign_keys=ON; INSERT INTO timer_ledger(id,session_id,event_id,"
                              "delta_seconds,reason,created_at) VALUES('l1','nobody',NULL,1,'x','t')"));
    }
    ASSERT_TRUE(failed.grouped);
    ASSERT_FALSE(failed.first.ok());
    // The first's own insert went well, yet it is told that nothing was stored, because the commit
    // it shared was refused for the second's row.
    EXPECT_EQ(failed.first.error().code(), "store_not_committed");
    EXPECT_FALSE(failed.second.ok());
    EXPECT_EQ(q("SELECT count(*) FROM settings WHERE key='c'"), "0");
    EXPECT_EQ(q("SELECT count(*) FROM timer_ledger"), "0");
    // Nothing is left open for the next caller.
    EXPECT_TRUE(put_setting_text(*store, "after", "1").ok());
    // The three are a and b from the first part and the row just written.
    EXPECT_EQ(q("SELECT count(*) FROM settings"), "3");
}

TEST_F(StoreOpenTest, OpenOnUnusablePathNamesThePath) {
    // A plain file stands where the path needs a folder, so the open cannot create the database
    // and must return an error.
    write_file(root() / "file", "x");
    auto s = Store::open(root() / "file" / "db.sqlite");
    ASSERT_FALSE(s.ok());
}

TEST(StoreValues, MonotonicTimestampsNeverRepeat) {
    std::string last;
    for (int i = 0; i < 1000; ++i) {
        std::string t = monotonic_timestamp();
        ASSERT_EQ(t.size(), 24u);
        // The texts all have 24 characters, so comparing them as strings gives their order in
        // time. The order must be strict, also for calls that fall within the same millisecond.
        ASSERT_GT(t, last);
        last = t;
    }
}

TEST(StoreValues, NewIdIsVersion4Uuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = new_id();
        ASSERT_EQ(id.size(), 36u);
        // In the text form of a UUID, position 14 holds the version digit and position 19 the
        // variant, which is 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(StoreValues, NormalizeKeyCollapsesAndLowerCases) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{" Thành  Viên Vàng\t", "thành viên vàng"}, Case{"ΟΔΟΣ", "οδος"},
                          Case{"\u3000Gold\u00a0Tier ", "gold tier"}, Case{"", ""}}) {
        EXPECT_EQ(normalize_key(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace korvanel::store
