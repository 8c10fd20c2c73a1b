// The dashboard's view of the YouTube web session through the real program:
// what the start-up probe of the owned profile found.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>

#include "core/json.h"
#include "fake_peer.h"
#include "core/net/http_client.h"
#include "harness/db_probe.h"
#include "harness/eventually.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "youtube_browser/youtube_browser.h"

namespace korvanel::youtube_browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korvanel::testing::RunningProgram;
using korvanel::testing::TempRoot;

constexpr const char* kRoute = "/api/integrations/youtube/web/session";

class SessionRoute : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("KORVANEL_TEST_BROWSERS");
        fs::create_directories(root.path() / "data");
        xdg = (root.path() / "xdg").string();
    }
    std::unique_ptr<RunningProgram> start(std::map<std::string, std::string> env = {}) {
        env["XDG_DATA_HOME"] = xdg;
        auto app = RunningProgram::start({.args = {"--console"}, .env = env, .root = root.path()});
        EXPECT_TRUE(app->wait_for_health(20s)) << app->stderr_text();
        return app;
    }
    Json session(RunningProgram& app, net::HeaderList headers = {}) {
        auto r = korvanel::testing::http_get(app.base_url() + kRoute, std::move(headers));
        EXPECT_TRUE(r.ok());
        if (!r.ok()) return Json();
        last_status = r->status;
        last_cache = "";
        for (const auto& [name, value] : r->headers) {
            if (name == "cache-control") last_cache = value;
        }
        last_body = r->body;
        return *parse_json(r->body);
    }

    TempRoot root;
    std::string xdg;
    unsigned last_status = 0;
    std::string last_cache;
    std::string last_body;
};

TEST_F(SessionRoute, AFreshRootFindsTheInstalledBrowserAndNoProfile) {
    if (!fs::exists("/usr/lib/chromium/chromium")) GTEST_SKIP() << "chromium is not installed";
    auto app = start();
    const Json s = session(*app);
    EXPECT_EQ(last_status, 200u);
    EXPECT_EQ(last_cache, "no-store");
    EXPECT_EQ(s["supported"], true) << last_body;
    EXPECT_EQ(s["remembered"], false);
    EXPECT_EQ(s["browserOpen"], false);
    EXPECT_EQ(s["state"], "anonymous");
    EXPECT_TRUE(s["error"].is_null());
    EXPECT_GE(s["generation"].get<std::uint64_t>(), 1u);
    EXPECT_EQ(last_body.rfind(R"({"supported":true,"remembered":false,"browserOpen":false,"signedIn":false,)"
                              R"("loginInProgress":false,"generation":)", 0),
              0u)
        << "members in the record's order";
    EXPECT_FALSE(fs::exists(root.path() / "data" / "youtube-web-session")) << "the probe changes nothing";
}

TEST_F(SessionRoute, AnOwnerRecordThisUserCannotOpenIsReportedAsItsOwnFailure) {
    fs::create_directories(root.path() / "data" / "youtube-web-session");
    ::chmod((root.path() / "data" / "youtube-web-session").c_str(), 0700);
    std::ofstream(root.path() / "data" / "youtube-web-session" / "owner.dpapi") << "not sealed by anyone here";
    auto app = start({{"KORVANEL_TEST_BROWSERS", "none"}});
    const Json s = session(*app);
    EXPECT_EQ(last_status, 200u);
    EXPECT_EQ(s["state"], "error");
    EXPECT_EQ(s["error"], "youtube_browser_profile_owner_unavailable");
    EXPECT_EQ(s["supported"], false);
    EXPECT_EQ(s["remembered"], false);
}

TEST_F(SessionRoute, AnUnfinishedLogoutIsStillOutstanding) {
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    ::setenv("KORVANEL_TEST_BROWSERS", "chrome=/usr/bin/true", 1);
    {
        auto chosen = profile_choice::choose(root.path() / "data", {});
        ASSERT_TRUE(chosen.ok()) << chosen.error().full_text();
    }
    ASSERT_TRUE(profile::write_logout_marker(root.path() / "data").ok());
    ::unsetenv("XDG_DATA_HOME");
    auto app = start({{"KORVANEL_TEST_BROWSERS", "chrome=/usr/bin/true"}});
    ::unsetenv("KORVANEL_TEST_BROWSERS");
    const Json s = session(*app);
    EXPECT_EQ(s["state"], "error");
    EXPECT_EQ(s["error"], "youtube_web_session_logout_failed");
    EXPECT_EQ(s["remembered"], true);
    EXPECT_EQ(s["supported"], true);
}

