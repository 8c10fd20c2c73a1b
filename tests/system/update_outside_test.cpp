// The self-update and the crash marker through the real program: a copy of
// the binary runs as `korvanel` in its own root, the update host is a
// loopback stand-in under its real name through the test seam, the manifest
// is signed with a key made for the test, and what happened is read from the
// routes and the files from outside.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "core/json.h"
#include "harness/harness.h"
#include "release_signer.h"
#include "zip_writer.h"

namespace korvanel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHost = "updates.example.test";
const std::string kManifestPath = "/stable/update-manifest.json";
const std::string kArchivePath = "/stable/Korvanel-v5.2.0.zip";
const std::string kDamaged = "File cập nhật không toàn vẹn. Hãy thử tải lại sau.";
const std::string kBadInfo = "Thông tin phiên bản từ máy chủ cập nhật không hợp lệ.";
const std::string kFailureMessage = "Korvanel mới không vượt qua kiểm tra khởi động. Bản trước đã được khôi phục an toàn.";

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path fake_release_binary() { return fs::path(KORVANEL_TEST_BUILD_DIR) / "tests" / "system" / "korvanel_fake_release"; }

bool pid_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Programs the helper started are not our children: stopped by pid.
void stop_pid(int pid) {
    if (!pid_alive(pid)) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && pid_alive(pid); ++i) std::this_thread::sleep_for(100ms);
    if (pid_alive(pid)) ::kill(pid, SIGKILL);
}

Json instance_of(const fs::path& root) {
    auto parsed = parse_json(file_bytes(root / "data" / "instance.json"));
    return parsed.ok() && parsed->is_object() ? *parsed : Json::object();
}

class UpdateFromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        ca_ = std::make_unique<TestCa>(root_.path() / "test-ca");
        host_ = std::make_unique<HttpsStandIn>(ca_->issue({kHost}), [this](const StandInRequest& r) {
            std::lock_guard lock(mu_);
            if (r.target == kManifestPath) {
                ++manifest_requests_;
                return manifest_;
            }
            if (r.target == kArchivePath) {
                ++archive_requests_;
                return archive_;
            }
            return StandInResponse{404, {}, ""};
        });
        program_ = root_.path() / "korvanel";
        fs::copy_file(RunningProgram::binary_path(), program_);
        ::chmod(program_.c_str(), 0755);
        root_.write("README.txt", "old readme");
        root_.write("release.json", R"({"schemaVersion":1,"product":"korvanel","version":"5.1.0","channel":"stable"})");
        set_manifest(StandInResponse{404, {}, ""});
    }
    void TearDown() override {
        if (app_ && app_->is_running()) {
            app_->send_signal(SIGINT);
            app_->wait_exit(20s);
        }
        // Whatever the helper left running on this root.
        if (auto pid = instance_of(root_.path()).value("pid", 0); pid > 0 && (!app_ || pid != app_->pid())) stop_pid(pid);
    }

    void start(std::map<std::string, std::string> env = {}) {
        env["KORVANEL_UPDATE_MANIFEST_URL"] = "https://" + kHost + kManifestPath;
        env["KORVANEL_TEST_RESOLVE"] = kHost + ":443:127.0.0.1:" + std::to_string(host_->port());
        env["KORVANEL_TEST_CA_FILE"] = ca_->ca_file().string();
        env["KORVANEL_TEST_UPDATE_PUBLIC_KEY"] = key_.public_hex();
        app_ = RunningProgram::start({.program = program_, .args = {"--console"}, .env = env, .root = root_.path()});
        ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
    }

    void set_manifest(StandInResponse r) {
        std::lock_guard lock(mu_);
        manifest_ = std::move(r);
    }
    void set_archive(StandInResponse r) {
        std::lock_guard lock(mu_);
        archive_ = std::move(r);
    }
    int archive_requests() {
        std::lock_guard lock(mu_);
        return archive_requests_;
    }

    // The release 5.2.0 built around `program_file` (the staged `korvanel`).
    std::string release_archive(const std::string& program_file, const std::string& mode = "healthy",
                                const std::string& answered_version = "5.2.0") const {
        return make_zip({
            {"korvanel", program_file, 0100755},
            {"LICENSE", "licence text", 0100644},
            {"release.json", R"({"schemaVersion":1,"product":"korvanel","version":"5.2.0","channel":"stable"})"},
            {"README.txt", "new readme", 0100644},
            {"resources/", ""},
            {"resources/new.txt", "created by the update", 0100644},
            {"fake-version.txt", answered_version},
            {"fake-mode.txt", mode},
        });
    }

    // A manifest for `archive`, signed with the test key.
    std::string manifest_for(const std::string& archive, std::uint64_t size = 0) const {
        system::SignedUpdate u;
        u.channel = "stable";
        u.version = "5.2.0";
        u.published_at = "2026-03-01T10:00:00+07:00";
        u.notes = "Bộ đếm chạy mượt hơn.";
        u.download_url = "https://" + kHost + kArchivePath;
        u.sha256 = crypto::sha256_hex(archive);
        u.size_bytes = size != 0 ? size : archive.size();
        u.minimum_version = "5.0.0";
        u.critical = false;
        return signed_manifest(u, key_).dump();
    }
    void offer(const std::string& archive) {
        set_manifest(StandInResponse{200, {{"content-type", "application/json"}}, manifest_for(archive)});
        set_archive(StandInResponse{200, {{"content-type", "application/zip"}}, archive});
    }

    Result<net::HttpResponse> post(const std::string& path) const {
        net::HttpRequest req;
        req.method = "POST";
        req.url = app_->base_url() + path;
        req.headers = {{"Origin", app_->base_url()}};
        req.timeout = 120s;
        return net::HttpClient().perform(std::move(req));
    }
    Json post_json(const std::string& path, long expected_status = 200) const {
        auto r = post(path);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_text());
        if (!r.ok()) return Json::object();
        EXPECT_EQ(r->status, expected_status) << r->body;
        return parse_json(r->body).value_or(Json::object());
    }
    Json status(const std::string& base = {}) const {
        auto r = http_get((base.empty() ? app_->base_url() : base) + "/api/system/update");
        if (!r.ok() || r->status != 200) return Json::object();
        return parse_json(r->body).value_or(Json::object());
    }

    // The program the helper left running on the root: its pid and base URL
    // once it answers /health with `version`.
    std::pair<int, std::string> wait_for_program(const std::string& version, std::chrono::seconds limit) const {
        std::pair<int, std::string> found;
        eventually(
            [&] {
                Json inst = instance_of(root_.path());
                const int pid = inst.value("pid", 0);
                const std::string url = inst.value("url", "");
                if (pid <= 0 || pid == app_->pid() || url.empty()) return false;
                auto health = http_get(url + "/health", {}, 1s);
                if (!health.ok() || health->status != 200) return false;
                if (parse_json(health->body).value_or(Json::object()).value("version", "") != version) return false;
                found = {pid, url};
                return true;
            },
            limit);
        return found;
    }

    void download_ready() {
        const Json checked = post_json("/api/system/update/check");
        EXPECT_EQ(checked.value("phase", ""), "available") << checked.dump();
        EXPECT_EQ(post_json("/api/system/update/download").value("phase", ""), "ready");
    }

    TempRoot root_;
    ReleaseKey key_;
    std::unique_ptr<TestCa> ca_;
    std::unique_ptr<HttpsStandIn> host_;
    fs::path program_;
    std::unique_ptr<RunningProgram> app_;
    std::mutex mu_;
    StandInResponse manifest_;
    StandInResponse archive_;
    int manifest_requests_ = 0;
    int archive_requests_ = 0;
};

