// The emote wall's dashboard routes from outside: the real program on a
// fresh root, saved as the dashboard saves, its realtime event read on the dashboard's /ws.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <thread>

#include "core/async/io_runtime.h"
#include "core/json.h"
#include "core/net/websocket_client.h"
#include "core/time.h"
#include "harness/eventually.h"
#include "harness/program_start_up.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "standins_onecomme_gank/socket_stand_in.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

// Starts one program per test on its own root and stops it afterwards, so no test sees another's
// settings. HTTP calls run directly, while socket calls are coroutines that the test thread runs
// to their end through io_.block_on.
class EmoteWallProgramTest : public ::testing::Test {
protected:
    virtual std::map<std::string, std::string> environment() { return {}; }
    void SetUp() override { ASSERT_TRUE(start_until_healthy(app_, {.env = environment(), .root = root_.path()})); }
    void TearDown() override {
        // TearDown also runs when SetUp failed, and then there may be no program to stop.
        if (app_) {
            EXPECT_EQ(stop_program(*app_), 0);
        }
    }

    std::pair<long, Json> call(const std::string& method, const std::string& path,
                               std::optional<std::string> body = std::nullopt) {
        return dashboard_call(*app_, method, path, std::move(body));
    }

    // Reads until a message of the wanted type arrives and throws away the others on the way, so a
    // test must ask for messages in the order they are sent. A read error ends the search at once.
    Result<Json> next_of_type(std::unique_ptr<net::WebSocketClient>& page, const std::string& type) {
        // One deadline covers the whole search. Each read gets only the time left, so a steady
        // stream of other messages cannot stretch the wait beyond 8 s.
        const auto end = std::chrono::steady_clock::now() + 8s;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Error("timeout", "no " + type);
            auto message = io_.block_on(page->read(left));
            if (!message.ok()) return message.error();
            // Parsing with exceptions off turns bad text into a value that is no object, and the
            // next line skips it.
            Json m = Json::parse(message->data, nullptr, false);
            if (m.is_object() && m["type"] == type) return m;
        }
    }

    // Declared before app_, so it is destroyed after it and the program's folder outlives the
    // program.
    TempRoot root_;
    std::unique_ptr<RunningProgram> app_;
    async::IoRuntime io_{async::IoRuntimeOptions{2, 1}};
};

// The rules text is pasted in as it stands, without a check, so tests can also send members the
// program must refuse. Several rules need their own commas; an empty text gives an empty list.
std::string update(std::uint64_t revision, const std::string& rules, bool enabled = true) {
    return R"({"revision":)" + std::to_string(revision) + R"(,"settings":{"enabled":)" +
           (enabled ? "true" : "false") + R"(,"rules":[)" + rules + "]}}";
}

