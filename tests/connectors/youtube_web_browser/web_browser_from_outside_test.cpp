// The YouTube web source through the real program: with YouTube Web chosen
// and a live link saved, the program's hidden owned browser (the machine's
// Chromium) opens the popout live chat of a fixture YouTube of our own, and
// what its page fetches becomes donations, chat ingress and the session's
// state; a sign-in refusal turns the source waiting; no browser of the root
// remains after the program stops.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include "core/json.h"
#include "core/net/http_client.h"
#include "fixture_youtube.h"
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

// Processes whose command line names a profile under `root`.
std::size_t browsers_under(const fs::path& root) {
    std::size_t n = 0;
    const std::string needle = "--user-data-dir=" + fs::canonical(root).string();
    for (const auto& [pid, cmd] : korvanel::testing::command_lines()) {
        if (cmd.find(needle) != std::string::npos) ++n;
    }
    return n;
}

class WebBrowserFromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
        ca_ = std::make_unique<TestCa>(root_.path());
        auto leaf = ca_->issue({"www.youtube.com"});
        leaf.cert_pem += ca_->ca_pem();
        site_ = std::make_unique<HttpsStandIn>(leaf, [this](const StandInRequest& r) { return fixture_.answer(r); });
        auto env = seam_environment({{"www.youtube.com", site_->port()}}, *ca_);
        env["XDG_DATA_HOME"] = (root_.path() / "xdg").string();
        env["DISPLAY"] = "";
        env["WAYLAND_DISPLAY"] = "";
        ASSERT_TRUE(start_until_healthy(app_, {.env = env, .root = root_.path()}));
    }
    void TearDown() override {
        if (!app_) return;
        EXPECT_EQ(stop_program(*app_, 30s), 0) << app_->stderr_text();
        EXPECT_TRUE(eventually([&] { return browsers_under(root_.path()) == 0; }, 10s, 100ms))
            << "no browser of the root remains after the stop";
    }

    net::HttpResponse request(const std::string& method, const std::string& path, const std::string& body = "") {
        auto answer = dashboard_request(*app_, method, path, body, 10s);
        return answer.ok() ? *answer : net::HttpResponse{};
    }
    std::string db(const std::string& sql) const {
        DbProbe probe(database_of(root_.path()));
        return probe.ok() ? probe.one(sql, {}) : "<no database>";
    }
    std::string web_status() const {
        return db("SELECT status||'|'||COALESCE(last_error,'') FROM connector_state WHERE source='youtube_web'");
    }

    TempRoot root_{"korvanel-web-browser-outside"};
    std::unique_ptr<TestCa> ca_;
    FixtureYoutube fixture_;
    std::unique_ptr<HttpsStandIn> site_;
    std::unique_ptr<RunningProgram> app_;
};

TEST_F(WebBrowserFromOutside, AVideoChatBecomesDonationsChatAndASessionThatShowsTheRun) {
    const Json settings = {{"youtubeProvider", "youtube_web"},
                           {"youtubeWebUrl", std::string("https://www.youtube.com/watch?v=") + kFixtureVideo}};
    const auto saved = request("PUT", "/api/settings/connectors", settings.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;

    ASSERT_TRUE(eventually([&] { return db("SELECT COUNT(*) FROM donations WHERE source='youtube'") != "0"; }, 60s,
                           200ms))
        << web_status() << "\n" << app_->stderr_text().substr(0, 4000);
    EXPECT_TRUE(eventually([&] { return web_status() == "live|"; }, 10s, 100ms)) << web_status();
    EXPECT_EQ(db("SELECT original_amount||'|'||original_currency||'|'||amount_vnd||'|'||added_seconds FROM donations "
                 "ORDER BY rowid LIMIT 1"),
              "50000|VND|50000|300");
    EXPECT_EQ(db("SELECT json_extract(r.payload,'$.youtubeWeb.channelId') FROM donations d JOIN raw_events r "
                 "ON r.id=d.raw_event_id ORDER BY d.rowid LIMIT 1"),
              kFixtureChannel)
        << db("SELECT group_concat(json_extract(r.payload,'$.youtubeWeb.channelId')||':'||d.external_id) FROM donations d JOIN raw_events r ON r.id=d.raw_event_id");
    // Each donation raised the timer by its 300 s.
    const std::string count = db("SELECT COUNT(*) FROM donations");
    EXPECT_EQ(db("SELECT SUM(added_seconds) FROM donations"), std::to_string(std::stoll(count) * 300));

    // The chat lines arrive under the chat ingress of the runtime's state,
    // from the web source.
    std::string state_error;
    EXPECT_TRUE(eventually(
        [&] {
            const auto state = parse_json(request("GET", "/api/state").body);
            if (!state.ok()) {
                state_error = state.error().full_text();
                return false;
            }
            const Json recent = state->value(Json::json_pointer("/alertRuntime/chatIngress/recent"), Json::array());
            return std::any_of(recent.begin(), recent.end(), [](const Json& r) {
                return r.is_object() && r.value("source", "") == "youtube_web" &&
                       r.value("transport", "") == "youtube-web-browser";
            });
        },
        30s, 200ms))
        << state_error;
    const auto session = parse_json(request("GET", "/api/integrations/youtube/web/session").body);
    ASSERT_TRUE(session.ok()) << session.error().full_text();
    EXPECT_EQ(session->value("state", ""), "connected") << session->dump();
    EXPECT_EQ(session->value("detectedVideoId", ""), kFixtureVideo) << session->dump();

    fixture_.mode = 3;  // YouTube asks for a sign-in
    EXPECT_TRUE(eventually([&] { return web_status() == "waiting|youtube_web_login_required"; }, 20s, 100ms))
        << web_status();
}

}  // namespace
}  // namespace korvanel::testing
