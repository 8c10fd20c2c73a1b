// The floor under the donation road: the SQLite statements of one accepted
// donation, in the order the program runs them (timer rule and reduction rule
// reads, raw event, donation, raw status, ledger row, session total, timer
// read, update and read back), in one BEGIN IMMEDIATE transaction as the
// program does, with random row ids as the program's, on the
// program's own kind of connection (store::open: its pragmas and schema, its
// lock) with the program's background checkpoints. Nothing else: no HTTP,
// JSON, valuation, broadcast, nor the program's trip of each transaction from
// its caller's thread to the store's writer thread and back.
//
//   korvanel_sqlite_floor [events=5000] [folder=a new temporary one]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/ids.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace {

constexpr const char* kNow = "2026-12-15T21:00:00.000Z";
constexpr const char* kSession = "00000000-0000-4000-8000-000000000001";

[[noreturn]] void die(sqlite3* db, const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
    std::exit(1);
}

struct Stmt {
    sqlite3_stmt* st = nullptr;
    Stmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) die(db, sql);
    }
    ~Stmt() { sqlite3_finalize(st); }
    Stmt& text(int i, const std::string& v) {
        sqlite3_bind_text(st, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& integer(int i, long long v) {
        sqlite3_bind_int64(st, i, v);
        return *this;
    }
    // Steps to the end; returns the first column of the first row, if any.
    std::string run(sqlite3* db) {
        std::string first;
        int rc = 0;
        bool seen = false;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (!seen && sqlite3_column_text(st, 0)) first = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            seen = true;
        }
        if (rc != SQLITE_DONE) die(db, sqlite3_sql(st));
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        return first;
    }
};


}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 5000;
    std::filesystem::path folder = argc > 2 ? std::filesystem::path(argv[2])
                                            : std::filesystem::temp_directory_path() / "korvanel-sqlite-floor";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto path = folder / "floor.sqlite";
    auto made = korvanel::store::open(path);
    if (!made.ok()) {
        std::fprintf(stderr, "open: %s\n", made.error().full_text().c_str());
        return 1;
    }
    std::shared_ptr<korvanel::store::Store> store = *made;
    // The raw handle is used only inside the store's lock, as the program does.
    sqlite3* db = nullptr;
    (void)store->with_connection([&](korvanel::store::Db& held) {
        db = held.handle();
        return korvanel::Status{};
    });
    {
        Stmt s(db, "INSERT OR IGNORE INTO korvanel_sessions(id,name,created_at,updated_at) VALUES(?,'floor',?,?)");
        s.text(1, kSession).text(2, kNow).text(3, kNow).run(db);
        Stmt t(db, "INSERT OR IGNORE INTO timer_state(session_id,mode,remaining_seconds,version,updated_at) "
                   "VALUES(?,'stopped',0,0,?)");
        t.text(1, kSession).text(2, kNow).run(db);
        Stmt r(db, "INSERT OR IGNORE INTO timer_rules(id,session_id,config,created_at,updated_at) "
                   "VALUES('floor-rule',?,'{\"vndPerUnit\":\"10000\",\"secondsPerUnit\":60}',?,?)");
        r.text(1, kSession).text(2, kNow).text(3, kNow).run(db);
    }

    Stmt rule(db, "SELECT config FROM timer_rules WHERE session_id=?");
    Stmt timer(db, "SELECT session_id,mode,deadline,remaining_seconds,version,updated_at FROM timer_state "
                   "WHERE session_id=?");
    Stmt raw(db, "INSERT INTO raw_events(id,session_id,source,external_id,event_type,payload,normalized,status,"
                 "occurred_at,received_at) VALUES(?,?,?,?,?,?,?,'pending',?,?)");
    Stmt donation(db, "INSERT INTO donations(id,session_id,raw_event_id,source,external_id,event_type,donor_id,"
                      "donor_name,donor_avatar,message,quantity,membership_level,original_amount,"
                      "original_currency,amount_vnd,valuation_method,fx_rate,fx_provider,fx_rate_timestamp,"
                      "status,review_reason,added_seconds,rule_snapshot,occurred_at,created_at,updated_at) "
                      "VALUES(?,?,?,?,?,?,NULL,NULL,NULL,NULL,1,NULL,?,'VND',?,'exact',NULL,NULL,NULL,'accepted',"
                      "NULL,?,?,?,?,?)");
    Stmt ledger(db, "INSERT INTO timer_ledger(id,session_id,event_id,delta_seconds,reason,actor,created_at) "
                    "VALUES(?,?,?,?,?,?,?)");
    Stmt move(db, "UPDATE timer_state SET deadline=NULL,remaining_seconds=remaining_seconds+?,version=version+1,"
                  "updated_at=? WHERE session_id=?");
    Stmt reduction(db, "SELECT value FROM settings WHERE key=?");
    const std::string reduction_key = std::string("reduction_rule:") + kSession;
    Stmt total(db, "SELECT total_vnd FROM session_source_totals WHERE session_id=? AND source=?");
    Stmt upsert(db, "INSERT INTO session_source_totals(session_id,source,total_vnd) VALUES(?,?,?) "
                    "ON CONFLICT(session_id,source) DO UPDATE SET total_vnd=excluded.total_vnd");
    Stmt status(db, "UPDATE raw_events SET status=?,error=NULL WHERE id=?");

    // The program's background checkpoints. Their last step runs on the
    // store's connection between two transactions: the program queues it to
    // the store's writer; here the loop below, itself one operation on the
    // writer, runs it between two of its transactions while the checkpoint
    // thread waits for it.
    std::mutex handoff_mutex;
    std::condition_variable handoff_wake;
    bool last_step_due = false, loop_over = false;
    korvanel::Status last_step_status;
    auto checkpoints = korvanel::store::BackgroundCheckpoints::start(store, [&]() -> korvanel::Status {
        std::unique_lock lock(handoff_mutex);
        if (loop_over) return {};
        last_step_due = true;
        handoff_wake.wait(lock, [&] { return !last_step_due; });
        return last_step_status;
    });
    if (!checkpoints.ok()) {
        std::fprintf(stderr, "checkpoints: %s\n", checkpoints.error().full_text().c_str());
        return 1;
    }
    auto finish_checkpoint = [&](bool last) {
        std::lock_guard lock(handoff_mutex);
        loop_over = last;
        if (!last_step_due) return;
        last_step_status = last ? korvanel::Status{}
                                : korvanel::store::Db(db).exec("PRAGMA wal_checkpoint(PASSIVE)");
        last_step_due = false;
        handoff_wake.notify_all();
    };
    Stmt begin(db, "BEGIN IMMEDIATE");
    Stmt commit(db, "COMMIT");

    // The texts have the shape and size of the dashboard route's rows: its
    // raw body, its normalized document (which carries the event's own id and
    // time) and the snapshot of the default rules. Shorter texts made a floor
    // that wrote less than the road does.
    const std::string payload =
        R"({"amount":"50000","currency":"VND","normalizedAmount":"50000","origin":"manual_money"})";
    auto normalized_for = [](const std::string& external) {
        return R"({"allowZeroAmount":false,"donor":{},"externalId":")" + external +
               R"(","occurredAt":"2026-12-15T21:00:00.000000000Z","originalMoney":{"amount":"50000","currency":"VND"},)"
               R"("quantity":1,"source":"manual","type":"donation","valuation":{"amountVnd":"50000","method":"exact",)"
               R"("originalAmount":"50000","originalCurrency":"VND"}})";
    };
    const std::string snapshot =
        R"({"timerRule":{"vndPerUnit":"10000","secondsPerUnit":60},"reductionRule":{"enabled":true,)"
        R"("sameAsTimerRule":true,"vndPerUnit":"10000","secondsPerUnit":60,"pattern":"[GIẢM]","caseSensitive":false}})";
    const std::string reason = "manual:donation:50000VND";
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(events));
    long long sum = 0;
    const auto start = std::chrono::steady_clock::now();
    // Every event's transaction runs on the store's writer thread, as the
    // program's do, but the loop is handed to it once, not every event.
    auto ran = store->with_connection([&](korvanel::store::Db&) {
        for (int i = 0; i < events; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            // Random ids as the program's rows have: they land all over the
            // indexes, not at their ends.
            const std::string raw_id = korvanel::new_uuid_v4(), donation_id = korvanel::new_uuid_v4(),
                              ledger_id = korvanel::new_uuid_v4();
            const std::string external = "manual:" + korvanel::new_uuid_v4();
            const std::string normalized = normalized_for(external);
            sum += 50000;
            {
                begin.run(db);
                rule.text(1, kSession).run(db);
                reduction.text(1, reduction_key).run(db);
                raw.text(1, raw_id).text(2, kSession).text(3, "manual").text(4, external).text(5, "donation")
                    .text(6, payload).text(7, normalized).text(8, kNow).text(9, kNow).run(db);
                donation.text(1, donation_id).text(2, kSession).text(3, raw_id).text(4, "manual").text(5, external)
                    .text(6, "donation").text(7, "50000").text(8, "50000").integer(9, 300)
                    .text(10, snapshot).text(11, kNow).text(12, kNow).text(13, kNow).run(db);
                status.text(1, "processed").text(2, raw_id).run(db);
                ledger.text(1, ledger_id).text(2, kSession).text(3, donation_id).integer(4, 300).text(5, reason)
                    .text(6, "system").text(7, kNow).run(db);
                total.text(1, kSession).text(2, "manual").run(db);
                upsert.text(1, kSession).text(2, "manual").text(3, std::to_string(sum)).run(db);
                timer.text(1, kSession).run(db);
                move.integer(1, 300).text(2, kNow).text(3, kSession).run(db);
                timer.text(1, kSession).run(db);
                commit.run(db);
            }
            micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            finish_checkpoint(false);
        }
        return korvanel::Status{};
    });
    if (!ran.ok()) {
        std::fprintf(stderr, "donations: %s\n", ran.error().full_text().c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("floor_events=%d floor_events_per_second=%.0f floor_tx_p50_us=%.1f floor_tx_p99_us=%.1f\n", events,
                events / seconds, at(0.50), at(0.99));
    finish_checkpoint(true);
    (*checkpoints)->stop();
    std::filesystem::remove_all(folder);
    return 0;
}