TEST_F(UpdateFromOutside, StatusCheckAndDownloadAnswerAsTheDashboardExpects) {
    start();
    const Json idle = status();
    EXPECT_EQ(idle.size(), 19u) << idle.dump();
    EXPECT_EQ(idle.value("phase", ""), "idle");
    EXPECT_EQ(idle.value("configured", false), true);
    EXPECT_EQ(idle.value("distribution", ""), "portable");
    EXPECT_EQ(idle.value("currentVersion", ""), "5.1.0");
    EXPECT_TRUE(idle["latestVersion"].is_null() && idle["installFailure"].is_null());
    EXPECT_TRUE(idle["errorCode"].is_null() && idle["installFailureCode"].is_null());

    // No manifest on the server: up to date, checked now.
    Json none = post_json("/api/system/update/check");
    EXPECT_EQ(none.value("phase", ""), "up_to_date");
    EXPECT_TRUE(none["latestVersion"].is_null());
    EXPECT_TRUE(std::regex_search(none.value("checkedAt", ""), std::regex("\\+00:00$"))) << none.dump();

    // A manifest one byte over 128 KiB is refused; exactly 128 KiB is read.
    const std::string archive = release_archive("#!/bin/sh\n");
    std::string padded = manifest_for(archive);
    padded.append(131'072 - padded.size(), ' ');
    set_manifest(StandInResponse{200, {}, padded + " "});
    Json too_large = post_json("/api/system/update/check");
    EXPECT_EQ(too_large.value("phase", ""), "error");
    EXPECT_EQ(too_large.value("error", ""), kBadInfo);
    // The text's code beside it, by which the dashboard says it in its own words.
    EXPECT_EQ(too_large.value("errorCode", ""), "update_bad_version_info");
    set_manifest(StandInResponse{200, {}, padded});
    set_archive(StandInResponse{200, {}, archive});
    Json available = post_json("/api/system/update/check");
    EXPECT_EQ(available.value("phase", ""), "available");
    EXPECT_EQ(available.value("latestVersion", ""), "5.2.0");
    EXPECT_EQ(available.value("notes", ""), "Bộ đếm chạy mượt hơn.");
    EXPECT_EQ(available.value("totalBytes", 0u), archive.size());
    EXPECT_TRUE(available["error"].is_null() && available["errorCode"].is_null());

    // A flipped byte: the digest refuses it; the status shows the damage text.
    std::string flipped = archive;
    flipped[flipped.size() / 2] ^= 0x20;
    set_archive(StandInResponse{200, {}, flipped});
    auto refused = post("/api/system/update/download");
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(parse_json(refused->body)->value("message", ""), "update_archive_hash_mismatch");
    EXPECT_EQ(parse_json(refused->body)->value("reason", ""), "update_damaged");
    EXPECT_EQ(status().value("error", ""), kDamaged);
    EXPECT_EQ(status().value("errorCode", ""), "update_damaged");

    // A Content-Length one above the signed size fails before any byte is
    // written; a connection that drops mid-way is an interrupted download.
    StandInResponse announced_more{200, {}, archive + "x"};
    announced_more.announced_length = archive.size() + 1;
    set_archive(announced_more);
    auto size_mismatch = post("/api/system/update/download");
    ASSERT_TRUE(size_mismatch.ok());
    EXPECT_EQ(parse_json(size_mismatch->body)->value("message", ""), "update_archive_size_mismatch");
    EXPECT_EQ(status().value("error", ""), kDamaged);
    StandInResponse dropped{200, {}, archive.substr(0, archive.size() / 2)};
    dropped.announced_length = archive.size();
    set_archive(dropped);
    auto interrupted = post("/api/system/update/download");
    ASSERT_TRUE(interrupted.ok());
    EXPECT_EQ(parse_json(interrupted->body)->value("message", ""), "update_download_interrupted");
    EXPECT_EQ(status().value("error", ""),
              "Không thể kết nối máy chủ cập nhật. Phiên bản hiện tại vẫn hoạt động bình thường.");
    EXPECT_EQ(status().value("errorCode", ""), "update_unreachable");

    // One byte more than announced, without a Content-Length.
    StandInResponse longer{200, {}, archive + "x"};
    longer.chunked = true;
    set_archive(longer);
    auto too_long = post("/api/system/update/download");
    ASSERT_TRUE(too_long.ok());
    EXPECT_EQ(parse_json(too_long->body)->value("message", ""), "update_archive_too_large");

    // A paced body: progress stays at 99 or below until the release is ready.
    std::string big_archive = release_archive(std::string(600'000, 'b'));
    set_manifest(StandInResponse{200, {}, manifest_for(big_archive)});
    StandInResponse paced{200, {}, big_archive};
    paced.chunked = true;
    paced.chunk_size = 50'000;
    paced.chunk_delay = 100ms;
    set_archive(paced);
    EXPECT_EQ(post_json("/api/system/update/check").value("phase", ""), "available");
    std::vector<std::pair<std::string, int>> seen;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            Json s = status();
            seen.emplace_back(s.value("phase", ""), s.value("progressPercent", 0));
            std::this_thread::sleep_for(20ms);
        }
    });
    Json ready = post_json("/api/system/update/download");
    done = true;
    watcher.join();
    EXPECT_EQ(ready.value("phase", ""), "ready");
    EXPECT_EQ(ready.value("progressPercent", 0), 100);
    EXPECT_EQ(ready.value("downloadedBytes", 0u), big_archive.size());
    bool saw_progress = false;
    for (const auto& [phase, percent] : seen) {
        if (phase == "downloading") {
            EXPECT_LE(percent, 99);
            saw_progress = saw_progress || percent > 0;
        }
    }
    EXPECT_TRUE(saw_progress);
    EXPECT_TRUE(fs::exists(root_.path() / "data" / "updates" / "staged" / "5.2.0" / "korvanel"));

    // Already staged: no second request.
    const int requests = archive_requests();
    EXPECT_EQ(post_json("/api/system/update/download").value("phase", ""), "ready");
    EXPECT_EQ(archive_requests(), requests);
}

