// Paid and chat throws through the real program: super chats and chat lines
// arriving as OneComme comment-log lines beside a OneComme stand-in, a
// visible overlay page on /ws/throwing-sticker, decisions and counters read
// from the state documents.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <ctime>
#include <fstream>
#include <thread>

#include "core/async/io_runtime.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "core/net/websocket_client.h"
#include "harness/eventually.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "standins_onecomme_gank/socket_stand_in.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

// Gives the current UTC time in whole seconds with a closing Z. The text is 20 characters plus its
// terminator, so the 32 byte buffer has room to spare.
std::string now_text() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

// The amount travels as display text, currency sign and dots included, so the program has to read
// "₫50.000" as 50000 itself. The user id is built from the event id, which makes each super chat
// with a new id come from a new user.
std::string super_chat(const std::string& id, const std::string& paid_text, const std::string& comment) {
    const Json line = {{"service", "youtube"},
                       {"data",
                        {{"id", id},
                         {"giftType", "superchat"},
                         {"paidText", paid_text},
                         {"userId", "u-" + id},
                         {"displayName", "Người xem"},
                         {"timestamp", now_text()},
                         {"comment", comment}}}};
    return line.dump();
}

// Carries no giftType or paidText, which is what sets it apart from super_chat. The user is a
// parameter of its own so that several lines can come from one viewer, as c-2 and c-3 do.
std::string chat_line(const std::string& id, const std::string& user, const std::string& comment, bool member) {
    const Json line = {{"service", "youtube"},
                       {"data",
                        {{"id", id},
                         {"userId", user},
                         {"displayName", "Người xem"},
                         {"isMember", member},
                         {"timestamp", now_text()},
                         {"comment", comment}}}};
    return line.dump();
}

class PaidThrowFromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        onecomme_ = std::make_unique<SocketStandIn>(std::nullopt, [](const std::string& target) {
            if (target != "/api/info") return StandInHttpAnswer{404, ""};
            return StandInHttpAnswer{200, R"({"name":"OneComme","platform":"win"})"};
        });
        std::filesystem::create_directories(logs());
        // Already in the log when the program starts. The super chat test counts one decision
        // after its own first line and two after its second, so this line must leave none.
        append(super_chat("before-start", "₫50.000", "!bomb"));
        app_ = RunningProgram::start(
            {.args = {"--console"},
             .env = {{"YOUTUBE_PROVIDER", "onecomme"},
                     {"ONECOMME_LOCAL_URL", "http://127.0.0.1:" + std::to_string(onecomme_->port())},
                     {"ONECOMME_LOG_DIRECTORY", logs().string()}},
             .root = folders_.path() / "app"});
        ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
    }
    // The page closes before the program is told to stop. app_ is empty when SetUp did not get as
    // far as starting it; otherwise an interrupt must end the program with exit code 0 within 20
    // seconds.
    void TearDown() override {
        page_.reset();
        if (!app_) return;
        app_->send_signal(SIGINT);
        EXPECT_EQ(app_->wait_exit(20s), 0) << app_->stderr_text();
    }

    std::filesystem::path logs() const { return folders_.path() / "comments"; }
    // Opens and closes the file on each call, so the complete line and its newline have been
    // handed to the system by the time this returns. Append mode keeps the earlier lines in place.
    void append(const std::string& line) {
        std::ofstream out(logs() / "live.ndjson", std::ios::binary | std::ios::app);
        out << line << '\n';
    }
    // Sends the dashboard's origin with each request, reads included. The HTTP status is not
    // looked at: a refusal's body comes back like any other, which the chat test uses for "!nope".
    // A failed request is recorded as a test failure and gives a null document.
    Json call(const std::string& method, const std::string& path, const std::string& body = "") {
        net::HttpRequest request;
        request.method = method;
        request.url = app_->base_url() + path;
        request.headers = {{"Origin", app_->base_url()}};
        if (!body.empty()) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = body;
        }
        request.timeout = 10s;
        auto r = net::HttpClient().perform(std::move(request));
        EXPECT_TRUE(r.ok()) << method << " " << path;
        return r.ok() ? Json::parse(r->body, nullptr, false) : Json();
    }
    // Gives an empty array while the trace has not appeared in the state yet, so callers can poll
    // size() from the start.
    Json decisions() {
        // The feature's documents sit in the runtime part of the state.
        const Json runtime = call("GET", "/api/state").value("alertRuntime", Json::object());
        if (!runtime.contains("throwingTrace")) return Json::array();
        return runtime["throwingTrace"].value("paidDecisions", Json::array());
    }

    // Turns the feature on for VSeeFace with a visible page, waits until it
    // is ready and the comment log is being read.
    void make_ready(const std::function<void(Json&)>& tweak = {}) {
        // Read first because a save sends the whole settings document together with the revision
        // it was based on.
        Json status = call("GET", "/api/throwing-sticker");
        Json settings = status["settings"];
        // Runs before the fixed values below, so those win if a tweak touches the same keys.
        if (tweak) tweak(settings);
        settings["enabled"] = true;
        settings["software"] = "vsee_face";
        settings["vmcEnabled"] = false;
        // The counts in the tests rest on this price: 50,000 / 10,000 gives five stickers.
        settings["pricePerStickerVnd"] = 10000;
        call("PUT", "/api/throwing-sticker", write_sorted(Json{{"settings", settings}, {"revision", status["revision"]}}));
        const std::string url = "ws://127.0.0.1:" + std::to_string(app_->port()) + "/ws/throwing-sticker";
        auto page = io_.block_on(net::WebSocketClient::connect(url, {{"Origin", app_->base_url()}}, 5s));
        ASSERT_TRUE(page.ok()) << page.error().full_text();
        page_ = std::move(*page);
        // The feature is polled for readiness next, and the page counts as visible only once it
        // has said so.
        ping();
        ASSERT_TRUE(eventually([&] { return call("GET", "/api/throwing-sticker")["ready"] == true; }, 15s, 100ms));
        // A string cursor on the onecomme connection is the sign that the log is being followed. A
        // missing or null cursor keeps the poll going, so no test appends its lines too early.
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& c : call("GET", "/api/state").value("connections", Json::array())) {
                    if (c.value("source", "") == "onecomme" && c.contains("cursor") && c["cursor"].is_string()) {
                        return true;
                    }
                }
                return false;
            },
            15s, 100ms));
        // The comment log stamps whole seconds: an event stamped in the
        // second the feature became ready would count as older than that.
        std::this_thread::sleep_for(1100ms);
        // The polls and the sleep send nothing on the socket, so the page reports itself once more
        // before the test goes on.
        ping();
    }
    // The page says it is visible; a silent page is dropped after 7 s.
    void ping() {
        ASSERT_TRUE(io_.block_on(page_->write_text(
                                     R"({"canvasHeight":1080,"canvasWidth":1920,"type":"ping","visible":true})"))
                        .ok());
    }
    // Reads in slices of at most a second and pings after each one, whether or not something
    // arrived, so the page stays visible through a long wait. Messages of other types are dropped,
    // and a read that fails only starts the next slice. The last slice may run a little past the
    // limit.
    Result<Json> next_throw(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto m = io_.block_on(page_->read(1s));
            ping();
            if (!m.ok()) continue;
            Json j = Json::parse(m->data, nullptr, false);
            if (j.value("type", "") == "throw") return j;
        }
        return Error("timeout", "no throw");
    }

    // Members are destroyed in reverse order, so the folders holding the program's root and the
    // comment log go last, after the program, and io_ outlives the page connected through it.
    TempRoot folders_{"korvanel-paid-throw"};
    async::IoRuntime io_{async::IoRuntimeOptions{2, 1}};
    std::unique_ptr<SocketStandIn> onecomme_;
    std::unique_ptr<RunningProgram> app_;
    std::unique_ptr<net::WebSocketClient> page_;
};

TEST_F(PaidThrowFromOutside, ASuperChatSpellingACommandThrowsItsPaidCount) {
    make_ready();
    append(super_chat("sc-1", "₫50.000", "!bomb"));
    // The decision is polled first and the throw read afterwards. On failure the whole state is
    // printed, since the decision list alone would not show why nothing came.
    ASSERT_TRUE(eventually([&] { return decisions().size() == 1; }, 15s, 100ms)) << call("GET", "/api/state").dump();
    const Json decision = decisions()[0];
    EXPECT_EQ(decision["reason"], "priced");
    EXPECT_EQ(decision["requested"], 5);
    EXPECT_EQ(decision["throwValueVnd"], "50000");
    EXPECT_EQ(decision["jewel"], false);
    auto thrown = next_throw(10s);
    ASSERT_TRUE(thrown.ok()) << thrown.error().full_text();
    EXPECT_EQ((*thrown)["physics"], true);

    // Ten million VND is capped at a hundred stickers.
    append(super_chat("sc-2", "₫10.000.000", "!bomb"));
    // 10,000,000 / 10,000 is 1,000 before the cap. New decisions go to the end of the list, so
    // this one is at index 1.
    ASSERT_TRUE(eventually([&] { return decisions().size() == 2; }, 15s, 100ms));
    EXPECT_EQ(decisions()[1]["requested"], 100);
}

