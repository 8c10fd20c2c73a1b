// The YouTube sign-in through the real program: the dashboard's connect opens
// the authorization page in the default browser (a recorder standing in for
// it), the loopback callback at the server root completes it against a
// broker and Data API stand-in, and the sign-in, its protected file and the
// API's rate pause outlive a restart; a sign-out with the broker down still
// signs out on this machine.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>

#include <boost/url/parse.hpp>

#include "core/json.h"
#include "harness/db_probe.h"
#include "harness/eventually.h"
#include "harness/https_stand_in.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kVideo = "dQw4w9WgXcQ";
constexpr const char* kChannel = "UC0123456789abcdefghij_-";
constexpr const char* kClientId = "1234567890-korvanel.apps.googleusercontent.com";

struct Peers {
    std::mutex mutex;
    std::vector<std::string> broker_paths;
    std::vector<std::string> broadcast_targets;
    int revoke_status = 200;

    StandInResponse answer(const StandInRequest& r) {
        std::lock_guard lock(mutex);
        if (r.target.starts_with("/youtube/v3/liveBroadcasts")) {
            broadcast_targets.push_back(r.target);
            return {403, {{"content-type", "application/json"}, {"retry-after", "90"}},
                    R"({"error":{"code":403,"errors":[{"reason":"rateLimitExceeded"}]}})"};
        }
        if (r.target.starts_with("/youtube/v3/channels")) {
            return {200, {{"content-type", "application/json"}},
                    std::string(R"({"items":[{"id":")") + kChannel + R"(","snippet":{"title":"Kênh Marathon"}}]})"};
        }
        broker_paths.push_back(r.target);
        if (r.target == "/v1/token/exchange" || r.target == "/v1/token/refresh") {
            Json t = {{"accessToken", "access-" + std::to_string(broker_paths.size())},
                      {"expiresIn", 3600},
                      {"tokenType", "Bearer"},
                      {"scope", "https://www.googleapis.com/auth/youtube.readonly"},
                      {"deviceProof", "proof-1"}};
            if (r.target == "/v1/token/exchange") t["refreshToken"] = "refresh-secret-1";
            return {200, {{"content-type", "application/json"}}, t.dump()};
        }
        if (r.target == "/v1/token/revoke") return {revoke_status, {}, "{}"};
        return {404, {}, "{}"};
    }
};

class AccountFromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root.path() / "desk");
        recorder = root.path() / "desk" / "browser";
        std::ofstream(recorder) << "#!/bin/sh\necho \"$1\" >> '" << (root.path() / "desk" / "opened").string() << "'\n";
        ::chmod(recorder.c_str(), 0755);
    }
    void TearDown() override { stop(); }

    void start() {
        const std::string port = std::to_string(server.port());
        ProgramOptions o;
        o.args = {"--console"};
        o.root = root.path();
        o.env = {
            {"XDG_DATA_HOME", (root.path() / "xdg").string()},
            {"KORVANEL_TEST_CA_FILE", ca.ca_file().string()},
            {"KORVANEL_TEST_RESOLVE",
             "broker.korvanel.test:443:127.0.0.1:" + port + ",www.googleapis.com:443:127.0.0.1:" + port},
            {"YOUTUBE_OAUTH_CLIENT_ID", kClientId},
            {"YOUTUBE_OAUTH_BROKER_URL", "https://broker.korvanel.test"},
            // With no desktop detected xdg-open hands the address to $BROWSER.
            {"BROWSER", recorder.string()},
            {"XDG_CURRENT_DESKTOP", ""},
            {"DESKTOP_SESSION", ""},
            {"KDE_FULL_SESSION", ""},
            {"GNOME_DESKTOP_SESSION_ID", ""},
            {"MATE_DESKTOP_SESSION_ID", ""},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
        };
        app = RunningProgram::start(std::move(o));
        ASSERT_TRUE(app->wait_for_health(30s)) << app->stderr_text();
    }
    void stop() {
        if (!app) return;
        app->send_signal(SIGINT);
        EXPECT_EQ(app->wait_exit(30s), 0) << app->stderr_text();
        app.reset();
    }

    net::HttpResponse request(const std::string& method, const std::string& path, const std::string& body = "",
                              bool json = true) {
        net::HttpRequest r;
        r.method = method;
        r.url = app->base_url() + path;
        r.headers = {{"Origin", app->base_url()}};
        if (json) r.headers.emplace_back("Content-Type", "application/json");
        r.body = body;
        r.timeout = 20s;
        auto answer = net::HttpClient().perform(std::move(r));
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().message());
        return answer.ok() ? *answer : net::HttpResponse{};
    }
    Json account() {
        return Json::parse(request("GET", "/api/integrations/youtube/web/account").body, nullptr, false);
    }
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::ifstream in(root.path() / "desk" / "opened");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string file_text(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    std::size_t broadcast_requests() {
        std::lock_guard lock(peers.mutex);
        return peers.broadcast_targets.size();
    }

    TempRoot root{"korvanel-youtube-account"};
    TestCa ca{root.path()};
    Peers peers;
    HttpsStandIn server{ca.issue({"broker.korvanel.test", "www.googleapis.com"}),
                        [this](const StandInRequest& r) { return peers.answer(r); }};
    fs::path recorder;
    std::unique_ptr<RunningProgram> app;
};