TEST_F(UpdateFromOutside, AFailedInstallOfAnEarlierRunIsShownAtStart) {
    root_.write("data/updates/last-install-failure.json",
                R"({"occurredAt":"2026-03-01T10:00:00+00:00","targetVersion":"5.2.0","message":"lần trước hỏng"})");
    start();
    const Json s = status();
    EXPECT_EQ(s.value("phase", ""), "error");
    EXPECT_EQ(s.value("installFailure", ""), "lần trước hỏng");
    // Whatever the record's message, the previous release came back.
    EXPECT_EQ(s.value("installFailureCode", ""), "update_rolled_back");
    EXPECT_TRUE(s["error"].is_null());
}

TEST_F(UpdateFromOutside, InstallKeepsANewReleaseThatAnswersItsVersion) {
    const std::string fake = file_bytes(fake_release_binary());
    ASSERT_FALSE(fake.empty());
    const std::string old_program = file_bytes(program_);
    offer(release_archive(fake));
    start();
    download_ready();
    EXPECT_EQ(post_json("/api/system/update/install").value("phase", ""), "installing");
    EXPECT_EQ(app_->wait_exit(20s), 0) << app_->stderr_text();

    auto [pid, url] = wait_for_program("5.2.0", 60s);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(file_bytes(root_.path() / "korvanel"), fake);
    EXPECT_EQ(file_bytes(root_.path() / "data" / "updates" / "rollback" / "Korvanel-v5.1.0"), old_program);
    EXPECT_EQ(root_.read("README.txt"), "new readme");
    EXPECT_TRUE(fs::exists(root_.path() / "data" / "updates" / "install-plan.json"));
    EXPECT_FALSE(fs::exists(root_.path() / "data" / "updates" / "last-install-failure.json"));
    stop_pid(pid);
}

class InstallRollback : public UpdateFromOutside, public ::testing::WithParamInterface<const char*> {};

// A new release that exits at once, or answers another version until it is
// killed after 60 seconds: every file comes back and the old program runs.
TEST_P(InstallRollback, EveryFileIsRestoredAndTheOldProgramRunsAgain) {
    const std::string mode = GetParam();
    const std::string fake = file_bytes(fake_release_binary());
    const std::string old_program = file_bytes(program_);
    const std::string old_identity = root_.read("release.json");
    offer(release_archive(fake, mode == "exit" ? "exit" : "healthy", mode == "exit" ? "5.2.0" : "5.1.9"));
    start();
    download_ready();
    EXPECT_EQ(post_json("/api/system/update/install").value("phase", ""), "installing");
    EXPECT_EQ(app_->wait_exit(20s), 0);

    auto [pid, url] = wait_for_program("5.1.0", mode == "exit" ? 60s : 120s);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(file_bytes(root_.path() / "korvanel"), old_program);
    EXPECT_EQ(root_.read("release.json"), old_identity);
    EXPECT_EQ(root_.read("README.txt"), "old readme");
    EXPECT_FALSE(fs::exists(root_.path() / "resources"));
    EXPECT_FALSE(fs::exists(root_.path() / "fake-version.txt"));
    const Json s = status(url);
    EXPECT_EQ(s.value("phase", ""), "error");
    EXPECT_EQ(s.value("installFailure", ""), kFailureMessage);
    stop_pid(pid);
}

INSTANTIATE_TEST_SUITE_P(NewRelease, InstallRollback, ::testing::Values("exit", "wrong_version"));

