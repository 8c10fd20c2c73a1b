// The real program at the limits of its disk: a filesystem that fills up
// while it runs (a small tmpfs), and starts on a damaged database, a folder
// that refuses writes and a settings key that is gone, wrong or damaged. Each
// says in Vietnamese what happened, where, and what to do; nothing
// acknowledged is lost and no failed start changes what is stored.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness/db_probe.h"
#include "harness/harness.h"
#include "harness/program_start_up.h"

namespace korvanel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// CTest may not pass KORVANEL_BINARY_DIR through; the build folder compiled
// in stands in for it.
const bool kBinaryDirKnown = [] {
    ::setenv("KORVANEL_BINARY_DIR", KORVANEL_TEST_BUILD_DIR, 0);
    return true;
}();

const std::string kFatal = "\nKorvanel không thể khởi động:\n";

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> log_lines(const fs::path& root) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(root / "logs")) {
        std::istringstream in(read_bytes(entry.path()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
}

std::pair<long, Json> donate(const RunningProgram& app, int amount) {
    return dashboard_call(app, "POST", "/api/events/manual",
                          R"({"amount":")" + std::to_string(amount) + R"(","currency":"VND"})");
}

TEST(FullDisk, WritesRefusedForLackOfSpaceSayWhereAndLoseNothingAcknowledged) {
    std::string why;
    auto disk = TestMount::tmpfs(std::size_t(48) << 20, why);
    if (!disk) GTEST_SKIP() << why;
    TempRoot output("korvanel-full-disk-output");
    const fs::path root = disk->path() / "root";
    const fs::path data = root / "data";
    fs::create_directories(root);
    std::unique_ptr<RunningProgram> app;
    ASSERT_TRUE(start_until_healthy(app, {.env = {{"NO_COLOR", "1"}}, .root = root, .output_dir = output.path()}));
    std::vector<std::string> acknowledged;
    ASSERT_EQ(donate(*app, 10'000).first, 201);
    acknowledged.push_back("10000");

    disk->fill();
    // The write-ahead log may still hold room for a few; then every write is
    // refused, each logging a line while the log file cannot grow either.
    Json refusal;
    int refused = 0;
    for (int i = 0; i < 400 && refused < 24; ++i) {
        auto [status, body] = donate(*app, 20'000 + i);
        if (status == 201) {
            acknowledged.push_back(std::to_string(20'000 + i));
            continue;
        }
        ASSERT_EQ(status, 507) << body.dump();
        refusal = body;
        ++refused;
    }
    ASSERT_GT(refused, 0) << "the full disk never refused a donation";
    EXPECT_EQ(refusal["error"], "storage_full");
    EXPECT_EQ(refusal["message"], "Ổ đĩa chứa thư mục dữ liệu " + data.string() +
                                      " đã đầy. Korvanel chưa lưu được thay đổi này; hãy giải phóng dung lượng trên ổ "
                                      "đĩa đó rồi thử lại.");
    auto [state_status, state] = dashboard_call(*app, "GET", "/api/state");
    ASSERT_EQ(state_status, 200) << state.dump();
    EXPECT_EQ(state["storage"], (Json{{"dataFolder", data.string()}, {"full", true}}));

    // Room again: the notice ends on its own, before any write succeeds.
    fs::remove(disk->path() / "filler");
    EXPECT_TRUE(eventually([&] { return dashboard_call(*app, "GET", "/api/state").second["storage"]["full"] == false; },
                           20s));
    ASSERT_EQ(donate(*app, 30'000).first, 201);
    acknowledged.push_back("30000");
    EXPECT_EQ(stop_program(*app), 0) << app->stderr_text();

    DbProbe db(data / "korvanel.sqlite");
    EXPECT_EQ(db.rows("SELECT amount_vnd FROM donations ORDER BY created_at"), acknowledged);
    // One event a line: a line the full disk cut short was never continued
    // by the next one.
    const std::regex line_shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \S.*)");
    const std::regex second_stamp(R"(.\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    std::size_t warned = 0;
    for (const auto& line : log_lines(root)) {
        EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
        EXPECT_FALSE(std::regex_search(line, second_stamp)) << line;
        warned += line.find("request refused for lack of space") != std::string::npos;
    }
    EXPECT_GT(warned, 0u) << "some refusals are logged once the disk has room";
}

// A first start on a full disk: the .env it copies is written whole or not at
// all, the start says the disk is full, and once there is room it starts.
TEST(FullDisk, AFirstStartSaysTheDiskIsFullAndLeavesNoEmptyEnv) {
    std::string why;
    auto disk = TestMount::tmpfs(std::size_t(4) << 20, why);
    if (!disk) GTEST_SKIP() << why;
    TempRoot output("korvanel-full-first-start-output");
    const fs::path root = disk->path() / "root";
    fs::create_directories(root);
    disk->fill();
    const ProgramRun run =
        run_program({.args = {"--console"}, .env = {{"NO_COLOR", "1"}}, .root = root, .output_dir = output.path()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.stderr_text.starts_with(kFatal + "Ổ đĩa chứa thư mục dữ liệu " + root.string() +
                                            " đã đầy. Korvanel chưa lưu được thay đổi này; hãy giải phóng dung "
                                            "lượng trên ổ đĩa đó rồi thử lại."))
        << run.stderr_text;
    EXPECT_FALSE(fs::exists(root / ".env"));

    fs::remove(disk->path() / "filler");
    std::unique_ptr<RunningProgram> app;
    ASSERT_TRUE(start_until_healthy(app, {.root = root, .output_dir = output.path()}));
    EXPECT_EQ(stop_program(*app), 0) << app->stderr_text();
    EXPECT_NE(read_bytes(root / ".env").find("PORT"), std::string::npos);
}

// Started under a mask that takes nothing away (umask 000), twice so that the
// profile backup is made too: no folder or file the program made on its root
// is writable by group or others.
TEST(LooseUmask, NothingTheProgramMakesIsWritableByOthers) {
    TempRoot root("korvanel-loose-umask");
    TempRoot output("korvanel-loose-umask-output");
    struct MaskGuard {
        mode_t before = ::umask(0);
        ~MaskGuard() { ::umask(before); }
    };
    {
        MaskGuard loose;
        for (int run = 0; run < 2; ++run) {
            std::unique_ptr<RunningProgram> app;
            ASSERT_TRUE(start_until_healthy(app, {.root = root.path(), .output_dir = output.path()}));
            ASSERT_EQ(donate(*app, 10'000 + run).first, 201);
            ASSERT_EQ(stop_program(*app), 0) << app->stderr_text();
        }
    }
    std::vector<std::string> shared;
    std::size_t folders = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        const auto status = entry.symlink_status();
        if (fs::is_directory(status)) ++folders;
        if ((static_cast<unsigned>(status.permissions()) & 022u) != 0) {
            shared.push_back(fs::relative(entry.path(), root.path()).string());
        }
    }
    for (const char* made : {"media/alerts", "media/stickers", "media/sounds", "fonts", "logs", "voices",
                             "data/profile-backups"}) {
        EXPECT_TRUE(fs::is_directory(root.path() / made)) << made;
    }
    EXPECT_GT(folders, 7u);
    EXPECT_EQ(shared, std::vector<std::string>{});
}

// A root the program has run on twice (so the profile backup of this
// version exists), copied for each case.
class DamagedStartTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prepared_ = new TempRoot("korvanel-damaged-template");
        for (int run = 0; run < 2; ++run) {
            std::unique_ptr<RunningProgram> app;
            ASSERT_TRUE(start_until_healthy(app, {.root = prepared_->path()}));
            if (run == 0) {
                ASSERT_EQ(donate(*app, 10'000).first, 201);
            }
            ASSERT_EQ(stop_program(*app), 0) << app->stderr_text();
        }
        fs::remove_all(prepared_->path() / "test-output");
    }
    static void TearDownTestSuite() {
        delete prepared_;
        prepared_ = nullptr;
    }
    void SetUp() override {
        fs::copy(prepared_->path(), root(), fs::copy_options::recursive);
        fs::remove_all(root() / "logs");
    }

    fs::path root() const { return root_.path(); }
    fs::path data() const { return root() / "data"; }
    // This version's backup, renamed as one of an earlier version: the root
    // as the first start after an update finds it.
    fs::path only_older_backup() const {
        const fs::path backups = data() / "profile-backups";
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(backups)) found.push_back(entry.path());
        EXPECT_EQ(found.size(), 1u);
        const fs::path older = backups / "0123456789abcdef01234567";
        fs::rename(found.at(0), older);
        return older;
    }
    // Every stored file by name, with its size and a digest of its bytes:
    // what a failed start must leave alone. SQLite's shared-memory index and
    // an empty write-ahead log hold nothing (a connection to a damaged file
    // cannot always take them away when it closes).
    std::map<std::string, std::string> stored() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(data())) {
            const std::string name = fs::relative(entry.path(), data()).string();
            if (!entry.is_regular_file() || name == "instance.json" || name == "korvanel.lock") continue;
            if (name.ends_with("-shm") || (name.ends_with("-wal") && entry.file_size() == 0)) continue;
            const std::string bytes = read_bytes(entry.path());
            files[name] = std::to_string(bytes.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(bytes));
        }
        return files;
    }
    ProgramRun start(std::optional<fs::path> output = std::nullopt) const {
        return run_program({.args = {"--console"},
                            .env = {{"NO_COLOR", "1"}},
                            .root = root(),
                            .output_dir = output.value_or(fs::path())});
    }

    static inline TempRoot* prepared_ = nullptr;
    TempRoot root_{"korvanel-damaged"};
};

// The streamer reads one sentence: the code, where, what to do; never the
// system's own English.
void expect_worded_refusal(const ProgramRun& run, const std::string& code, const std::vector<std::string>& named) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.stderr_text.starts_with(kFatal + code + ": ")) << run.stderr_text;
    for (const auto& text : named) {
        EXPECT_NE(run.stderr_text.find(text), std::string::npos) << text << "\n" << run.stderr_text;
    }
    for (const char* raw : {"malformed", "not a database", "Read-only file system", "Permission denied", "readonly",
                            "Is a directory"}) {
        EXPECT_EQ(run.stderr_text.find(raw), std::string::npos) << run.stderr_text;
    }
}

struct DamageCase {
    const char* name;
    void (*damage)(const fs::path& data);
    const char* code;
    bool names_backups;
    const char* says;  // what is wrong, in the sentence
};

class DamagedFileTest : public DamagedStartTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedFileTest, StopsWithASentenceAndChangesNothingStored) {
    const DamageCase& c = GetParam();
    c.damage(data());
    const auto before = stored();
    for (int again = 0; again < 2; ++again) {
        const ProgramRun run = start();
        std::vector<std::string> named{c.code == std::string("database_damaged")
                                           ? (data() / "korvanel.sqlite").string()
                                           : (data() / "settings.key").string()};
        if (c.names_backups) named.push_back((data() / "profile-backups").string());
        named.push_back(c.says);
        expect_worded_refusal(run, c.code, named);
        // The second start meets the same file and says the same: no key was
        // made under which it would fail another way.
        EXPECT_EQ(stored(), before) << "after start " << again + 1;
    }
}

// What damages a stored file; the settings key's damages are refused before
// the profile backup runs.
const DamageCase kDamagedKeys[] = {
    DamageCase{"SettingsKeyEmpty",
               [](const fs::path& data) { std::ofstream(data / "settings.key", std::ios::trunc).flush(); },
               "token_encryption_key_file_too_short", true, "là một file trống"},
    DamageCase{"SettingsKeyOfFourBytes",
               [](const fs::path& data) { std::ofstream(data / "settings.key", std::ios::trunc) << "k3y!"; },
               "token_encryption_key_file_too_short", true, "quá ngắn"},
    DamageCase{"SettingsKeyNotUtf8",
               [](const fs::path& data) {
                   std::ofstream(data / "settings.key", std::ios::binary | std::ios::trunc)
                       << std::string(40, 'k') << "\xff\xfe\n";
               },
               "token_encryption_key_file_invalid", true, "không phải văn bản UTF-8"},
    DamageCase{"SettingsKeyIsAFolder",
               [](const fs::path& data) {
                   fs::remove(data / "settings.key");
                   fs::create_directory(data / "settings.key");
               },
               "token_encryption_key_file_unreadable", true, "đó là một thư mục"},
};

std::vector<DamageCase> every_damage() {
    std::vector<DamageCase> cases{
        // Every page after the first zeroed: the schema reads, its tables do not.
        DamageCase{"MalformedDatabase",
                   [](const fs::path& data) {
                       const fs::path db = data / "korvanel.sqlite";
                       std::string bytes = read_bytes(db);
                       for (std::size_t at = 4096; at < bytes.size(); at += 4096) bytes[at] = '\x7f';
                       std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
                   },
                   "database_damaged", true, "bị hỏng"},
        DamageCase{"NotADatabase",
                   [](const fs::path& data) {
                       const fs::path db = data / "korvanel.sqlite";
                       std::string bytes = read_bytes(db);
                       bytes.replace(0, 16, "not sqlite data!");
                       std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
                   },
                   "database_damaged", true, "không phải cơ sở dữ liệu"},
        DamageCase{"SettingsKeyRemoved", [](const fs::path& data) { fs::remove(data / "settings.key"); },
                   "settings_key_missing", true, "Không tìm thấy"},
        DamageCase{"SettingsKeyReplaced",
                   [](const fs::path& data) {
                       std::ofstream(data / "settings.key", std::ios::trunc) << std::string(43, 'k') << "\n";
                   },
                   "connector_settings_decrypt_failed", true, "không mở được"}};
    cases.insert(cases.end(), std::begin(kDamagedKeys), std::end(kDamagedKeys));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedFileTest, ::testing::ValuesIn(every_damage()),
                         [](const auto& info) { return std::string(info.param.name); });

// The first start after an update, when this version has no backup yet: a
// start refused for its key makes none (it would hold the damaged key as the
// copy to go back to) and names the older backup whose key loads.
class DamagedKeyBeforeBackupTest : public DamagedStartTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedKeyBeforeBackupTest, MakesNoBackupAndNamesTheBackupWhoseKeyLoads) {
    const DamageCase& c = GetParam();
    const fs::path older = only_older_backup();
    c.damage(data());
    const auto before = stored();
    expect_worded_refusal(start(), c.code, {(data() / "settings.key").string(), older.string(), c.says});
    EXPECT_EQ(stored(), before);
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedKeyBeforeBackupTest, ::testing::ValuesIn(kDamagedKeys),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DamagedStartTest, ADamagedKeyWithNoBackupWhoseKeyLoadsSaysSo) {
    const fs::path older = only_older_backup();
    std::ofstream(older / "settings.key", std::ios::trunc) << "short";
    std::ofstream(data() / "settings.key", std::ios::trunc).flush();
    const auto before = stored();
    expect_worded_refusal(
        start(), "token_encryption_key_file_too_short",
        {"Không bản sao lưu nào trong " + (data() / "profile-backups").string() + " giữ một khóa dùng được"});
    EXPECT_EQ(stored(), before);
}

// The key put back from the profile backup opens the settings again.
TEST_F(DamagedStartTest, KeyRestoredFromTheBackupStartsAgain) {
    const std::string key = read_bytes(data() / "settings.key");
    fs::remove(data() / "settings.key");
    ASSERT_EQ(start().exit_code, 1);
    std::string backed_up;
    for (const auto& entry : fs::directory_iterator(data() / "profile-backups")) {
        if (fs::exists(entry.path() / "settings.key")) backed_up = read_bytes(entry.path() / "settings.key");
    }
    ASSERT_EQ(backed_up, key);
    std::ofstream(data() / "settings.key", std::ios::binary) << backed_up;
    std::unique_ptr<RunningProgram> app;
    ASSERT_TRUE(start_until_healthy(app, {.root = root()}));
    EXPECT_EQ(stop_program(*app), 0) << app->stderr_text();
}

struct ReadOnlyCase {
    const char* name;
    bool whole_root;  // else the data folder only
};

class ReadOnlyStartTest : public DamagedStartTest, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ReadOnlyStartTest, NamesTheFolderAndChangesNothingStored) {
    const fs::path folder = GetParam().whole_root ? root() : data();
    const auto before = stored();
    std::string why;
    auto mount = TestMount::read_only(folder, why);
    if (!mount) GTEST_SKIP() << why;
    TempRoot output("korvanel-read-only-output");
    const ProgramRun run = start(output.path());
    expect_worded_refusal(run, "folder_read_only", {folder.string()});
    mount.reset();
    EXPECT_EQ(stored(), before);
}

INSTANTIATE_TEST_SUITE_P(Folders, ReadOnlyStartTest,
                         ::testing::Values(ReadOnlyCase{"DataFolder", false}, ReadOnlyCase{"WholeRoot", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvanel::testing
