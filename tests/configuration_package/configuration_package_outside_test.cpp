// Configuration packages through the real program: export on one root,
// preview and restore on another, the restart that commits the restore, and
// a commit cut off at each step that matters, its last ones included, and
// finished or undone by the next start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "configuration_package/configuration_package.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "harness/db_probe.h"
#include "harness/font_files.h"
#include "harness/harness.h"
#include "harness/program_start_up.h"
#include "harness/system_call_kill.h"
#include "picture/picture.h"

namespace korvanel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Whole WOFF2 faces of two real fonts.
const std::string kOldFont = font_file("wOF2");
const std::string kNewFont = font_file("wOF2", 0, kNotoSansMonoBold);

struct Answer {
    long status = 0;
    std::string body;
    net::HeaderList headers;
    Json json() const { return Json::parse(body, nullptr, false); }
};

Answer request(const std::string& base, const std::string& method, const std::string& path,
               std::optional<std::string> body = std::nullopt, std::string type = "application/json") {
    net::HttpRequest req;
    req.method = method;
    req.url = base + path;
    req.headers = {{"Origin", base}};
    if (body) {
        req.headers.emplace_back("Content-Type", type);
        req.body = std::move(*body);
    }
    req.timeout = 60s;
    auto response = net::HttpClient().perform(std::move(req));
    EXPECT_TRUE(response.ok()) << path;
    if (!response.ok()) return {};
    return {response->status, response->body, response->headers};
}

Answer preview(const std::string& base, const std::string& package, const std::string& password) {
    const std::string boundary = "korvanelboundary7x";
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"package\"; filename=\"x.korvanel\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       package + "\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" + password + "\r\n--" +
                       boundary + "--\r\n";
    return request(base, "POST", "/api/configuration/preview", std::move(body),
                   "multipart/form-data; boundary=" + boundary);
}