TEST_F(PaidThrowFromOutside, AChatCommandThrowsAndItsCooldownAndAudienceRefuse) {
    // Chat counts as live once OneComme answers; commands can then be saved.
    ASSERT_TRUE(eventually([&] { return call("GET", "/api/throwing-sticker")["chatAvailable"] == true; }, 15s, 100ms));
    make_ready([](Json& settings) {
        settings["chat"]["enabled"] = true;
        for (auto& command : settings["chat"]["commands"]) {
            // Far longer than the test runs, so a command that has been thrown stays in its
            // cooldown to the end.
            command["cooldownSeconds"] = 60;
            if (command["command"] == "!pipe") command["audience"] = "members";
        }
    });
    // Accepted and rejected counts from one answer, so the pair belongs to the same moment.
    auto counters = [&] {
        const Json s = call("GET", "/api/throwing-sticker");
        return std::make_pair(s.value("chatAccepted", 0), s.value("chatRejected", 0));
    };
    // The spaces and capitals must not matter: this has to match the saved "!bomb".
    append(chat_line("c-1", "viewer-a", "  !BOMB ", false));
    auto thrown = next_throw(10s);
    ASSERT_TRUE(thrown.ok()) << thrown.error().full_text() << call("GET", "/api/throwing-sticker").dump();
    EXPECT_EQ(counters(), std::make_pair(1, 0));

    // Another viewer asks for the same command within its 60 seconds, so the refusal comes from
    // the command's cooldown and does not depend on who threw it.
    append(chat_line("c-2", "viewer-b", "!bomb", false));
    ASSERT_TRUE(eventually([&] { return counters().second == 1; }, 10s, 100ms)) << call("GET", "/api/throwing-sticker").dump();
    // "!pipe" has not been thrown yet, so no cooldown of its own is running. The viewer is not a
    // member, and that is what refuses it.
    append(chat_line("c-3", "viewer-b", "!pipe", false));
    ASSERT_TRUE(eventually([&] { return counters().second == 2; }, 10s, 100ms));
    EXPECT_EQ(counters().first, 1);
    // Refusals leave no preparation record behind.
    const Json trace = call("GET", "/api/state")["alertRuntime"]["throwingTrace"];
    // Three chat lines went in and only c-1 was accepted, so exactly one record may carry this
    // kind.
    int chat_records = 0;
    for (const auto& r : trace["other"]) chat_records += r.value("kind", "") == "chat_command" ? 1 : 0;
    EXPECT_EQ(chat_records, 1);

    // The dashboard's try of a saved command, and of one that is not saved.
    EXPECT_EQ(call("POST", "/api/throwing-sticker/sample-command", R"({"command":"!ball"})"), Json({{"queued", true}}));
    // Compared as text: dump() leaves non-ASCII characters unescaped, so the Vietnamese sentence
    // can be searched for directly.
    const std::string refused = call("POST", "/api/throwing-sticker/sample-command", R"({"command":"!nope"})").dump();
    EXPECT_NE(refused.find("invalid_request"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Lưu lệnh, bật tính năng"), std::string::npos) << refused;
    // A body with a key of its own is refused before anything is tried.
    net::HttpRequest strict;
    // Built by hand because call() gives back the body alone and the status is checked here too.
    strict.method = "POST";
    strict.url = app_->base_url() + "/api/throwing-sticker/sample-command";
    strict.headers = {{"Origin", app_->base_url()}, {"Content-Type", "application/json"}};
    strict.body = R"({"command":"!ball","x":1})";
    strict.timeout = 10s;
    auto answer = net::HttpClient().perform(std::move(strict));
    ASSERT_TRUE(answer.ok());
    EXPECT_GE(answer->status, 400);
    EXPECT_NE(answer->body.find("unknown field"), std::string::npos) << answer->body;
}

}  // namespace
}  // namespace korvanel::testing