TEST_F(EmoteWallProgramTest, SaveChecksTheRevisionAndAnnouncesTheSwitch) {
    // A fresh root answers with defaults at revision 0, and without a chat provider the connection
    // reads disconnected.
    auto [status, view] = call("GET", "/api/emote-wall");
    ASSERT_EQ(status, 200) << view.dump();
    EXPECT_EQ(view["revision"], 0);
    EXPECT_EQ(view["outputs"], 0);
    EXPECT_EQ(view["settings"]["maxActive"], 80);
    EXPECT_TRUE(view["media"].contains("assets")) << view.dump();
    EXPECT_EQ(view["connection"], "disconnected");

    net::HeaderList headers{{"Origin", app_->base_url()}};
    const std::string url = "ws://127.0.0.1:" + std::to_string(app_->port()) + "/ws";
    // Connected before the save, because the event goes out with the save and a page that joins
    // later would miss it.
    auto page = io_.block_on(net::WebSocketClient::connect(url, headers, 5s));
    ASSERT_TRUE(page.ok()) << page.error().full_text();

    const std::string body = update(0, R"({"id":"gg","trigger":"word","pattern":"gg"})");
    auto [saved_status, saved] = call("PUT", "/api/emote-wall", body);
    ASSERT_EQ(saved_status, 200) << saved.dump();
    EXPECT_EQ(saved["revision"], 1);
    EXPECT_EQ(saved["settings"]["rules"][0]["pattern"], "gg");
    // The body gave no name, so the answer shows the default filled in.
    EXPECT_EQ(saved["settings"]["rules"][0]["name"], "Emotes");
    auto event = next_of_type(*page, "emote-wall.updated");
    ASSERT_TRUE(event.ok()) << event.error().message();
    EXPECT_EQ((*event)["payload"], (Json{{"enabled", true}}));

    // The same body still says revision 0 while the store is at 1, as when a second tab saves an
    // old view. The answer is a conflict, with a text meant for the user.
    auto [again_status, again] = call("PUT", "/api/emote-wall", body);
    EXPECT_EQ(again_status, 409);
    EXPECT_EQ(again["error"], "settings_changed") << again.dump();
    EXPECT_EQ(again["message"], "Thiết lập đã đổi ở tab khác. Tải lại trước khi lưu.");

    std::string many;
    // Builds r0 to r64, which is 65 rules and one over the limit. The identifiers differ, so only
    // the number of rules can be at fault.
    for (int i = 0; i < 65; ++i) many += (i ? "," : "") + (R"({"id":"r)" + std::to_string(i) + R"("})");
    auto [limits_status, limits] = call("PUT", "/api/emote-wall", update(1, many));
    EXPECT_EQ(limits_status, 400);
    EXPECT_EQ(limits["error"], "invalid_request");
    EXPECT_EQ(limits["message"], "emote_wall_limits");

    // A key the document does not define is refused with 422, whether beside the settings or
    // inside a rule. Values that can be read but break a limit get 400 instead, with the
    // validator's code as the message.
    auto [extra_status, extra] = call("PUT", "/api/emote-wall", R"({"revision":1,"settings":{},"copy":{}})");
    EXPECT_EQ(extra_status, 422) << extra.dump();
    auto [unknown_status, unknown] = call("PUT", "/api/emote-wall", update(1, R"({"colour":"red"})"));
    EXPECT_EQ(unknown_status, 422) << unknown.dump();

    auto [after_status, after] = call("GET", "/api/emote-wall");
    ASSERT_EQ(after_status, 200);
    // None of the four refused saves changed the stored revision or its single rule.
    EXPECT_EQ(after["revision"], 1);
    EXPECT_EQ(after["settings"]["rules"].size(), 1u);

    // The page opened above is on the dashboard's socket, which does not count as an output, so
    // the preview has nowhere to go.
    auto [preview_status, preview] = call("POST", "/api/emote-wall/preview", R"({"rule":{"id":"p"}})");
    EXPECT_EQ(preview_status, 400);
    EXPECT_EQ(preview["error"], "invalid_request");
    EXPECT_EQ(preview["message"], "emote_wall_no_output");

    // The general state carries only the on/off switch, while the counts sit under the alert
    // runtime's diagnostics.
    auto [state_status, state] = call("GET", "/api/state");
    ASSERT_EQ(state_status, 200);
    EXPECT_EQ(state["emoteWall"], (Json{{"enabled", true}}));
    const auto& diagnostics = state["alertRuntime"]["emoteWall"];
    EXPECT_EQ(diagnostics["revision"], 1) << diagnostics.dump();
    EXPECT_EQ(diagnostics["ruleCount"], 1);
    EXPECT_EQ(diagnostics["outputs"], 0);
    EXPECT_EQ(diagnostics["received"], 0);
}

