// The web session's sign-in through the real program on a desktop (the
// desktop run registers it under Xvfb): the machine's Chromium is both the
// hidden owned browser and the visible sign-in window, and the chat comes
// from a fixture YouTube of our own that the program reaches only through
// the test seam. Closing the sign-in window stands for the streamer closing
// it; the session's own bus is left out, so the return is watched through
// the window title, which the Google sign-in page never matches.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "connectors/youtube_web_browser/fixture_youtube.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "harness/process_list.h"
#include "harness/db_probe.h"
#include "harness/harness.h"
#include "harness/program_start_up.h"
#include "harness/test_ca.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";
constexpr const char* kSession = "/api/integrations/youtube/web/session";

// Browser processes (not their renderers and helpers) whose profile lies
// under `root`; with `sign_in`, only those opened on the Google sign-in page.
std::vector<int> browsers_under(const fs::path& root, bool sign_in) {
    std::vector<int> out;
    const std::string needle = "--user-data-dir=" + fs::canonical(root).string();
    for (const auto& [pid, cmd] : korvanel::testing::command_lines()) {
        if (cmd.find(needle) == std::string::npos || cmd.find("--type=") != std::string::npos) continue;
        if ((cmd.find("ServiceLogin") != std::string::npos) == sign_in) out.push_back(pid);
    }
    return out;
}

class DesktopSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs a display";
        ca_ = std::make_unique<TestCa>(root_.path());
        auto leaf = ca_->issue({"www.youtube.com"});
        leaf.cert_pem += ca_->ca_pem();
        site_ = std::make_unique<HttpsStandIn>(leaf, [this](const StandInRequest& r) { return fixture_.answer(r); });
        auto env = seam_environment({{"www.youtube.com", site_->port()}}, *ca_);
        env["XDG_DATA_HOME"] = (root_.path() / "xdg").string();
        env["DBUS_SESSION_BUS_ADDRESS"] = "";
        env["WAYLAND_DISPLAY"] = "";
        ASSERT_TRUE(start_until_healthy(app_, {.env = env, .root = root_.path()}));
        const Json source = {{"youtubeProvider", "youtube_web"},
                             {"youtubeWebUrl", std::string("https://www.youtube.com/watch?v=") + kFixtureVideo}};
        const auto saved = request("PUT", "/api/settings/connectors", source.dump());
        ASSERT_EQ(saved.status, 200) << saved.body;
    }
    void TearDown() override {
        if (!app_) return;
        EXPECT_EQ(stop_program(*app_, 30s), 0) << app_->stderr_text();
        EXPECT_TRUE(eventually([&] { return browsers_under(root_.path(), false).empty() &&
                                            browsers_under(root_.path(), true).empty(); },
                               10s, 100ms))
            << "no browser of the root remains after the stop";
    }

    net::HttpResponse request(const std::string& method, const std::string& path, const std::string& body = "") {
        auto answer = dashboard_request(*app_, method, path, body, 30s);
        return answer.ok() ? *answer : net::HttpResponse{};
    }
    // The answer of a session operation with the source the dashboard shows.
    Json operate(const std::string& op) {
        const Json expectation = {{"expectedVideoId", kFixtureVideo}};
        const auto r = request("POST", std::string(kSession) + "/" + op, expectation.dump());
        EXPECT_EQ(r.status, 200) << op << " " << r.body;
        auto body = parse_json(r.body);
        return body.ok() ? *body : Json();
    }
    Json session() {
        auto body = parse_json(request("GET", kSession).body);
        return body.ok() ? *body : Json();
    }
    std::string db(const std::string& sql) const {
        DbProbe probe(database_of(root_.path()));
        return probe.ok() ? probe.one(sql, {}) : "<no database>";
    }
    std::string web_status() const {
        return db("SELECT status||'|'||COALESCE(last_error,'') FROM connector_state WHERE source='youtube_web'");
    }
    int donations() const { return std::atoi(db("SELECT COUNT(*) FROM donations WHERE source='youtube'").c_str()); }
    std::string seen() {
        return "source " + web_status() + ", session " + session().dump() + ", donations " + std::to_string(donations());
    }
    // The one sign-in window, once it has opened.
    int sign_in_window() {
        int pid = 0;
        EXPECT_TRUE(eventually(
            [&] {
                const auto found = browsers_under(root_.path(), true);
                if (found.size() == 1) pid = found.front();
                return found.size() == 1;
            },
            30s, 100ms))
            << seen();
        EXPECT_TRUE(eventually([&] { return session().value("loginInProgress", false); }, 10s, 100ms)) << seen();
        return pid;
    }
    // The streamer closes the sign-in window.
    void close_sign_in(int pid) {
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGTERM);
        EXPECT_TRUE(eventually([&] { return browsers_under(root_.path(), true).empty(); }, 10s, 100ms));
        EXPECT_TRUE(eventually([&] { return !session().value("loginInProgress", true); }, 5s, 50ms)) << seen();
    }

    TempRoot root_{"korvanel-desktop-sign-in"};
    std::unique_ptr<TestCa> ca_;
    FixtureYoutube fixture_;
    std::unique_ptr<HttpsStandIn> site_;
    std::unique_ptr<RunningProgram> app_;
};