TEST_F(UpdateFromOutside, AFatalErrorLeavesARedactedMarkerThatCanBeDismissed) {
    auto crashed = run_program({.program = program_,
                                .args = {"--console"},
                                .env = {{"KORVANEL_TEST_FATAL", "ledger broke near https://x.example.test/a?t=1 for me@example.com"}},
                                .root = root_.path()});
    EXPECT_EQ(crashed.exit_code, 128 + SIGABRT) << crashed.stderr_text;
    const std::string marker = root_.read("data/pending-crash.json");
    const std::regex shape(
        "\\{\n  \"occurredAt\": \"[0-9T:.-]+\\+00:00\",\n  \"version\": \"5\\.1\\.0\",\n"
        "  \"message\": \"ledger broke near \\[url\\] for \\[email\\]\",\n  \"location\": \"run_app\\.cpp:\\d+:\\d+\"\n\\}");
    EXPECT_TRUE(std::regex_match(marker, shape)) << marker;

    start();
    for (int i = 0; i < 2; ++i) {
        auto r = post("/api/system/support/crash/dismiss");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, R"({"ok":true})");
    }
    EXPECT_FALSE(fs::exists(root_.path() / "data" / "pending-crash.json"));
}

// The helper on its own: a plan it cannot use changes nothing and records
// nothing; a staged release that differs from what the download listed is
// refused before anything is moved, recorded, and the program at the root is
// started again.
TEST_F(UpdateFromOutside, TheHelperRefusesBadPlansAndTamperedReleases) {
    const fs::path updates = root_.path() / "data" / "updates";
    const fs::path failure = updates / "last-install-failure.json";
    const std::string old_program = file_bytes(program_);
    auto plan = [&](const std::string& new_version) {
        Json j = {{"schemaVersion", 1},
                  {"root", root_.path().string()},
                  {"staging", (updates / "staged" / "5.2.0").string()},
                  {"instancePath", (root_.path() / "data" / "instance.json").string()},
                  {"oldVersion", "5.1.0"},
                  {"newVersion", new_version},
                  {"launchArgs", {"--console"}}};
        return root_.write("data/updates/install-plan.json", j.dump(2));
    };
    auto helper = [&](std::vector<std::string> args) {
        return run_program({.program = program_, .args = std::move(args), .root = root_.path()}, 120s);
    };

    ProgramRun missing = helper({"--apply-update"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.stderr_text.find("Korvanel không thể khởi động:\nmissing update plan"), std::string::npos)
        << missing.stderr_text;
    ProgramRun same_version = helper({"--apply-update", plan("5.1.0").string()});
    EXPECT_EQ(same_version.exit_code, 1);
    EXPECT_NE(same_version.stderr_text.find("update_plan_invalid"), std::string::npos) << same_version.stderr_text;
    EXPECT_FALSE(fs::exists(failure));

    // A staged release whose program was changed after the download checked it.
    root_.write("data/updates/staged/5.2.0/korvanel", "swapped after the download");
    root_.write("data/updates/staged/5.2.0/LICENSE", "licence text");
    root_.write("data/updates/staged/5.2.0/release.json",
                R"({"schemaVersion":1,"product":"korvanel","version":"5.2.0","channel":"stable"})");
    root_.write("data/updates/staged/5.2.0.sha256.json",
                Json{{"schemaVersion", 1},
                     {"files", {{"korvanel", std::string(64, '0')},
                                {"LICENSE", crypto::sha256_hex("licence text")},
                                {"release.json", crypto::sha256_hex(R"({"schemaVersion":1,"product":"korvanel","version":"5.2.0","channel":"stable"})")}}}}
                    .dump());
    ProgramRun tampered = helper({"--apply-update", plan("5.2.0").string()});
    EXPECT_EQ(tampered.exit_code, 0) << tampered.stderr_text;
    EXPECT_TRUE(fs::exists(failure));
    EXPECT_EQ(file_bytes(program_), old_program);
    EXPECT_FALSE(fs::exists(updates / "rollback" / "Korvanel-v5.1.0"));
    app_ = nullptr;
    auto [pid, url] = [&] {
        // The helper started the program at the root again.
        std::pair<int, std::string> found;
        eventually(
            [&] {
                Json inst = instance_of(root_.path());
                auto health = http_get(inst.value("url", "") + "/health", {}, 1s);
                if (!health.ok() || health->status != 200) return false;
                found = {inst.value("pid", 0), inst.value("url", "")};
                return true;
            },
            30s);
        return found;
    }();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(status(url).value("phase", ""), "error");
    stop_pid(pid);
}

}  // namespace
}  // namespace korvanel::testing
