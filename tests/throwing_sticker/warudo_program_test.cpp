// The Warudo output from outside: the real program installs the bridge
// plug-in into a fake Warudo tree found through Steam below HOME, then
// connects to the loopback bridge stand-in with the key it wrote, reports
// the bridge and the update state, and delivers test throws with their
// media once and by reference afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/net/http_client.h"
#include "harness/eventually.h"
#include "harness/program_start_up.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "warudo_stand_in.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a private home directory and a running copy of the program, and talks to it only
// through its dashboard API. The helpers read the installed plug-in straight from disk, so what
// the program reports and what it wrote can be compared separately.
class WarudoProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake tree is complete before the program starts, so the folder search has something
        // to find at whatever moment it runs. HOME and XDG_DATA_HOME both point into the temporary
        // directory, which keeps the user's own files out of the test.
        const fs::path warudo = home_.path() / ".steam/steam/steamapps/common/Warudo";
        home_.write(".steam/steam/steamapps/common/Warudo/Warudo.exe", "MZ");
        home_.write(".steam/steam/steamapps/common/Warudo/Warudo_Data/Managed/Warudo.Core.dll", "MZ");
        fs::create_directories(warudo / "Warudo_Data/StreamingAssets/Playground");
        plugin_ = warudo / "Warudo_Data/StreamingAssets/Playground/KorvanelBridge.cs";
        // A second way to the same real folder. The setup test passes a path through this link and
        // expects a refusal, although the Warudo tree behind it is the one that is accepted
        // without it.
        fs::create_directory_symlink(home_.path() / ".steam", home_.path() / "linked");
        ASSERT_TRUE(start_until_healthy(app_, {.env = {{"HOME", home_.path().string()},
                                                       {"XDG_DATA_HOME", (home_.path() / ".local/share").string()}}}));
    }
    void TearDown() override {
        // gtest runs TearDown even when an assertion in SetUp failed, so there may be no program
        // to stop.
        if (!app_) return;
        if (HasFailure()) {
            const std::string err = app_->stderr_text();
            // Prints at most the last 4000 bytes: with 5000 bytes of output it starts at offset
            // 1000, and shorter output is shown whole.
            std::cerr << err.substr(err.size() > 4000 ? err.size() - 4000 : 0) << "\n";
        }
        // A clean exit is part of every test here: a non-zero result from the stop fails a test
        // whose own checks passed.
        EXPECT_EQ(stop_program(*app_), 0);
    }

    std::pair<long, Json> call(const std::string& method, const std::string& path,
                               std::optional<std::string> body = std::nullopt) {
        return dashboard_call(*app_, method, path, std::move(body));
    }
    Json status() { return call("GET", "/api/throwing-sticker").second; }
    // Reads the settings, lets the caller change a copy and sends the whole object back with the
    // revision it was read at. A failed assertion here leaves only this helper, and the calling
    // test goes on.
    void save(const std::function<void(Json&)>& change) {
        const Json current = status();
        Json settings = current["settings"];
        change(settings);
        auto [code, saved] =
            call("PUT", "/api/throwing-sticker", write_sorted(Json{{"settings", settings}, {"revision", current["revision"]}}));
        ASSERT_EQ(code, 200) << saved.dump();
    }
    // Returns an empty string when the file cannot be opened. Binary mode keeps the bytes as they
    // are, which the exact comparison of two installs relies on.
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Cuts the 64 characters that follow the opening quote of the key constant. It returns an
    // empty string without that line, and fewer characters if the file ends early, so the caller
    // asserts the length before using the key.
    std::string key_in_plugin() {
        const std::string text = read(plugin_);
        const std::string line = "const string PairingKey = \"";
        const auto at = text.find(line);
        return at == std::string::npos ? std::string() : text.substr(at + line.size(), 64);
    }
    std::string error_text(const Json& answer) {
        if (answer.contains("error") && answer["error"].is_string()) return answer["error"].get<std::string>();
        if (answer.contains("message") && answer["message"].is_string()) return answer["message"].get<std::string>();
        return answer.dump();
    }

    // Declared before app_, so it is destroyed after it: the program object is gone before its
    // home directory is.
    TempRoot home_{"korvanel-warudo-home"};
    fs::path plugin_;
    std::unique_ptr<RunningProgram> app_;
};