TEST_F(AccountFromOutside, ConnectSignsInOnceKeepsItSealedAndHonoursTheRatePauseAcrossARestart) {
    start();
    const Json link = {{"youtubeProvider", "youtube_web"},
                       {"youtubeWebUrl", std::string("https://www.youtube.com/watch?v=") + kVideo}};
    const auto saved = request("PUT", "/api/settings/connectors", link.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;

    // No body at all is refused before anything starts.
    EXPECT_EQ(request("POST", "/api/integrations/youtube/web/account/connect", "", false).status, 400);
    const auto connected = request("POST", "/api/integrations/youtube/web/account/connect",
                                   Json{{"expectedVideoId", kVideo}}.dump());
    ASSERT_EQ(connected.status, 200) << connected.body;
    EXPECT_EQ(Json::parse(connected.body)["pending"], true) << connected.body;

    ASSERT_TRUE(eventually([&] { return !opened().empty(); }, 15s)) << app->stderr_text();
    const std::string url = opened().front();
    ASSERT_TRUE(url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?")) << url;
    auto parsed = boost::urls::parse_uri(url);
    ASSERT_TRUE(parsed);
    std::vector<std::string> keys;
    std::string state;
    for (auto p : parsed->params()) {
        keys.push_back(p.key);
        if (p.key == "state") state = p.value;
        if (p.key == "redirect_uri") {
            EXPECT_EQ(p.value, app->base_url() + "/");
        }
        if (p.key == "client_id") {
            EXPECT_EQ(p.value, kClientId);
        }
        if (p.key == "code_challenge_method") {
            EXPECT_EQ(p.value, "S256");
        }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "access_type",
                                              "prompt", "include_granted_scopes", "state", "code_challenge",
                                              "code_challenge_method"}));

    const std::string callback = "/?code=code-1&state=" + state;
    const auto done = request("GET", callback, "", false);
    EXPECT_EQ(done.status, 200) << done.body;
    const Json signed_in = account();
    EXPECT_EQ(signed_in["authorized"], true) << signed_in.dump();
    EXPECT_EQ(signed_in["channelTitle"], "Kênh Marathon");
    EXPECT_EQ(signed_in["pending"], false);
    EXPECT_NE(request("GET", callback, "", false).status, 200) << "a used state is refused";

    const fs::path token = root.path() / "data" / "youtube-oauth-token.dpapi";
    ASSERT_TRUE(fs::exists(token));
    EXPECT_EQ(file_text(token).find("refresh-secret-1"), std::string::npos);

    // The callback's discovery met a rate refusal with Retry-After: 90.
    const fs::path cooldown = root.path() / "data" / "youtube-api-cooldown.json";
    ASSERT_TRUE(eventually([&] { return fs::exists(cooldown); }, 15s));
    const std::string pause = file_text(cooldown);
    const Json pause_json = Json::parse(pause, nullptr, false);
    EXPECT_EQ(pause, nlohmann::ordered_json::parse(pause).dump()) << "compact";
    std::vector<std::string> members;
    for (auto it = pause_json.begin(); it != pause_json.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(pause.find("\"schema\""), 1u) << pause;
    EXPECT_LT(pause.find("\"scope\""), pause.find("\"until\"")) << pause;
    EXPECT_LT(pause.find("\"until\""), pause.find("\"failure\"")) << pause;
    EXPECT_LT(pause.find("\"failure\""), pause.find("\"attempts\"")) << pause;
    EXPECT_EQ(members.size(), 5u) << pause;
    const std::size_t asked = broadcast_requests();
    EXPECT_GE(asked, 1u);

    stop();
    start();
    EXPECT_EQ(account()["authorized"], true) << "the sealed sign-in survives the restart";
    const auto again = request("POST", "/api/integrations/youtube/web/account/connect",
                               Json{{"expectedVideoId", kVideo}}.dump());
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(account()["error"], "youtube_web_discovery_unavailable");
    EXPECT_EQ(broadcast_requests(), asked) << "the saved pause holds discovery back after the restart";

    {
        std::lock_guard lock(peers.mutex);
        peers.revoke_status = 503;
    }
    const auto out = request("POST", "/api/integrations/youtube/oauth/logout", "{}");
    ASSERT_EQ(out.status, 200) << out.body;
    const Json out_json = Json::parse(out.body, nullptr, false);
    EXPECT_EQ(out_json["revoked"], false) << out.body;
    EXPECT_EQ(out_json["status"]["authenticated"], false);
    EXPECT_FALSE(fs::exists(token));

    const auto account_out = request("POST", "/api/integrations/youtube/web/account/logout", "", false);
    ASSERT_EQ(account_out.status, 200) << account_out.body;
    EXPECT_EQ(Json::parse(account_out.body)["authorized"], false);
    DbProbe probe(database_of(root.path()));
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe.one("SELECT status || '|' || transport || '|' || last_error FROM connector_state WHERE source = ?",
                        {"youtube_web"}),
              "stopped|youtube-web-browser|youtube_oauth_login_required");
}

}  // namespace
}  // namespace korvanel::testing
