// The real program killed (SIGKILL) at its own system calls during a first
// start and during the profile backup of a later one: whatever call the kill
// lands on, the next start comes up whole, and nothing half-written stays
// behind (no temporary, no journal, no cut-off backup, no empty .env).
//
// Cost: a kill point is two starts, the killed one under strace and the
// plain one that must come up, about 0.4 s on a 15-core machine. The traced
// run lists every call of the chosen kinds that touches the files of
// interest (some 100 to 200); at most kKillPoints of them, spread evenly
// from the first to the last, are killed, so the first and the last call
// are always among them and the ones between sampled. The two cases run
// side by side under ctest, each in about fifteen seconds.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness/db_probe.h"
#include "harness/harness.h"
#include "harness/program_start_up.h"
#include "harness/system_call_kill.h"

namespace korvanel::testing {
namespace {

namespace fs = std::filesystem;

const bool kBinaryDirKnown = [] {
    ::setenv("KORVANEL_BINARY_DIR", KORVANEL_TEST_BUILD_DIR, 0);
    return true;
}();

constexpr std::size_t kKillPoints = 36;

// The calls that put something on disk or give it its name.
const std::vector<std::string> kWritingCalls = {"openat", "write",  "pwrite64", "fdatasync", "fsync",
                                                "linkat", "rename", "unlink",   "ftruncate", "mkdir"};

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const ProgramOptions kConsole{.args = {"--console"}, .env = {{"NO_COLOR", "1"}}};

ProgramOptions console(const fs::path& root) {
    ProgramOptions options = kConsole;
    options.root = root;
    return options;
}

// The start after the kill comes up and stops cleanly, and leaves the root
// as whole as a start that was never killed.
void expect_comes_up_whole(const fs::path& root, const std::string& env_text) {
    std::unique_ptr<RunningProgram> app;
    ASSERT_TRUE(start_until_healthy(app, console(root)));
    EXPECT_EQ(stop_program(*app), 0) << app->stderr_text();
    EXPECT_EQ(leftovers_under(root), std::vector<std::string>{});
    EXPECT_EQ(read_bytes(root / ".env"), env_text);
    DbProbe db(database_of(root));
    EXPECT_EQ(db.one("PRAGMA quick_check"), "ok");
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM korvanel_sessions"), "1");
}

class KilledStart : public ::testing::Test {
protected:
    void SetUp() override {
        if (strace_path().empty()) GTEST_SKIP() << "strace is not installed";
    }
};

TEST_F(KilledStart, AFirstStartKilledAtAnyWriteComesUpWholeNextTime) {
    TempRoot traced("korvanel-first-start-traced");
    const fs::path data = traced.path() / "data";
    // A file written whole or not at all has no name until it is whole: its
    // descriptor shows as "<folder>/#<inode> (deleted)".
    const auto points = calls_touching(
        console(traced.path()), kWritingCalls,
        {(traced.path() / ".env").string(), traced.path().string() + "/#", (data / "korvanel.sqlite").string(),
         (data / "settings.key").string(), (data / ".instance-").string(), data.string() + "/#"});
    const std::string env_text = read_bytes(traced.path() / ".env");
    ASSERT_FALSE(env_text.empty());
    ASSERT_GT(points.size(), 20u);
    kill_at_each(
        spread(points, kKillPoints), kConsole, [](const fs::path&) {},
        [&env_text](const fs::path& root, const KillPoint&) { expect_comes_up_whole(root, env_text); });
}

TEST_F(KilledStart, ABackupKilledAtAnyWriteIsMadeWholeByTheNextStart) {
    // A root that has run once: its next start makes this version's backup.
    TempRoot prepared("korvanel-backup-prepared");
    {
        std::unique_ptr<RunningProgram> app;
        ASSERT_TRUE(start_until_healthy(app, console(prepared.path())));
        ASSERT_EQ(stop_program(*app), 0) << app->stderr_text();
        fs::remove_all(prepared.path() / "test-output");
        fs::remove_all(prepared.path() / "logs");
    }
    const std::string env_text = read_bytes(prepared.path() / ".env");
    auto copy_prepared = [&prepared](const fs::path& root) {
        fs::copy(prepared.path(), root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    };
    TempRoot traced("korvanel-backup-traced");
    copy_prepared(traced.path());
    const auto points = calls_touching(console(traced.path()), kWritingCalls,
                                       {(traced.path() / "data" / "profile-backups").string() + "/"});
    ASSERT_GT(points.size(), 20u);
    kill_at_each(spread(points, kKillPoints), kConsole, copy_prepared,
                 [&env_text](const fs::path& root, const KillPoint&) {
                     expect_comes_up_whole(root, env_text);
                     std::size_t finished = 0;
                     for (const auto& entry : fs::directory_iterator(root / "data" / "profile-backups")) {
                         finished += fs::exists(entry.path() / "complete.json");
                     }
                     EXPECT_EQ(finished, 1u);
                 });
}

}  // namespace
}  // namespace korvanel::testing