// Start asks the restarted task for the sign-in: the window opens at once,
// the session waits for it, and once it is closed the run goes on in the
// same generation and the chat is read.
TEST_F(DesktopSignIn, StartOpensTheSignInAndOnceItIsClosedTheChatIsRead) {
    (void)operate("start");
    const int window = sign_in_window();
    const Json signing_in = session();
    EXPECT_EQ(signing_in.value("state", ""), "login_required") << signing_in.dump();
    EXPECT_TRUE(signing_in.value("error", Json(0)).is_null()) << signing_in.dump();
    EXPECT_EQ(signing_in.value("browserOpen", false), true) << "the sign-in window counts as open";
    EXPECT_TRUE(browsers_under(root_.path(), false).empty()) << "no owned browser runs during a sign-in";
    EXPECT_TRUE(eventually([&] { return web_status() == "waiting|youtube_web_login_required"; }, 10s, 100ms)) << seen();
    const auto generation = signing_in.value("generation", Json());

    close_sign_in(window);
    const Json after = session();
    EXPECT_TRUE(after.value("state", "") == "opening" || after.value("state", "") == "connected") << after.dump();
    EXPECT_TRUE(after.value("error", Json(0)).is_null()) << after.dump();

    ASSERT_TRUE(eventually([&] { return donations() > 0; }, 60s, 200ms)) << seen();
    EXPECT_TRUE(eventually([&] { return web_status() == "live|"; }, 10s, 100ms)) << seen();
    const Json reading = session();
    EXPECT_EQ(reading.value("state", ""), "connected") << reading.dump();
    EXPECT_EQ(reading.value("generation", Json()), generation) << "the same run";
    EXPECT_EQ(browsers_under(root_.path(), false).size(), 1u);
}

// A run made without the sign-in request: open, with the chat tab known,
// only brings that window forward; YouTube's refusal opens the sign-in
// window once, and a second refusal in the same run opens nothing.
TEST_F(DesktopSignIn, OpenBringsTheChatForwardAndARefusalOpensTheSignInOnce) {
    const Json connected = operate("connect");
    EXPECT_EQ(connected.value("loginInProgress", true), false);
    ASSERT_TRUE(eventually([&] { return donations() > 0 && session().value("state", "") == "connected"; }, 60s, 200ms))
        << seen();
    EXPECT_TRUE(browsers_under(root_.path(), true).empty()) << "no sign-in without a request or a refusal";
    const auto generation = session().value("generation", Json());
    const auto browser = browsers_under(root_.path(), false);
    ASSERT_EQ(browser.size(), 1u);

    const Json opened = operate("open");
    EXPECT_EQ(opened.value("generation", Json()), generation) << opened.dump();
    EXPECT_EQ(opened.value("state", ""), "connected") << opened.dump();
    EXPECT_EQ(browsers_under(root_.path(), false), browser) << "the same owned browser";
    const int before = donations();
    EXPECT_TRUE(eventually([&] { return donations() > before; }, 20s, 200ms)) << "the chat is still read: " << seen();

    fixture_.mode = 3;  // YouTube asks for a sign-in
    const int window = sign_in_window();
    EXPECT_EQ(session().value("state", ""), "login_required");
    const int refused = fixture_.refused.load();
    close_sign_in(window);

    // The reopened owned browser is refused again: the source waits for a
    // sign-in that this run no longer opens by itself.
    EXPECT_TRUE(eventually([&] { return fixture_.refused.load() > refused; }, 60s, 100ms)) << seen();
    EXPECT_TRUE(eventually(
        [&] {
            const Json s = session();
            return s.value("state", "") == "login_required" && s.value("error", Json()) == "youtube_web_login_required" &&
                   !s.value("loginInProgress", true);
        },
        20s, 100ms))
        << seen();
    // The source's status is published after the session's state.
    EXPECT_TRUE(eventually([&] { return web_status() == "waiting|youtube_web_login_required"; }, 10s, 100ms)) << seen();
    EXPECT_FALSE(eventually([&] { return !browsers_under(root_.path(), true).empty(); }, 3s, 100ms))
        << "a second sign-in window opened";
    EXPECT_EQ(session().value("generation", Json()), generation);
}

}  // namespace
}  // namespace korvanel::testing