TEST_F(EmoteWallProgramTest, OverlaySocketCarriesResetsPreviewsAndReports) {
    net::HeaderList headers{{"Origin", app_->base_url()}};
    const std::string url = "ws://127.0.0.1:" + std::to_string(app_->port()) + "/ws/emote-wall";
    auto page = io_.block_on(net::WebSocketClient::connect(url, headers, 5s));
    ASSERT_TRUE(page.ok()) << page.error().full_text();
    // The page counts as an output once its session has subscribed, just
    // after the handshake the client already saw.
    Json view;
    EXPECT_TRUE(eventually([&] {
        auto [status, seen] = call("GET", "/api/emote-wall");
        view = seen;
        return status == 200 && seen["outputs"] == 1;
    }, 5s)) << view.dump();

    // The rule has only an identifier, and the defaults for the rest are valid. The reset that
    // follows a save must reach the overlay through its socket.
    auto [saved_status, saved] = call("PUT", "/api/emote-wall", update(0, R"({"id":"gg"})"));
    ASSERT_EQ(saved_status, 200) << saved.dump();
    EXPECT_TRUE(next_of_type(*page, "reset").ok());

    // The previewed rule travels in the request and is not one of the saved rules: "p" is shown
    // although only "gg" is stored.
    auto [preview_status, preview] = call("POST", "/api/emote-wall/preview", R"({"rule":{"id":"p"}})");
    ASSERT_EQ(preview_status, 200) << preview.dump();
    EXPECT_EQ(preview, (Json{{"ok", true}}));
    auto effect = next_of_type(*page, "effect");
    ASSERT_TRUE(effect.ok()) << effect.error().message();
    EXPECT_EQ((*effect)["preview"], true);
    EXPECT_EQ((*effect)["rule"]["id"], "p");

    // Only the first text is a report with a code in text form. The other two, broken JSON and a
    // number as code, must add nothing to the tally.
    for (const char* text : {R"({"type":"report","code":"rendered"})", "not json", R"({"type":"report","code":7})"}) {
        auto written = io_.block_on((*page)->write_text(text));
        ASSERT_TRUE(written.ok());
    }
    Json reports;
    // Reports are handled on the program's side after the write has returned, so the view is
    // polled for up to 5 s.
    for (int i = 0; i < 50; ++i) {
        reports = call("GET", "/api/emote-wall").second["outputReports"];
        if (!reports.empty()) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(reports, (Json{{"rendered", 1}}));

    // A message of 2000 bytes makes the program close the socket. The result of the write is left
    // unchecked, since what counts is the close seen by the reads below.
    auto written = io_.block_on((*page)->write_text(std::string(2000, 'x')));
    (void)written;
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
        auto message = io_.block_on((*page)->read(1s));
        // A timeout only means that nothing came within this second. Any other read error is taken
        // as the close, and messages still queued are read and dropped.
        if (!message.ok() && message.error().code() != "timeout") closed = true;
    }
    EXPECT_TRUE(closed);
    // The session gives up its subscription shortly after the socket closes, so the output count
    // is polled down to 0.
    for (int i = 0; i < 50; ++i) {
        if (call("GET", "/api/emote-wall").second["outputs"] == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(call("GET", "/api/emote-wall").second["outputs"], 0);

    // Sends the upgrade as a plain HTTP request without an Origin header, so the status and body
    // of the refusal can be read. With the header, the same path accepted the page above.
    net::HttpRequest bare;
    bare.method = "GET";
    bare.url = app_->base_url() + "/ws/emote-wall";
    bare.headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    bare.timeout = 10s;
    auto refused = net::HttpClient().perform(std::move(bare));
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 403);
    EXPECT_NE(refused->body.find("origin_required"), std::string::npos) << refused->body;
}

// OneComme as the chat provider, with nothing listening where it is looked for.
class EmoteWallOneCommeTest : public EmoteWallProgramTest {
protected:
    std::map<std::string, std::string> environment() override {
        // Writing a placeholder file creates the comments folder that the log directory setting
        // points to.
        root_.write("comments/.keep", "");
        return {{"YOUTUBE_PROVIDER", "onecomme"},
                {"ONECOMME_LOCAL_URL", "http://127.0.0.1:9"},
                {"ONECOMME_LOG_DIRECTORY", (root_.path() / "comments").string()}};
    }
};

TEST_F(EmoteWallOneCommeTest, StatusFollowsTheChatProvider) {
    Json view;
    // The provider reports in some time after the program is healthy, so the view is polled for up
    // to 10 s. Choosing the provider is enough to leave "disconnected", even when nothing answers
    // at its address.
    for (int i = 0; i < 100; ++i) {
        view = call("GET", "/api/emote-wall").second;
        if (view["source"] == "onecomme") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(view["source"], "onecomme") << view.dump();
    EXPECT_NE(view["connection"], "disconnected");
}

// OneComme as the chat provider through its push socket, played by the stand-in.
class EmoteWallChatFromOutside : public EmoteWallProgramTest {
protected:
    std::map<std::string, std::string> environment() override {
        root_.write("comments/.keep", "");
        return {{"YOUTUBE_PROVIDER", "onecomme"},
                {"ONECOMME_LOCAL_URL", "http://127.0.0.1:" + std::to_string(onecomme_.port())},
                {"ONECOMME_LOG_DIRECTORY", (root_.path() / "comments").string()}};
    }
    // One plain YouTube comment stamped now, as the push socket sends it.
    void say(const std::string& id, const std::string& html) {
        // The viewer is derived from the message identifier, so two messages come from two people.
        // The stamp is the real current time because the engine drops messages more than 20 s old.
        const Json comment = {{"service", "youtube"},
                              {"data",
                               {{"id", id},
                                {"userId", "viewer-" + id},
                                {"displayName", "Bình"},
                                {"timestamp", time::format_rfc3339_millis(time::now_utc())},
                                {"comment", html}}}};
        onecomme_.push(Json{{"type", "comments"}, {"data", {{"comments", Json::array({comment})}}}}.dump());
    }

    // Answers the info request as OneComme would and any other plain request with 404.
    SocketStandIn onecomme_{std::nullopt, [](const std::string& target) {
                                if (target != "/api/info") return StandInHttpAnswer{404, ""};
                                return StandInHttpAnswer{200, R"({"name":"OneComme","platform":"win"})"};
                            }};
};

TEST_F(EmoteWallChatFromOutside, AChatLineWithTheRulesWordBecomesAnEffect) {
    // The program has to be connected to the push socket before anything is pushed, or the
    // comments would reach nobody.
    ASSERT_TRUE(onecomme_.wait_upgrades(1, 20s));
    // A user cooldown of 0 leaves the word itself as the only thing that decides between the two
    // messages.
    auto [saved_status, saved] =
        call("PUT", "/api/emote-wall", update(0, R"({"id":"gg","trigger":"word","pattern":"gg","userCooldown":0})"));
    ASSERT_EQ(saved_status, 200) << saved.dump();

    net::HeaderList headers{{"Origin", app_->base_url()}};
    const std::string url = "ws://127.0.0.1:" + std::to_string(app_->port()) + "/ws/emote-wall";
    auto page = io_.block_on(net::WebSocketClient::connect(url, headers, 5s));
    ASSERT_TRUE(page.ok()) << page.error().full_text();

    // Inside another word the pattern is no word of its own.
    say("c-eggs", "eggs &amp; ham \xF0\x9F\x98\x80");
    // Both comments are HTML with an entity or a tag in them. "eggs" contains gg without being
    // that word, so only this second comment may fire.
    say("c-gg", "gg <b>wp</b> \xF0\x9F\x98\x80");
    auto effect = next_of_type(*page, "effect");
    ASSERT_TRUE(effect.ok()) << effect.error().message() << "\n" << app_->stderr_text();
    EXPECT_EQ((*effect)["rule"]["id"], "gg");
    // An effect caused by chat leaves the preview key out entirely instead of setting it to false.
    EXPECT_FALSE(effect->contains("preview"));

    // The effect can reach the page before the view has caught up, so both messages are awaited.
    // Two received and one matched show that "eggs" was read and turned down, not lost.
    Json view;
    for (int i = 0; i < 50; ++i) {
        view = call("GET", "/api/emote-wall").second;
        if (view["received"] == 2) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(view["received"], 2) << view.dump();
    EXPECT_EQ(view["matched"], 1) << view.dump();
    // The message's standard emoji is now in the catalogue the dashboard picks from.
    ASSERT_FALSE(view["emotes"].empty()) << view.dump();
    // A standard emoji has no picture of its own in the comment, so its entry points to one chosen
    // by code point, here 1f600.
    EXPECT_EQ(view["emotes"][0]["url"], "https://fonts.gstatic.com/s/e/notoemoji/15.1/1f600/72.png");
    const Json features = call("GET", "/api/state").second["alertRuntime"]["features"];
    EXPECT_EQ(features["emoteWall"]["available"], true) << features.dump();
}

}  // namespace
}  // namespace korvanel::testing