// The restarted program is a child of the first; it holds the folder lock
// while it runs. Waits until nothing holds it.
bool wait_lock_free(const fs::path& root, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::open((root / "data" / "korvanel.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            ::close(fd);
            if (free) return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

class ConfigurationFromOutside : public ::testing::Test {
protected:
    void TearDown() override {
        if (app_ && app_->is_running()) {
            app_->send_signal(SIGINT);
            app_->wait_exit(20s);
        }
        stop_restarted();
    }
    std::unique_ptr<RunningProgram> start(const fs::path& root, std::map<std::string, std::string> env = {},
                                          std::uint16_t port = 0) {
        auto app = RunningProgram::start({.program = {}, .args = {"--console"}, .env = std::move(env), .root = root, .port = port});
        EXPECT_TRUE(app->wait_for_health(30s)) << app->stderr_text();
        return app;
    }
    // Confirms the waiting package and waits for the first program to leave.
    void confirm(RunningProgram& app, const std::string& id) {
        auto restored = request(app.base_url(), "POST", "/api/configuration/restore", Json{{"id", id}}.dump());
        ASSERT_EQ(restored.status, 200) << restored.body;
        EXPECT_EQ(restored.json(), Json({{"restarting", true}}));
        ASSERT_TRUE(app.wait_exit(30s).has_value());
    }
    void stop_restarted() {
        if (restarted_root_.empty()) return;
        auto instance = parse_json(file_bytes(restarted_root_ / "data" / "instance.json"));
        if (instance.ok() && instance->contains("pid")) ::kill((*instance)["pid"].get<int>(), SIGINT);
        wait_lock_free(restarted_root_, 20s);
        restarted_root_.clear();
    }
    std::string export_from(RunningProgram& app, const std::string& password) {
        auto answer =
            request(app.base_url(), "POST", "/api/configuration/export", Json{{"password", password}}.dump());
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.body;
    }

    std::unique_ptr<RunningProgram> app_;
    fs::path restarted_root_;
    // Members, so a restarted program is stopped before its root goes.
    TempRoot first_, second_;
};

TEST_F(ConfigurationFromOutside, ExportedOnOneRootRestoredOnAnotherAfterTheRestart) {
    TempRoot& first = first_;
    TempRoot& second = second_;
    write_bytes(first.path() / "fonts" / "family" / "b.woff2", kNewFont);
    app_ = start(first.path());
    const std::string a = app_->base_url();
    ASSERT_EQ(request(a, "PUT", "/api/rules", R"({"vndPerUnit":"5000","secondsPerUnit":30})").status, 200);
    ASSERT_EQ(request(a, "PUT", "/api/membership-valuations", R"({"levelName":"Gold","amountVnd":"20000"})").status,
              200);
    ASSERT_EQ(request(a, "PUT", "/api/settings/language", R"({"language":"en"})").status, 200);

    auto seven = request(a, "POST", "/api/configuration/export", R"({"password":"1234567"})");
    EXPECT_EQ(seven.status, 400);
    // The password's own cause, not the sentence that lists every check.
    EXPECT_EQ(seven.json()["error"], "configuration_password_invalid");
    EXPECT_EQ(seven.json()["message"], "Mật khẩu cần ít nhất 8 ký tự (tối đa 1.024 byte).");
    EXPECT_EQ(request(a, "POST", "/api/configuration/export", R"({"password":"ắằẳẵặăâấ"})").status, 200);
    auto exported = request(a, "POST", "/api/configuration/export", R"({"password":"12345678"})");
    ASSERT_EQ(exported.status, 200) << exported.body;
    const std::string package = exported.body;
    EXPECT_TRUE(package.starts_with("QUENCFG1"));
    std::string disposition;
    for (const auto& [name, value] : exported.headers) {
        if (name == "content-disposition") disposition = value;
    }
    EXPECT_TRUE(disposition.starts_with("attachment; filename=Korvanel-settings-")) << disposition;
    EXPECT_TRUE(disposition.ends_with(".korvanel")) << disposition;
    EXPECT_EQ(disposition.size(), std::string("attachment; filename=Korvanel-settings-20260101-000000.korvanel").size());
    EXPECT_NE(export_from(*app_, "12345678"), package);
    DbProbe source(database_of(first.path()));
    const auto source_rule = source.one("SELECT config FROM timer_rules");
    const auto source_prices = source.rows("SELECT platform,level_name,amount_vnd FROM membership_valuations");
    app_->send_signal(SIGINT);
    ASSERT_TRUE(app_->wait_exit(20s).has_value());

    app_ = start(second.path());
    const std::string b = app_->base_url();
    std::string damaged = package;
    damaged[20] = static_cast<char>(damaged[20] ^ 1);
    EXPECT_EQ(preview(b, damaged, "12345678").json()["error"], "configuration_invalid");
    // Refusals answered as "invalid_request" say which they are as the reason.
    auto long_password = preview(b, package, std::string(1025, 'x'));
    EXPECT_EQ(long_password.status, 400);
    EXPECT_EQ(long_password.json()["message"], "File .korvanel tối đa 256 MB.");
    EXPECT_EQ(long_password.json()["reason"], "configuration_file_too_large");
    auto summary = preview(b, package, "12345678");
    ASSERT_EQ(summary.status, 200) << summary.body;
    EXPECT_EQ(summary.json()["assets"], 1);
    EXPECT_EQ(summary.json()["hasGoogleLogin"], false);
    EXPECT_EQ(summary.json()["sourceVersion"], "5.1.0");
    const std::string id = summary.json()["id"].get<std::string>();
    EXPECT_EQ(preview(b, package, "12345678").json()["error"], "configuration_busy");
    auto other_tab = request(b, "POST", "/api/configuration/restore", Json{{"id", new_uuid_v4()}}.dump());
    EXPECT_EQ(other_tab.status, 400);
    EXPECT_EQ(other_tab.json()["error"], "invalid_request");
    EXPECT_EQ(other_tab.json()["reason"], "configuration_package_expired");

    ASSERT_EQ(request(b, "POST", "/api/timer/start", "{}").status, 200);
    auto live = request(b, "POST", "/api/configuration/restore", Json{{"id", id}}.dump());
    EXPECT_EQ(live.status, 409);
    EXPECT_EQ(live.json()["error"], "configuration_live_busy");
    ASSERT_EQ(request(b, "POST", "/api/timer/pause", "{}").status, 200);
    restarted_root_ = second.path();
    confirm(*app_, id);
    app_.reset();

    // The restarted program answers on the same port once the commit is done.
    bool healthy = false;
    for (int i = 0; i < 300 && !healthy; ++i) {
        healthy = http_get(b + "/health").ok();
        if (!healthy) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(healthy);
    auto status = request(b, "GET", "/api/configuration/status");
    EXPECT_EQ(status.json()["pending"], false);
    EXPECT_EQ(status.json()["lastRestore"]["success"], true) << status.body;
    EXPECT_EQ(status.json()["lastRestore"]["id"], id);

    auto state = request(b, "GET", "/api/state").json();
    EXPECT_EQ(state["alertRuntime"]["configuration"]["configurationRestoreApplied"], true) << state.dump();
    EXPECT_EQ(state["alertRuntime"]["configuration"]["preMigrationCheckpoints"], 1);
    EXPECT_EQ(state["alertRuntime"]["configuration"]["distribution"], "portable");

    DbProbe restored(database_of(second.path()));
    EXPECT_EQ(restored.one("SELECT count(*) FROM configuration_checkpoints"), "1");
    EXPECT_EQ(restored.one("SELECT config FROM timer_rules"), source_rule);
    EXPECT_EQ(restored.rows("SELECT platform,level_name,amount_vnd FROM membership_valuations"), source_prices);
    EXPECT_EQ(restored.one("SELECT value FROM settings WHERE key='ui_language.v1'"), "\"en\"");
    EXPECT_EQ(file_bytes(second.path() / "fonts" / "family" / "b.woff2"), kNewFont);
    auto connector = parse_json(restored.one("SELECT value FROM settings WHERE key='connector_runtime_settings'"));
    ASSERT_TRUE(connector.ok());
    EXPECT_TRUE((*connector)["plaintext"].is_null());
    EXPECT_EQ((*connector)["version"], 7);
    EXPECT_TRUE((*connector)["encrypted"].is_string());
}

TEST_F(ConfigurationFromOutside, APackageThatWouldPairALocalPeerIsRefused) {
    TempRoot& root = first_;
    app_ = start(root.path());
    configuration_package::ConfigurationPackage planted;
    planted.manifest.created_at = "2026-01-02T03:04:05+00:00";
    planted.snapshot.timer_rule = Json{{"vndPerUnit", "10000"}, {"secondsPerUnit", 60}};
    planted.snapshot.settings["throwing_warudo_pairing.v1"] = Json::object();
    auto file = configuration_package::write_package(planted, "12345678");
    ASSERT_TRUE(file.ok());
    auto answer = preview(app_->base_url(), *file, "12345678");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json()["error"], "configuration_invalid");
    // Nothing waits: a sound package can be previewed right after.
    planted.snapshot.settings.clear();
    EXPECT_EQ(preview(app_->base_url(), *configuration_package::write_package(planted, "12345678"), "12345678").status,
              200);
}

// Whether a program started on `root` still runs: the restarted copy is
// no child of this test, so it is found by the root in its environment.
bool runs_on(const fs::path& root) {
    const std::string wanted = "KORVANEL_ROOT=" + root.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string state = file_bytes(entry.path() / "stat");
        const auto paren = state.rfind(')');
        if (paren == std::string::npos || paren + 2 >= state.size() || state[paren + 2] == 'Z') continue;
        std::string environment = file_bytes(entry.path() / "environ");
        for (std::size_t at = 0; at < environment.size();) {
            const std::size_t end = environment.find('\0', at);
            if (environment.compare(at, end - at, wanted) == 0) return true;
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return false;
}

// A restore staged on a full disk is refused as every write refused for
// space is: 507 and the sentence that names the data folder.
TEST_F(ConfigurationFromOutside, AStagingOnAFullDiskSaysTheDiskIsFull) {
    std::string why;
    auto disk = TestMount::tmpfs(std::size_t(48) << 20, why);
    if (!disk) GTEST_SKIP() << why;
    TempRoot output("korvanel-full-staging-output");
    const fs::path root = disk->path() / "root";
    fs::create_directories(root);
    app_ = RunningProgram::start({.args = {"--console"}, .root = root, .output_dir = output.path()});
    ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
    configuration_package::ConfigurationPackage package;
    package.manifest.created_at = "2026-01-02T03:04:05+00:00";
    package.snapshot.timer_rule = Json{{"vndPerUnit", "7000"}, {"secondsPerUnit", 60}};
    package.snapshot.settings["ui_language.v1"] = "en";
    ASSERT_TRUE(configuration_package::add_asset(package, "fonts/b.woff2", kNewFont).ok());
    auto file = configuration_package::write_package(package, "12345678");
    ASSERT_TRUE(file.ok());
    auto summary = preview(app_->base_url(), *file, "12345678");
    ASSERT_EQ(summary.status, 200) << summary.body;

    disk->fill();
    auto refused = request(app_->base_url(), "POST", "/api/configuration/restore",
                           Json{{"id", summary.json()["id"].get<std::string>()}}.dump());
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_EQ(refused.json()["error"], "storage_full");
    EXPECT_EQ(refused.json()["message"], "Ổ đĩa chứa thư mục dữ liệu " + (root / "data").string() +
                                             " đã đầy. Korvanel chưa lưu được thay đổi này; hãy giải phóng dung "
                                             "lượng trên ổ đĩa đó rồi thử lại.");
    fs::remove(disk->path() / "filler");
    app_->send_signal(SIGINT);
    EXPECT_EQ(app_->wait_exit(20s), 0) << app_->stderr_text();
}

struct CutCase {
    const char* name;
    const char* point;     // where the restarted start is cut off
    const char* then;      // where the next start, recovering, is cut off too ("" for not)
    bool journal_left;     // the first cut leaves the journal for the next start
    bool restored;
};

class ConfigurationCutOff : public ConfigurationFromOutside, public ::testing::WithParamInterface<CutCase> {};

// Each cut, wherever it falls, leaves either the finished restore with its
// outcome shown or the undo, and no copy, package or journal behind.
TEST_P(ConfigurationCutOff, TheNextStartFinishesOrUndoesTheCommit) {
    TempRoot& root = first_;
    const fs::path font = root.path() / "fonts" / "b.woff2";
    write_bytes(font, kOldFont);
    configuration_package::ConfigurationPackage package;
    package.manifest.created_at = "2026-01-02T03:04:05+00:00";
    package.snapshot.timer_rule = Json{{"vndPerUnit", "7000"}, {"secondsPerUnit", 60}};
    package.snapshot.settings["ui_language.v1"] = "en";
    for (const auto& [path, bytes] : {std::pair{std::string("fonts/b.woff2"), kNewFont},
                                      std::pair{std::string("fonts/created.woff2"), kNewFont}}) {
        ASSERT_TRUE(configuration_package::add_asset(package, path, bytes).ok());
    }
    auto file = configuration_package::write_package(package, "12345678");
    ASSERT_TRUE(file.ok());

    app_ = start(root.path(), {{"KORVANEL_TEST_RESTORE_KILL", GetParam().point}});
    const std::uint16_t port = app_->port();
    auto summary = preview(app_->base_url(), *file, "12345678");
    ASSERT_EQ(summary.status, 200) << summary.body;
    confirm(*app_, summary.json()["id"].get<std::string>());
    // The restarted start is killed inside its commit.
    for (int i = 0; i < 300 && runs_on(root.path()); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(runs_on(root.path()));
    ASSERT_TRUE(wait_lock_free(root.path(), 30s));
    const fs::path folder = root.path() / "data" / "configuration-restore";
    EXPECT_EQ(fs::exists(folder / "journal.json"), GetParam().journal_left);

    if (*GetParam().then != '\0') {
        auto cut = RunningProgram::start(
            {.args = {"--console"}, .env = {{"KORVANEL_TEST_RESTORE_KILL", GetParam().then}}, .root = root.path()});
        EXPECT_EQ(cut->wait_exit(30s), 128 + SIGKILL) << cut->stderr_text();
        EXPECT_TRUE(fs::exists(folder / "journal.json"));
    }

    app_ = start(root.path(), {}, port);
    auto status = request(app_->base_url(), "GET", "/api/configuration/status").json();
    EXPECT_EQ(status["lastRestore"]["success"], GetParam().restored) << status.dump();
    // Every undo here follows a cut-off, not a fault of the file, the space
    // or the rights, and the outcome says so.
    EXPECT_EQ(status["lastRestore"]["interrupted"], !GetParam().restored) << status.dump();
    if (!GetParam().restored) {
        EXPECT_TRUE(status["lastRestore"]["message"].get<std::string>().starts_with(
            "Lần khôi phục trước bị gián đoạn (app đã tắt giữa chừng) nên đã được hoàn tác"))
            << status.dump();
    }
    EXPECT_EQ(status["pending"], false);
    EXPECT_FALSE(fs::exists(folder / "journal.json"));
    EXPECT_FALSE(fs::exists(folder / "pending.korvanel"));
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("original-")) << entry.path();
    }
    DbProbe db(database_of(root.path()));
    if (GetParam().restored) {
        EXPECT_EQ(file_bytes(font), kNewFont);
        EXPECT_TRUE(fs::exists(root.path() / "fonts" / "created.woff2"));
        EXPECT_EQ(db.one("SELECT value FROM settings WHERE key='ui_language.v1'"), "\"en\"");
    } else {
        EXPECT_EQ(file_bytes(font), kOldFont);
        EXPECT_FALSE(fs::exists(root.path() / "fonts" / "created.woff2"));
        EXPECT_NE(db.one("SELECT value FROM settings WHERE key='ui_language.v1'"), "\"en\"");
    }
}

INSTANTIATE_TEST_SUITE_P(Points, ConfigurationCutOff,
                         ::testing::Values(CutCase{"after_first_asset", "after_first_asset", "", true, false},
                                           CutCase{"after_transaction", "after_transaction", "", true, true},
                                           CutCase{"after_outcome", "after_outcome", "", true, true},
                                           CutCase{"after_journal_settled", "after_journal_settled", "", true, true},
                                           CutCase{"after_copies_removed", "after_copies_removed", "", true, true},
                                           CutCase{"after_package_removed", "after_package_removed", "", true, true},
                                           CutCase{"after_journal_removed", "after_journal_removed", "", false, true},
                                           // The recovering start is cut off in its own last step.
                                           CutCase{"undo_cut_after_its_files", "after_first_asset", "after_undo_files", true, false},
                                           CutCase{"undo_cut_after_its_outcome", "after_first_asset", "after_outcome", true, false},
                                           CutCase{"undo_cut_after_its_copies", "after_first_asset", "after_copies_removed", true, false},
                                           CutCase{"finish_cut_after_its_copies", "after_transaction", "after_copies_removed", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The commit killed at its own system calls (strace's fault injection), in
// the streamer's folders, the restore folder and the database: the next start
// finishes or undoes it, leaves no temporary, copy or journal behind, and its
// outcome says a cut-off was undone, not that the file, the space or the
// rights were at fault. The traced run lists every such call of the commit;
// at most 36 of them, spread evenly from the first to the last, are killed
// (about half a second each: the killed start and the one after it, some
// twenty seconds in all), so the first and the last are always taken and
// the ones between sampled.
TEST(ConfigurationKilled, ACommitKilledAtAnyWriteIsFinishedOrUndoneAndLeavesNothing) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is not installed";
    TempRoot prepared("korvanel-restore-prepared");
    const fs::path font = fs::path("fonts") / "b.woff2";
    write_bytes(prepared.path() / font, kOldFont);
    // Twice: this version's backup is made, and the commit is what the
    // killed start does.
    for (int run = 0; run < 2; ++run) {
        std::unique_ptr<RunningProgram> app;
        ASSERT_TRUE(start_until_healthy(app, {.args = {"--console"}, .root = prepared.path()}));
        ASSERT_EQ(stop_program(*app), 0) << app->stderr_text();
    }
    fs::remove_all(prepared.path() / "test-output");
    fs::remove_all(prepared.path() / "logs");

    // A sticker of a few megabytes (noise does not compress), a font that
    // replaces one and one that is new.
    picture::Rgba noise{1000, 1000, std::vector<std::uint8_t>(4'000'000)};
    for (std::size_t i = 0; i < noise.pixels.size(); ++i)
        noise.pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    auto png = picture::encode_png(noise);
    ASSERT_TRUE(png.ok());
    configuration_package::ConfigurationPackage package;
    package.manifest.created_at = "2026-01-02T03:04:05+00:00";
    package.snapshot.timer_rule = Json{{"vndPerUnit", "7000"}, {"secondsPerUnit", 60}};
    package.snapshot.settings["ui_language.v1"] = "en";
    for (const auto& [path, bytes] :
         {std::pair{std::string("fonts/b.woff2"), kNewFont}, std::pair{std::string("fonts/created.woff2"), kNewFont},
          std::pair{std::string("stickers/cut.png"), std::string(**png)}}) {
        ASSERT_TRUE(configuration_package::add_asset(package, path, bytes).ok()) << path;
    }
    std::string key = file_bytes(prepared.path() / "data" / "settings.key");
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    auto staged = configuration_package::write_package(package, key);
    ASSERT_TRUE(staged.ok());
    const fs::path restore = fs::path("data") / "configuration-restore";
    const std::string request_id = new_uuid_v4();
    write_bytes(prepared.path() / restore / "request.json", Json{{"id", request_id}}.dump());
    write_bytes(prepared.path() / restore / "pending.korvanel", *staged);

    auto copy_prepared = [&prepared](const fs::path& root) {
        fs::copy(prepared.path(), root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    };
    const ProgramOptions console{.args = {"--console"}, .env = {{"NO_COLOR", "1"}}};
    TempRoot traced("korvanel-restore-traced");
    copy_prepared(traced.path());
    ProgramOptions traced_run = console;
    traced_run.root = traced.path();
    auto points =
        calls_touching(traced_run, {"openat", "write", "pwrite64", "fdatasync", "fsync", "linkat", "rename", "unlink"},
                       {(traced.path() / "fonts").string(), (traced.path() / "media" / "stickers").string(),
                        (traced.path() / restore).string(), (traced.path() / "data" / "korvanel.sqlite").string()});
    // The commit ends with its journal's removal; what the start does after
    // it is no part of the restore.
    const auto last = std::find_if(points.rbegin(), points.rend(), [](const KillPoint& p) {
        return p.syscall == "unlink" && p.call.find("journal.json") != std::string::npos;
    });
    ASSERT_NE(last, points.rend());
    points.erase(last.base(), points.end());
    ASSERT_GT(points.size(), 20u);

    kill_at_each(spread(points, 36), console, copy_prepared, [&](const fs::path& root, const KillPoint&) {
        ProgramOptions run = console;
        run.root = root;
        std::unique_ptr<RunningProgram> app;
        ASSERT_TRUE(start_until_healthy(app, run));
        auto status = request(app->base_url(), "GET", "/api/configuration/status").json()["lastRestore"];
        EXPECT_EQ(stop_program(*app), 0) << app->stderr_text();

        EXPECT_EQ(leftovers_under(root), std::vector<std::string>{});
        for (const char* left : {"journal.json", "pending.korvanel", "original-0", "original-1"}) {
            EXPECT_FALSE(fs::exists(root / restore / left)) << left;
        }
        ASSERT_TRUE(status.is_object()) << status.dump();
        EXPECT_EQ(status["id"], request_id);
        DbProbe db(database_of(root));
        const bool restored = status["success"] == true;
        EXPECT_EQ(file_bytes(root / font), restored ? kNewFont : kOldFont);
        EXPECT_EQ(fs::exists(root / "fonts" / "created.woff2"), restored);
        EXPECT_EQ(fs::exists(root / "media" / "stickers" / "cut.png"), restored);
        EXPECT_EQ(db.one("SELECT value FROM settings WHERE key='ui_language.v1'") == "\"en\"", restored);
        // Nothing here fails but the kill: an undo is a cut-off's.
        EXPECT_EQ(status["interrupted"], !restored) << status.dump();
    });
}

}  // namespace
}  // namespace korvanel::testing