TEST_F(WarudoProgramTest, SetupInstallsThePluginAndTheBridgeTakesThrowsWithTheirMediaOnce) {
    // Refusals first: nothing is written.
    auto [linked, linked_answer] = call("POST", "/api/throwing-sticker/warudo/setup",
                                        write_sorted(Json{{"folder", (home_.path() / "linked/steam/steamapps/common/Warudo").string()}}));
    EXPECT_EQ(linked, 400);
    EXPECT_NE(linked_answer.dump().find("Chọn thư mục Warudo trên máy, không dùng đường dẫn mạng hoặc liên kết."), std::string::npos)
        << linked_answer.dump();
    // The folder itself is a real one; only the newline at its end makes the path invalid.
    auto [broken, broken_answer] =
        call("POST", "/api/throwing-sticker/warudo/setup", write_sorted(Json{{"folder", plugin_.parent_path().string() + "\n"}}));
    EXPECT_EQ(broken, 400);
    EXPECT_NE(broken_answer.dump().find("Đường dẫn không hợp lệ."), std::string::npos) << broken_answer.dump();
    EXPECT_FALSE(fs::exists(plugin_));

    // No folder is given, so success means the program found the tree by itself below HOME.
    auto [code, answer] = call("POST", "/api/throwing-sticker/warudo/setup", "{}");
    ASSERT_EQ(code, 200) << answer.dump();
    EXPECT_EQ(answer, Json({{"ok", true}}));
    struct stat first {};
    ASSERT_EQ(::stat(plugin_.c_str(), &first), 0);
    // The mask drops the file type bits. The plug-in contains the pairing key, so only its owner
    // may read or write it.
    EXPECT_EQ(first.st_mode & 0777, 0600u);
    const std::string written = read(plugin_);
    const std::string key = key_in_plugin();
    ASSERT_EQ(key.size(), 64u);
    EXPECT_EQ(app_->stdout_text().find(key), std::string::npos);
    EXPECT_EQ(app_->stderr_text().find(key), std::string::npos);

    // Unchanged settings: nothing is rewritten.
    auto [again, again_answer] = call("POST", "/api/throwing-sticker/warudo/setup", "{}");
    ASSERT_EQ(again, 200) << again_answer.dump();
    struct stat second {};
    ASSERT_EQ(::stat(plugin_.c_str(), &second), 0);
    // The same inode shows that the file was not replaced. Writing identical text to a new file
    // and renaming it over the old one would pass the text comparison below, but not this one.
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(read(plugin_), written);

    // Local to the test body, so the bridge is gone before TearDown stops the program.
    WarudoStandIn bridge;
    bridge.script([&](WarudoStandIn::Script& s) {
        s.key = key;
        // A prop survives two status requests and is completed by the third.
        s.complete_after_polls = 2;
    });
    save([&](Json& s) {
        s["enabled"] = true;
        s["software"] = "warudo";
        s["warudoPort"] = bridge.port();
    });
    ASSERT_TRUE(eventually([&] {
        const Json st = status();
        return st["state"] == "ready" && st["warudoUpdate"]["state"] == "current";
    }, 20s)) << status().dump();
    const Json st = status();
    EXPECT_EQ(st["warudo"]["bridgeVersion"], "1.0.8");
    bool bearer = false, origin = false;
    for (const auto& [name, value] : bridge.last_headers()) {
        if (name == "Authorization" && value == "Bearer " + key) bearer = true;
        if (name == "Origin") origin = true;
    }
    EXPECT_TRUE(bearer);
    EXPECT_FALSE(origin);

    auto [thrown, thrown_answer] = call("POST", "/api/throwing-sticker/sample", "{}");
    ASSERT_EQ(thrown, 200) << thrown_answer.dump();
    ASSERT_TRUE(eventually([&] { return bridge.requests_of("throw").size() >= 1; }, 10s));
    // The second throw waits until the program has counted the first, not just until the bridge
    // has received it. By then the media is in the bridge's cache and a throw by reference can
    // succeed.
    ASSERT_TRUE(eventually([&] { return status()["thrown"].get<std::uint64_t>() >= 1; }, 10s)) << status().dump();
    auto [thrown2, thrown2_answer] = call("POST", "/api/throwing-sticker/sample", "{}");
    ASSERT_EQ(thrown2, 200) << thrown2_answer.dump();
    ASSERT_TRUE(eventually([&] { return bridge.requests_of("throw").size() >= 2; }, 10s));
    const auto throws = bridge.requests_of("throw");
    EXPECT_EQ(throws[0]["kind"], "image");
    EXPECT_TRUE(throws[0].contains("png"));
    EXPECT_FALSE(throws[1].contains("png"));
    EXPECT_EQ(throws[1]["mediaId"], throws[0]["mediaId"]);
    ASSERT_TRUE(eventually([&] { return status()["thrown"].get<std::uint64_t>() >= 2; }, 10s)) << status().dump();
}

}  // namespace
}  // namespace korvanel::testing