TEST_F(SessionRoute, TheAdminTokenGuardsIt) {
    auto app = start({{"ADMIN_TOKEN", "a-long-enough-admin-token"}, {"KORVANEL_TEST_BROWSERS", "none"}});
    (void)session(*app);
    EXPECT_EQ(last_status, 401u);
    const Json s = session(*app, {{"Authorization", "Bearer a-long-enough-admin-token"}});
    EXPECT_EQ(last_status, 200u);
    EXPECT_EQ(s["state"], "anonymous");
}

constexpr const char* kVideo = "dQw4w9WgXcQ";
constexpr const char* kChanged = "Nguồn YouTube đã đổi ở tab khác. Tải lại trang Nguồn rồi thử lại.";

// The session's controls as the dashboard drives them, with its origin.
class SessionOperations : public SessionRoute {
protected:
    struct Answer {
        unsigned status = 0;
        Json body;
        std::string cache;
    };
    Answer call(RunningProgram& app, const std::string& method, const std::string& path, std::string body,
                std::string type = "application/json") {
        net::HttpRequest request;
        request.method = method;
        request.url = app.base_url() + path;
        request.headers = {{"Origin", app.base_url()}};
        if (!type.empty()) request.headers.push_back({"Content-Type", type});
        request.body = std::move(body);
        request.timeout = 20s;
        auto r = net::HttpClient().perform(std::move(request));
        EXPECT_TRUE(r.ok());
        if (!r.ok()) return {};
        Answer out{static_cast<unsigned>(r->status), Json::parse(r->body, nullptr, false), ""};
        for (const auto& [name, value] : r->headers) {
            if (name == "cache-control") out.cache = value;
        }
        return out;
    }
    Answer post(RunningProgram& app, const std::string& op, std::string body) {
        return call(app, "POST", std::string(kRoute) + "/" + op, std::move(body));
    }
    void save_video_source(RunningProgram& app) {
        const Json body = {{"youtubeProvider", "youtube_web"},
                           {"youtubeWebUrl", std::string("https://www.youtube.com/watch?v=") + kVideo}};
        const auto saved = call(app, "PUT", "/api/settings/connectors", body.dump());
        ASSERT_EQ(saved.status, 200u) << saved.body.dump();
    }
    fs::path owned() const { return root.path() / "data" / "youtube-web-session"; }
};

TEST_F(SessionOperations, ARefusedBodyLeavesNoExpectationAndTheSourceCountsAsChanged) {
    auto app = start({{"KORVANEL_TEST_BROWSERS", "none"}});
    save_video_source(*app);
    const std::string video = std::string("\"") + kVideo + "\"";
    struct Case {
        const char* op;
        std::string body;
        std::string type;
    };
    const Case cases[] = {
        {"start", R"({"expectedVideoId":)" + video + R"(,"also":1})", "application/json"},
        {"open", R"({"expectedVideoId":)" + video + R"(,"expectedVideoId":)" + video + "}", "application/json"},
        {"connect", R"({"expectedVideoId":)" + video + "}", "text/plain"},
        {"connect", "{}", "application/json"},
        {"start", "not json", "application/json"},
        {"finish", R"({"expectedVideoId":)" + video + "}", "application/json"},
        {"finish", R"({"expectedVideoId":)" + video + R"(,"expectedGeneration":-1})", "application/json"},
        {"finish", R"({"expectedVideoId":)" + video + R"(,"expectedGeneration":9007199254740992})", "application/json"},
    };
    for (const auto& c : cases) {
        const auto a = call(*app, "POST", std::string(kRoute) + "/" + c.op, c.body, c.type);
        EXPECT_EQ(a.status, 400u) << c.op << " " << c.body;
        EXPECT_EQ(a.body["error"], "youtube_web_session_source_changed") << c.op << " " << c.body;
        EXPECT_EQ(a.body["message"], kChanged) << c.op << " " << c.body;
    }
    // Without a browser on this machine the right source reaches the session.
    const auto none = post(*app, "connect", R"({"expectedVideoId":)" + video + "}");
    EXPECT_EQ(none.status, 400u);
    EXPECT_EQ(none.body["error"], "youtube_web_browser_unavailable");
}

TEST_F(SessionOperations, ThePostRoutesAreTheDashboardsOnly) {
    auto app = start({{"KORVANEL_TEST_BROWSERS", "none"}});
    for (const char* op : {"start", "open", "connect", "finish", "logout"}) {
        auto r = korvanel::testing::http_post(app->base_url() + kRoute + "/" + op, "{}", {{"Content-Type", "application/json"}});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, 403) << op << " " << r->body;
        auto foreign = korvanel::testing::http_post(app->base_url() + kRoute + "/" + op, "{}",
                                          {{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}});
        ASSERT_TRUE(foreign.ok());
        EXPECT_EQ(foreign->status, 403) << op << " " << foreign->body;
    }
}

