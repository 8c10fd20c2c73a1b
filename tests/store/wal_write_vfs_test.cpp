// The store's connection keeps a commit's log frames and writes them
// together; these checks look from a second, plain connection, as the
// background checkpoint and the outside tools do.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "store/store.h"
#include "store/sqlite.h"
#include "temp_folder.h"

namespace korvanel::store {
namespace {

class WalWriteVfsTest : public testing::TempFolder {};

// A row count and the integrity check, read by a connection of its own.
struct OutsideView {
    long long rows = -1;
    std::string integrity;
};

OutsideView look_from_outside(const std::filesystem::path& path) {
    OutsideView view;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return view;
    auto first = [db](const char* sql) {
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(st, 0);
            out = text ? reinterpret_cast<const char*>(text) : "";
        }
        sqlite3_finalize(st);
        return out;
    };
    const std::string rows = first("SELECT count(*) FROM settings WHERE key LIKE 'wal-test-%'");
    view.rows = rows.empty() ? -1 : std::stoll(rows);
    view.integrity = first("PRAGMA integrity_check");
    sqlite3_close(db);
    return view;
}

Status put(Store& store, int n, std::size_t bytes) {
    return store.with_transaction([&](Db& db) -> Status {
        KV_TRY(auto st, db.prepare("INSERT INTO settings(key,value,updated_at) VALUES(?,?,'2026-12-16')"));
        const std::string value = "\"" + std::string(bytes, 'x') + "\"";
        return st.bind_text(1, "wal-test-" + std::to_string(n)).bind_text(2, value).run();
    });
}

// Small commits, and ones larger than a single write can carry, are each
// readable by another connection as soon as the commit returns.
TEST_F(WalWriteVfsTest, EveryCommitIsInTheFileWhenItReturns) {
    const auto path = root() / "k.sqlite";
    auto store = Store::open(path);
    ASSERT_TRUE(store.ok()) << store.error().full_text();
    const std::size_t sizes[] = {10, 5'000, 300'000, 10, 1'000'000, 64};
    int n = 0;
    for (std::size_t bytes : sizes) {
        ASSERT_TRUE(put(**store, n, bytes).ok());
        ++n;
        const auto view = look_from_outside(path);
        EXPECT_EQ(view.rows, n) << "after a commit of " << bytes << " bytes";
        EXPECT_EQ(view.integrity, "ok");
    }
    store->reset();
    auto again = Store::open(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(look_from_outside(path).rows, n);
}

// A log write that fails (here the file-size limit stands in for a full
// disk) fails that commit: nothing of it becomes visible, the database stays
// sound and the next commit, with room again, succeeds.
TEST_F(WalWriteVfsTest, AFailedLogWriteFailsTheCommitAndLeavesNothing) {
    const auto path = root() / "k.sqlite";
    auto store = Store::open(path);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(put(**store, 0, 10).ok());

    std::error_code ec;
    const auto wal_size = std::filesystem::file_size(path.string() + "-wal", ec);
    const auto db_size = std::filesystem::file_size(path, ec);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    signal(SIGXFSZ, SIG_IGN);
    rlimit tight = before;
    tight.rlim_cur = std::max(wal_size, db_size) + 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const Status failed = put(**store, 1, 400'000);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);

    EXPECT_FALSE(failed.ok());
    auto view = look_from_outside(path);
    EXPECT_EQ(view.rows, 1);
    EXPECT_EQ(view.integrity, "ok");
    ASSERT_TRUE(put(**store, 2, 400'000).ok());
    view = look_from_outside(path);
    EXPECT_EQ(view.rows, 2);
    EXPECT_EQ(view.integrity, "ok");
}

}  // namespace
}  // namespace korvanel::store
