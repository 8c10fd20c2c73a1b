/*
 * Exercises create_backup, which copies a profile's database, settings key and .env into a folder
 * named after the app version, and checks what it refuses, keeps and cleans up. The fixture maps a
 * temporary folder to the profile paths, and make_profile fills it through the real store. A test
 * then arranges files on disk, calls create_backup and inspects the backups folder, reading
 * databases back through query_text. A good run ends in a folder holding complete.json. Staging
 * folders named .tmp plus a suffix must not outlive a run unless they hold foreign files.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <thread>

#include "core/crypto.h"
#include "store/store.h"
#include "temp_folder.h"

namespace korvanel::store::profile_backup {
namespace {

namespace fs = std::filesystem;
using store::testing::query_text;

class ProfileBackupTest : public store::testing::TempFolder {
protected:
    ProfilePaths paths() const {
        // The .env file sits beside the data folder, not inside it, so the backup has to gather
        // from two places.
        return {root() / "data", root() / "data" / "korvanel.sqlite", root() / "data" / "settings.key",
                root() / ".env"};
    }
    fs::path backups() const { return root() / "data" / "profile-backups"; }
    // The ASSERT lines here leave just this helper when they fail; the calling test carries on
    // with a half-made profile. The store handle goes out of scope on return, so a test starts
    // without a live connection from here.
    void make_profile() {
        auto s = Store::open(paths().sqlite_path);
        ASSERT_TRUE(s.ok());
        // Setting values are JSON text, so the quotes belong to the stored value and come back in
        // the later comparisons.
        ASSERT_TRUE(put_setting_text(**s, "ui_language.v1", "\"vi\"").ok());
        write_file(paths().settings_key_file, "secret-key");
        ::chmod(paths().settings_key_file.c_str(), 0600);
        write_file(paths().env_file, "PORT=3001\n");
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
        return st.st_mode & 0777;
    }
};

TEST_F(ProfileBackupTest, FolderNameIsTheVersionDigestPrefix) {
    EXPECT_EQ(backup_folder_name("5.1.0"), crypto::sha256_hex("5.1.0").substr(0, 24));
}

TEST_F(ProfileBackupTest, FreshInstallMakesNoBackupAndNoFolder) {
    ASSERT_TRUE(create_backup(paths(), "5.1.0").ok());
    // The folder must stay absent because its mere presence counts as a sign of an old profile in
    // the next test.
    EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(ProfileBackupTest, MissingDatabaseBesideOldSignsStopsTheStart) {
    // A settings key without a database means a profile existed, so going on as a fresh install
    // would hide lost data.
    write_file(paths().settings_key_file, "k");
    auto st = create_backup(paths(), "5.1.0");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "profile_database_missing");
    EXPECT_TRUE(st.error().message().starts_with("profile_database_missing: Không tìm thấy dữ liệu cũ."));

    fs::remove(paths().settings_key_file);
    // An empty backups folder is enough of a sign by itself, now that the key is gone.
    fs::create_directories(backups());
    EXPECT_EQ(create_backup(paths(), "5.1.0").error().code(), "profile_database_missing");
}

TEST_F(ProfileBackupTest, DatabaseWithoutSettingsTable) {
    fs::create_directories(paths().data_root);
    // A valid database without a settings table and without a key passes as a fresh install.
    // Adding the key below turns the same database into an error.
    query_text(paths().sqlite_path, "CREATE TABLE other(x)");
    ASSERT_TRUE(create_backup(paths(), "5.1.0").ok());
    EXPECT_FALSE(fs::exists(backups()));
    write_file(paths().settings_key_file, "k");
    auto st = create_backup(paths(), "5.1.0");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "profile_database_empty");
    // The refusal must leave the key in place, since data sealed with it could not be opened again
    // otherwise.
    EXPECT_TRUE(fs::exists(paths().settings_key_file));
}

TEST_F(ProfileBackupTest, BackupOncePerVersionWithMarkerAndSoundCopy) {
    make_profile();
    ASSERT_TRUE(create_backup(paths(), "5.1.0").ok());
    const fs::path b = backups() / backup_folder_name("5.1.0");
    ASSERT_TRUE(is_backup_complete(b));
    // The marker is matched at its two fixed parts, leaving the changing time between them free.
    // The offset +00:00 pins that time to UTC.
    const std::string marker = read_file(b / "complete.json");
    EXPECT_TRUE(marker.starts_with(R"({"beforeVersion":"5.1.0","createdAt":")")) << marker;
    EXPECT_NE(marker.find(R"(+00:00","schemaVersion":1})"), std::string::npos) << marker;
    EXPECT_EQ(query_text(b / "korvanel.sqlite", "PRAGMA quick_check"), "ok");
    // Delete mode means the copy stands alone: no -wal file has to travel with it.
    EXPECT_EQ(query_text(b / "korvanel.sqlite", "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(query_text(b / "korvanel.sqlite", "SELECT value FROM settings"), "\"vi\"");
    EXPECT_EQ(read_file(b / "settings.key"), "secret-key");
    EXPECT_EQ(read_file(b / ".env"), "PORT=3001\n");
    EXPECT_EQ(mode_of(b / "settings.key"), 0600u);
    EXPECT_EQ(mode_of(b / ".env"), 0600u);
    EXPECT_EQ(mode_of(b / "korvanel.sqlite"), 0600u);

    // An unchanged write time shows that the second call returned without rewriting the finished
    // backup.
    const auto stamp = fs::last_write_time(b / "complete.json");
    ASSERT_TRUE(create_backup(paths(), "5.1.0").ok());
    EXPECT_EQ(fs::last_write_time(b / "complete.json"), stamp);
    // Counting entries also catches a staging folder left beside the backup.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(backups())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(ProfileBackupTest, CopyIncludesWritesStillInTheWriteAheadLog) {
    // As after a crash: the last writes sit in the -wal file, not yet in the
    // database file itself.
    auto live = Store::open(paths().sqlite_path);
    // This handle must stay open through the backup. Closing the last connection would normally
    // checkpoint the log and delete the -wal file, and the test would prove nothing.
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE(put_setting_text(**live, "obs_layout.v1", R"({"w":1})").ok());
    ASSERT_TRUE(fs::exists(paths().sqlite_path.string() + "-wal"));
    ASSERT_TRUE(create_backup(paths(), "5.1.0").ok());
    EXPECT_EQ(query_text(backups() / backup_folder_name("5.1.0") / "korvanel.sqlite",
                         "SELECT value FROM settings WHERE key='obs_layout.v1'"),
              R"({"w":1})");
}

TEST_F(ProfileBackupTest, RetentionKeepsNewestOlderBackupAndForeignFolders) {
    make_profile();
    for (const char* v : {"1.0.0", "2.0.0", "3.0.0"}) {
        // std::stoi stops at the first dot, so "2.0.0" gives 2 and its marker is stamped two
        // seconds ahead of now.
        ASSERT_TRUE(create_backup(paths(), v).ok());
        // Retention orders by the markers' times; keep them apart.
        fs::last_write_time(backups() / backup_folder_name(v) / "complete.json",
                            fs::file_time_type::clock::now() + std::chrono::seconds(std::stoi(v)));
    }
    // An older backup holding a file the program did not write is kept.
    write_file(backups() / backup_folder_name("1.0.0") / "notes.txt", "mine");
    // The name looks like a staging folder, but notes.txt is not a file the backup writes, so the
    // cleanup has to pass it by.
    write_file(backups() / ".tmpabc123" / "notes.txt", "mine");
    ASSERT_TRUE(create_backup(paths(), "4.0.0").ok());
    // The stamps above lie up to three seconds ahead, so the 4.0.0 marker may be older than that
    // of 3.0.0. The backup just made must survive whatever the order. Of the older ones, 3.0.0 is
    // the newest and stays, while 2.0.0 goes.
    EXPECT_TRUE(fs::exists(backups() / backup_folder_name("4.0.0")));
    EXPECT_TRUE(fs::exists(backups() / backup_folder_name("3.0.0")));
    EXPECT_FALSE(fs::exists(backups() / backup_folder_name("2.0.0")));
    EXPECT_TRUE(fs::exists(backups() / backup_folder_name("1.0.0") / "notes.txt"));
    EXPECT_TRUE(fs::exists(backups() / ".tmpabc123" / "notes.txt"));
}

// A build cut off (the program killed) leaves its staging folder; the next
// start clears it, whether this version's backup is then made or already
// there. A staging-named folder holding anything else is not the program's.
TEST_F(ProfileBackupTest, ABuildCutOffIsClearedByTheNextStart) {
    make_profile();
    // Rebuilds the staging folder for each pass, because the start before it has removed it. The
    // names are a partial database, its journal and a half-written temporary key file.
    auto cut_off = [this] {
        const fs::path staging = backups() / ".tmpAb12Cd";
        write_file(staging / "korvanel.sqlite", "part of a copy");
        write_file(staging / "korvanel.sqlite-journal", "journal");
        write_file(staging / ".settings.key.0a1b2c3d4e5f.tmp", "half");
        return staging;
    };
    // One known name beside one foreign file: a single unknown file must protect the whole folder.
    write_file(backups() / ".tmpZz99Yy" / "korvanel.sqlite", "x");
    write_file(backups() / ".tmpZz99Yy" / "photo.png", "mine");
    // Pass 0 builds the backup; pass 1 finds it complete and must still clear the staging folder.
    for (int start = 0; start < 2; ++start) {
        const fs::path staging = cut_off();
        ASSERT_TRUE(create_backup(paths(), "5.1.0").ok()) << "start " << start;
        EXPECT_FALSE(fs::exists(staging)) << "start " << start;
        EXPECT_TRUE(is_backup_complete(backups() / backup_folder_name("5.1.0")));
    }
    EXPECT_EQ(read_file(backups() / ".tmpZz99Yy" / "photo.png"), "mine");
}

// A commit cut off (the first start killed while it sets up the database)
// leaves a hot rollback journal, which a read-only connection cannot roll
// back: the backup settles it and copies what was last committed.
TEST_F(ProfileBackupTest, ACommitCutOffIsRolledBackAndBackedUp) {
    make_profile();
    const fs::path db = paths().sqlite_path;
    // A database in rollback-journal mode, as a first start has it before
    // it turns on write-ahead logging.
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
    // SQLite answers with the mode in force, so a refused switch would show here as "wal".
    ASSERT_EQ(query_text(db, "PRAGMA journal_mode=DELETE"), "delete");
    query_text(db, "CREATE TABLE filler(x)");
    // The child opens its own connection, as SQLite connections must not be carried across a fork.
    // SIGKILL then skips destructors and sqlite3_close, either of which could roll back and remove
    // the journal.
    const pid_t child = ::fork();
    if (child == 0) {
        // A cache of two pages spills the change to the file before commit.
        sqlite3* c = nullptr;
        sqlite3_open(db.c_str(), &c);
        // The insert adds 200 rows of 3000 bytes, about 600,000 bytes, far more than two cached
        // pages hold. There is no COMMIT, so the "en" value must never be seen again.
        sqlite3_exec(c,
                     "PRAGMA cache_size=2; BEGIN; UPDATE settings SET value='\"en\"' WHERE key='ui_language.v1';"
                     "INSERT INTO filler SELECT randomblob(3000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                     "SELECT i+1 FROM n WHERE i<200) SELECT i FROM n);",
                     nullptr, nullptr, nullptr);
        ::raise(SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Without a filled journal there would be nothing to roll back, and the checks below would
    // pass for the wrong reason.
    ASSERT_GT(fs::file_size(db.string() + "-journal"), 0u);

    auto made = create_backup(paths(), "5.1.0");
    ASSERT_TRUE(made.ok()) << made.error().full_text();
    const std::string language = "SELECT value FROM settings WHERE key='ui_language.v1'";
    EXPECT_EQ(query_text(backups() / backup_folder_name("5.1.0") / "korvanel.sqlite", language), "\"vi\"");
    // The journal must be gone from the source too: the rollback happens in the profile itself,
    // not just in the copy.
    EXPECT_FALSE(fs::exists(db.string() + "-journal"));
    EXPECT_EQ(query_text(db, language), "\"vi\"");
}

TEST_F(ProfileBackupTest, FailedPublishRemovesStaging) {
    make_profile();
    // A non-empty folder already under the target name cannot be renamed over.
    write_file(backups() / backup_folder_name("5.1.0") / "junk", "x");
    // The junk folder has no complete.json, so it does not count as a finished backup and the
    // build runs up to the final rename.
    auto st = create_backup(paths(), "5.1.0");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "profile_backup_publish_failed");
    for (const auto& e : fs::directory_iterator(backups())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
    }
}

TEST_F(ProfileBackupTest, CopyFailingQuickCheckStopsAndLeavesNoStaging) {
    fs::create_directories(paths().data_root);
    const fs::path db = paths().sqlite_path;
    // Without a settings table create_backup would return before copying, and the integrity check
    // would not be reached.
    query_text(db, "CREATE TABLE settings(key,value,updated_at)");
    query_text(db, "CREATE TABLE t(x)");
    query_text(db, "CREATE INDEX t_x ON t(x)");
    query_text(db, "INSERT INTO t SELECT randomblob(200) FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL "
                   "SELECT n+1 FROM c WHERE n<500) SELECT n FROM c)");
    // Page size and root page are read from the database, so the damage lands correctly whatever
    // the defaults are.
    const int page_size = std::stoi(query_text(db, "PRAGMA page_size"));
    const int root_page = std::stoi(query_text(db, "SELECT rootpage FROM sqlite_master WHERE name='t_x'"));
    {
        // Garbage over the index's root page header: the copy is taken page by
        // page and fails its check, while the schema still reads.
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        // Pages count from 1, so page 4 with 4096-byte pages starts at byte 12288.
        f.seekp(static_cast<std::streamoff>(root_page - 1) * page_size);
        // Sixteen bytes cover the whole b-tree page header, which takes 8 bytes on a leaf and 12
        // on an interior page.
        const std::string junk(16, '\xee');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto st = create_backup(paths(), "5.1.0");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), "profile_backup_integrity_failed");
    // The folder must exist but be empty here; directory_iterator throws on a missing path.
    for (const auto& e : fs::directory_iterator(backups())) ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
}  // namespace korvanel::store::profile_backup