TEST_F(SessionOperations, ConnectStartsARunFinishAnswersAndLogoutRemovesTheProfiles) {
    testing::FakeBrowsers fakes;
    const auto chrome = fakes.install("chrome", testing::well_behaved_browser());
    auto app = start({{"KORVANEL_TEST_BROWSERS", "chrome=" + chrome.string()}});
    save_video_source(*app);
    const std::string expected = std::string(R"({"expectedVideoId":")") + kVideo + "\"}";
    const auto connected = post(*app, "connect", expected);
    ASSERT_EQ(connected.status, 200u) << connected.body.dump();
    EXPECT_EQ(connected.cache, "no-store");
    EXPECT_EQ(connected.body["supported"], true);
    EXPECT_TRUE(korvanel::testing::eventually([&] { return fs::exists(owned() / "browser.json"); }, 15s))
        << "the web task launched the owned browser";
    EXPECT_TRUE(korvanel::testing::eventually([&] { return testing::FakeBrowsers::reported(chrome); }, 10s));

    const Json shown = session(*app);
    const std::uint64_t generation = shown["generation"].get<std::uint64_t>();
    const auto finished = post(*app, "finish", std::string(R"({"expectedVideoId":")") + kVideo +
                                                   R"(","expectedGeneration":)" + std::to_string(generation) + "}");
    EXPECT_EQ(finished.status, 200u) << finished.body.dump();
    EXPECT_EQ(finished.body["generation"], generation);
    const auto stale = post(*app, "finish", std::string(R"({"expectedVideoId":")") + kVideo +
                                                R"(","expectedGeneration":)" + std::to_string(generation + 1) + "}");
    EXPECT_EQ(stale.body["error"], "youtube_web_session_source_changed");

    const auto out = post(*app, "logout", "");
    ASSERT_EQ(out.status, 200u) << out.body.dump();
    EXPECT_EQ(out.body["state"], "anonymous");
    EXPECT_EQ(out.body["remembered"], false);
    EXPECT_EQ(out.body["browserOpen"], false);
    EXPECT_FALSE(fs::exists(owned() / "browser.json"));
    std::size_t profiles = 0;
    for (const auto& entry : fs::directory_iterator(owned())) profiles += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(profiles, 0u) << "every profile folder is gone";
    korvanel::testing::DbProbe db(korvanel::testing::database_of(root.path()));
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(db.one("SELECT status || '|' || transport || '|' || last_error FROM connector_state WHERE source='youtube_web'"),
              "stopped|youtube-web-browser|youtube_web_browser_closed");
}

// A data root moved or restored from elsewhere carries a profile whose owner
// record names another folder: the session says so, the source waits
// instead of retrying, and a logout removes the profile so the next start is
// clean.
TEST_F(SessionOperations, AProfileCopiedFromAnotherRootIsNamedAndALogoutRemovesIt) {
    testing::FakeBrowsers fakes;
    const auto chrome = fakes.install("chrome", testing::well_behaved_browser());
    const std::string table = "chrome=" + chrome.string();
    const fs::path elsewhere = root.path() / "old-data";
    fs::create_directories(elsewhere);
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    ::setenv("KORVANEL_TEST_BROWSERS", table.c_str(), 1);
    {
        auto chosen = profile_choice::choose(elsewhere, {});
        ASSERT_TRUE(chosen.ok()) << chosen.error().full_text();
    }
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("KORVANEL_TEST_BROWSERS");
    fs::copy(elsewhere / "youtube-web-session", owned(), fs::copy_options::recursive);

    auto app = start({{"KORVANEL_TEST_BROWSERS", table}});
    EXPECT_EQ(session(*app)["error"], "youtube_browser_profile_owner_invalid") << last_body;
    save_video_source(*app);
    korvanel::testing::DbProbe db(korvanel::testing::database_of(root.path()));
    const std::string parked = "waiting|youtube_browser_profile_owner_invalid";
    const auto web_row = [&] {
        return db.one("SELECT status || '|' || last_error FROM connector_state WHERE source='youtube_web'");
    };
    EXPECT_TRUE(korvanel::testing::eventually([&] { return web_row() == parked; }, 15s)) << web_row();
    const Json refused = session(*app);
    EXPECT_EQ(refused["state"], "error");
    EXPECT_EQ(refused["error"], "youtube_browser_profile_owner_invalid") << "the check's own reason, not a retry";
    EXPECT_EQ(refused["startupFailure"]["code"], "youtube_browser_profile_owner_invalid");
    EXPECT_FALSE(testing::FakeBrowsers::reported(chrome)) << "no browser was started on it";

    const auto out = post(*app, "logout", "");
    ASSERT_EQ(out.status, 200u) << out.body.dump();
    EXPECT_EQ(out.body["state"], "anonymous");
    EXPECT_EQ(out.body["remembered"], false);
    EXPECT_FALSE(fs::exists(owned()));
    for (const auto& entry : fs::directory_iterator(root.path() / "data")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("youtube-web-session")) << entry.path();
    }
    app->send_signal(SIGINT);
    EXPECT_EQ(app->wait_exit(20s), 0);

    // The next start finds nothing to refuse: the saved source starts the
    // owned browser on a fresh profile of its own.
    app = start({{"KORVANEL_TEST_BROWSERS", table}});
    EXPECT_TRUE(korvanel::testing::eventually([&] { return testing::FakeBrowsers::reported(chrome); }, 15s))
        << session(*app).dump();
    EXPECT_TRUE(fs::exists(owned() / "owner.dpapi"));
    const Json clean = session(*app);
    EXPECT_NE(clean["error"], "youtube_browser_profile_owner_invalid");
    EXPECT_NE(clean["error"], "youtube_web_session_logout_failed");
}

// The database is held by another writer while the logout runs: the logout
// itself goes through, so the dashboard gets the status, and the connector
// record that could not be written is left to the log.
TEST_F(SessionOperations, ALogoutWhoseConnectorRecordCannotBeWrittenStillAnswersTheStatus) {
    testing::FakeBrowsers fakes;
    const auto chrome = fakes.install("chrome", testing::well_behaved_browser());
    auto app = start({{"KORVANEL_TEST_BROWSERS", "chrome=" + chrome.string()}});
    save_video_source(*app);
    const auto connected = post(*app, "connect", std::string(R"({"expectedVideoId":")") + kVideo + "\"}");
    ASSERT_EQ(connected.status, 200u) << connected.body.dump();
    ASSERT_TRUE(korvanel::testing::eventually([&] { return fs::exists(owned() / "browser.json"); }, 15s));

    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(korvanel::testing::database_of(root.path()).c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(writer, 10000);  // the program may be writing right now
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
    net::HttpRequest logout;
    logout.method = "POST";
    logout.url = app->base_url() + kRoute + "/logout";
    logout.headers = {{"Origin", app->base_url()}};
    logout.timeout = 60s;  // the store gives up on the held database after its busy wait
    auto out = net::HttpClient().perform(std::move(logout));
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    ASSERT_TRUE(out.ok()) << out.error().full_text();
    EXPECT_EQ(out->status, 200) << out->body;
    const auto body = parse_json(out->body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["state"], "anonymous") << out->body;
    EXPECT_EQ((*body)["remembered"], false);
    EXPECT_FALSE(fs::exists(owned() / "browser.json"));
    EXPECT_TRUE(app->wait_for_stdout("YouTube web connector state not written after logout", 5s)) << app->stdout_text();
}

// Under a display (the desktop run registers it under Xvfb): start asks the
// restarted task for the sign-in, which opens the sign-in window; closing
// it hands the session back to "opening" and the owned browser starts.
TEST_F(SessionOperations, StartOpensTheSignInWindowAndClosingItReturnsToOpening) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    testing::FakeBrowsers fakes;
    Json script = testing::well_behaved_browser();
    script["lingerAfterClose"] = true;
    const auto chrome = fakes.install("chrome", script);
    auto app = start({{"KORVANEL_TEST_BROWSERS", "chrome=" + chrome.string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}});
    save_video_source(*app);
    const std::string expected = std::string(R"({"expectedVideoId":")") + kVideo + "\"}";
    const auto started = post(*app, "start", expected);
    ASSERT_EQ(started.status, 200u) << started.body.dump();
    auto signing_in = [&] {
        if (!testing::FakeBrowsers::reported(chrome)) return false;
        const auto argv = testing::FakeBrowsers::report(chrome)["argv"];
        return argv.is_array() && !argv.empty() && argv.back() == process::sign_in_address();
    };
    ASSERT_TRUE(korvanel::testing::eventually(signing_in, 15s)) << app->stderr_text();
    ASSERT_TRUE(korvanel::testing::eventually([&] { return session(*app)["loginInProgress"] == true; }, 10s));
    EXPECT_EQ(session(*app)["state"], "login_required");
    const int pid = testing::FakeBrowsers::report(chrome)["pid"].get<int>();
    ::kill(pid, SIGTERM);  // the streamer closes the window
    EXPECT_TRUE(korvanel::testing::eventually([&] { return session(*app)["loginInProgress"] == false; }, 5s));
    EXPECT_TRUE(korvanel::testing::eventually([&] {
        const auto argv = testing::FakeBrowsers::report(chrome)["argv"];
        return argv.is_array() && argv.size() > 1 && argv[1] == "--remote-debugging-pipe";
    }, 15s)) << "the owned browser starts again on the signed-in profile";
}

}  // namespace
}  // namespace korvanel::youtube_browser
