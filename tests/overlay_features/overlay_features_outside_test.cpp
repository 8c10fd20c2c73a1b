// The spin wheel, goal and leaderboard through the real program on a fresh
// root: configured through the dashboard's routes, named donations arriving
// as OneComme comment-log lines beside a OneComme stand-in, results read from
// the routes, /ws and the database opened read-only.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <fstream>
#include <set>

#include "core/json.h"
#include "core/net/http_client.h"
#include "harness/db_probe.h"
#include "harness/harness.h"
#include "standins_onecomme_gank/socket_stand_in.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A YouTube super chat as OneComme writes it to its comment log.
std::string super_chat(const std::string& id, const std::string& name, const std::string& paid_text) {
    // The user id is derived from the donation id, so d1, d2 and d3 come from three different
    // users. The leaderboard must still join them by display name. The timestamp is the same in
    // each line.
    const Json line = {{"service", "youtube"},
                       {"data",
                        {{"id", id},
                         {"giftType", "superchat"},
                         {"paidText", paid_text},
                         {"userId", "u-" + id},
                         {"displayName", name},
                         {"timestamp", "2024-05-01T10:00:00Z"},
                         {"comment", "hi"}}}};
    // dump() without an indent writes no line breaks, which keeps each comment on one line of the
    // log.
    return line.dump();
}

// Every realtime envelope the dashboard's socket receives, read on a thread.
class SocketLog {
public:
    // Connects and completes the handshake before the thread starts, so whatever the program
    // publishes after the constructor returns can be received. A failed connect or handshake
    // throws before there is a thread to join.
    explicit SocketLog(std::uint16_t port) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv{1, 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string origin = "http://127.0.0.1:" + std::to_string(port);
        // Sets the Origin header to the program's own address. It has to be set before the
        // handshake, as the decorator works on the request that the handshake sends.
        ws_.set_option(beast::websocket::stream_base::decorator(
            [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
        reader_ = std::thread([this] {
            while (!stop_) {
                beast::flat_buffer buffer;
                beast::error_code ec;
                ws_.read(buffer, ec);
                if (ec == beast::error::timeout || ec == asio::error::would_block || ec == asio::error::try_again) {
                    continue;
                }
                if (ec) break;
                // The lock is taken only after a message has arrived, so of() is not held up while
                // the reader waits for the next one.
                std::lock_guard lock(mutex_);
                // Parses without exceptions, because one that escaped this thread would end the
                // whole test program. Text that is not JSON is kept as a discarded value, and of()
                // passes over it.
                messages_.push_back(Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false));
            }
        });
    }
    // The order matters: the flag goes first, then the shutdown wakes a read that is waiting, then
    // the join. The join must happen here because the mutex and the messages are declared after
    // the thread and would otherwise be destroyed while it still uses them.
    ~SocketLog() {
        stop_ = true;
        beast::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        if (reader_.joinable()) reader_.join();
    }
    // The payloads of every envelope of this type so far.
    std::vector<Json> of(std::string_view type) const {
        // Copies the payloads under the lock, so callers can look through them while the reader
        // goes on adding. The last element is the newest.
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& m : messages_) {
            if (m.is_object() && m.value("type", "") == type) out.push_back(m["payload"]);
        }
        return out;
    }

private:
    asio::io_context io_;
    beast::websocket::stream<tcp::socket> ws_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Json> messages_;
};

// The status stays 0 when no answer came, so a check for a real status fails. A body that is not
// JSON parses to a discarded value instead of throwing.
struct Answer {
    long status = 0;
    std::string body;
    Json json() const { return Json::parse(body, nullptr, false); }
};

class OverlayFeaturesFromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        onecomme_ = std::make_unique<SocketStandIn>(std::nullopt, [](const std::string& target) {
            if (target != "/api/info") return StandInHttpAnswer{404, ""};
            return StandInHttpAnswer{200, R"({"name":"OneComme","platform":"win"})"};
        });
        std::filesystem::create_directories(logs());
        // A line already in the log when the program starts is never read;
        // the reader's stored cursor then says it has reached the end.
        append(super_chat("before-start", "Sớm", "₫50.000"));
        app_ = RunningProgram::start(
            {.args = {"--console"},
             .env = {{"YOUTUBE_PROVIDER", "onecomme"},
                     {"ONECOMME_LOCAL_URL", "http://127.0.0.1:" + std::to_string(onecomme_->port())},
                     {"ONECOMME_LOG_DIRECTORY", logs().string()}},
             .root = folders_.path() / "app"});
        ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
    }
    // Each test also checks the shutdown: after SIGINT the program must exit with code 0 within 20
    // seconds. app_ is empty if SetUp stopped before starting it.
    void TearDown() override {
        if (!app_) return;
        app_->send_signal(SIGINT);
        EXPECT_EQ(app_->wait_exit(20s), 0) << app_->stderr_text();
    }

    std::filesystem::path logs() const { return folders_.path() / "comments"; }
    // Opens and closes the file on each call, so the whole line and its line break have been
    // written when the call returns.
    void append(const std::string& line) {
        std::ofstream out(logs() / "live.ndjson", std::ios::binary | std::ios::app);
        out << line << '\n';
    }

    // A request without an answer is recorded as a test failure and gives an empty Answer, so the
    // test goes on. This holds inside polling too: one failed request fails the test even if a
    // later poll succeeds.
    Answer send(const std::string& method, const std::string& path, const std::string& body = "") {
        net::HttpRequest request;
        request.method = method;
        request.url = app_->base_url() + path;
        request.body = body;
        if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
        request.timeout = 5s;
        auto r = net::HttpClient().perform(std::move(request));
        EXPECT_TRUE(r.ok()) << method << " " << path;
        return r.ok() ? Answer{static_cast<long>(r->status), r->body} : Answer{};
    }
    Answer get(const std::string& path) { return send("GET", path); }
    Answer put(const std::string& path, const Json& body) { return send("PUT", path, body.dump()); }

    // Counted donations of the session, as the dashboard state lists them.
    std::size_t accepted_donations() {
        // A missing list or status counts as nothing, so polling simply goes on until the state is
        // complete.
        const Json state = get("/api/state").json();
        std::size_t n = 0;
        if (state.contains("recentEvents")) {
            for (const auto& e : state["recentEvents"]) n += e.value("status", "") == "accepted" ? 1 : 0;
        }
        return n;
    }
    // Waits until the comment-log reader is at the end of the log.
    void wait_reader_started() {
        // A string cursor on the onecomme connection is the sign that the reader has its place in
        // the log. Call this before the first donate(), since a line appended earlier could be
        // taken for one that was there at the start.
        ASSERT_TRUE(eventually(
            [&] {
                const Json state = get("/api/state").json();
                if (!state.contains("connections")) return false;
                for (const auto& c : state["connections"]) {
                    if (c.value("source", "") == "onecomme" && c.contains("cursor") && c["cursor"].is_string()) {
                        return true;
                    }
                }
                return false;
            },
            15s, 100ms));
    }
    // count is the number of accepted donations in total, this one included. Waiting for exactly
    // that number keeps the donations in order, one at a time, and would expose the before-start
    // line if it were counted. A failed wait leaves only this helper, not the calling test.
    void donate(const std::string& id, const std::string& name, const std::string& paid_text, std::size_t count) {
        append(super_chat(id, name, paid_text));
        ASSERT_TRUE(eventually([&] { return accepted_donations() == count; }, 15s, 100ms))
            << get("/api/state").body;
    }

    TempRoot folders_{"korvanel-overlay-features"};
    std::unique_ptr<SocketStandIn> onecomme_;
    std::unique_ptr<RunningProgram> app_;
};

// The first item has markup, extra spaces and a lower-case colour, so a saved wheel shows what is
// normalised and what is kept.
Json wheel(const std::string& id, const std::string& threshold) {
    return Json{{"id", id},
                {"enabled", true},
                {"thresholdVnd", threshold},
                {"items", Json::array({Json{{"id", "a"}, {"label", "  <b>Áo</b>  thun "}, {"weight", 2}, {"color", "#ff0000"}},
                                       Json{{"id", "b"}, {"label", "Sticker"}, {"weight", 1}, {"color", "#00ff00"}}})}};
}

TEST_F(OverlayFeaturesFromOutside, SpinWheelGoalsAndLeaderboardFollowTheDonations) {
    // Opened before the first settings change, so that no update is published before the socket
    // listens.
    SocketLog socket(app_->port());

    // ---- Spin wheel settings, preview and history ----
    Answer fresh = get("/api/settings/spinwheel");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body,
              R"({"schemaVersion":1,"enabled":false,"syncWithNotifications":false,"resultHoldSeconds":4,)"
              R"("appearance":{"template":"classic","pegStyle":"chrome","pointerStyle":"needle","rimStyle":"double",)"
              R"("hubStyle":"button","separatorStyle":"light"},"wheels":[]})");
    // Sent in the wrong order and with decimals: the answer must list the 500 wheel first and
    // shorten "1000.00" to "1000".
    Json wheels = {{"enabled", true}, {"wheels", Json::array({wheel("big", "1000.00"), wheel("small", "500")})}};
    Answer saved = put("/api/settings/spinwheel", wheels);
    ASSERT_EQ(saved.status, 200) << saved.body;
    const Json normal = saved.json();
    ASSERT_EQ(normal["wheels"].size(), 2u);
    EXPECT_EQ(normal["wheels"][0]["thresholdVnd"], "500");
    EXPECT_EQ(normal["wheels"][1]["thresholdVnd"], "1000");
    // Outer spaces go and inner runs shrink to one, but the tags stay in the label as plain text.
    EXPECT_EQ(normal["wheels"][0]["items"][0]["label"], "<b>Áo</b> thun");
    EXPECT_EQ(normal["wheels"][0]["items"][0]["color"], "#FF0000");
    // The socket is read on another thread, so the update may arrive after the answer to the PUT
    // and has to be waited for.
    ASSERT_TRUE(eventually([&] { return !socket.of("spinwheel.settings_updated").empty(); }, 5s, 50ms));
    EXPECT_EQ(socket.of("spinwheel.settings_updated").back()["wheels"][0]["thresholdVnd"], "500");

    Json zero = wheels;
    zero["wheels"][0]["thresholdVnd"] = "0";
    Answer refused = put("/api/settings/spinwheel", zero);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"], "invalid_request");
    EXPECT_EQ(refused.json()["message"], "spinwheel_threshold_invalid");
    // A refused PUT must leave the stored settings exactly as they were, down to the bytes of the
    // answer.
    EXPECT_EQ(get("/api/settings/spinwheel").body, saved.body);
    // A wheel that lacks fields gets 422, while a complete one with a value that breaks a rule
    // gets 400.
    EXPECT_EQ(send("PUT", "/api/settings/spinwheel", R"({"wheels":[{"id":"x"}]})").status, 422);

    // Wheel ids are compared with case, so "BIG" finds no wheel. The answer is the same text as
    // for a wheel that is switched off.
    Answer wrong_case = send("POST", "/api/spinwheel/BIG/preview");
    EXPECT_EQ(wrong_case.status, 400);
    EXPECT_EQ(wrong_case.json()["message"], "Spinwheel hoặc toàn bộ module đang tắt/chưa có item.");
    Answer preview = send("POST", "/api/spinwheel/big/preview");
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(preview.json()["ok"], true);
    EXPECT_EQ(preview.json()["trigger"]["preview"], true);
    EXPECT_TRUE(preview.json()["trigger"]["donationId"].is_null());
    // A preview has no donation behind it, so its amount is the wheel's own threshold.
    EXPECT_EQ(preview.json()["trigger"]["amountVnd"], "1000");
    ASSERT_TRUE(eventually([&] { return !socket.of("spinwheel.triggered").empty(); }, 5s, 50ms));
    // The preview is left out of the history, although it is stored: the database check further
    // down finds its row.
    EXPECT_EQ(get("/api/spinwheel/history").body, R"({"items":[]})");

    // ---- Goals ----
    Json goal = {{"enabled", true},
                 {"totalGoalVnd", "1e15"},
                 {"checkpoints", Json::array({Json{{"id", "c30"}, {"amountVnd", "30000"}, {"label", "Ba"}},
                                              Json{{"id", "c10"}, {"amountVnd", "10000.00"}, {"label", " Một  mốc "}},
                                              Json{{"id", "c20"}, {"amountVnd", "20000"}, {"label", "Hai"}}})}};
    // "1e15" must come back written out in full, and the checkpoints, sent as 30000, 10000 and
    // 20000, in rising order.
    Answer goals = put("/api/settings/goals", goal);
    ASSERT_EQ(goals.status, 200) << goals.body;
    EXPECT_EQ(goals.json()["totalGoalVnd"], "1000000000000000");
    // The parsed answer needs a name here: json() returns a temporary, and the loop would
    // otherwise run over part of an object that is already gone.
    const Json served_goal = goals.json();
    std::vector<std::string> order;
    for (const auto& c : served_goal["checkpoints"]) order.push_back(c["amountVnd"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"10000", "20000", "30000"}));
    EXPECT_EQ(goals.json()["checkpoints"][0]["label"], "Một mốc");
    EXPECT_EQ(goals.json()["currentTotalVnd"], "0");
    EXPECT_EQ(put("/api/settings/goals", Json{{"totalGoalVnd", "0"}}).json()["message"], "goals_settings_invalid");

    // ---- Leaderboard ----
    Json board = Json::parse(get("/api/settings/leaderboard").body);
    // The answer carries the standings beside the settings. Only the settings are sent back.
    board.erase("entries");
    board["topN"] = 31;
    Answer top31 = put("/api/settings/leaderboard", board);
    EXPECT_EQ(top31.status, 400);
    EXPECT_EQ(top31.json()["message"], "Top N phải nằm trong khoảng 3–30");
    board["topN"] = 5;
    board["ticker"] = Json{{"enabled", true}, {"title", "Top: "}};
    ASSERT_EQ(put("/api/settings/leaderboard", board).status, 200);
    // Leaving the ticker out of the next PUT must keep the stored one, while the title that is
    // sent replaces the old one.
    board.erase("ticker");
    board["title"] = "BẢNG VÀNG";
    Answer kept = put("/api/settings/leaderboard", board);
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(kept.json()["ticker"]["title"], "Top: ");
    EXPECT_EQ(kept.json()["ticker"]["enabled"], true);
    EXPECT_EQ(kept.json()["title"], "BẢNG VÀNG");
    // This route answers 400 to a value of the wrong type as well, where the spin wheel route gave
    // 422 for a malformed wheel.
    EXPECT_EQ(put("/api/settings/leaderboard", Json{{"topN", "x"}}).status, 400);

    // ---- Named donations ----
    wait_reader_started();
    // The dot in the amount groups thousands, so this is 15000. It reaches only the first
    // checkpoint, at 10000.
    donate("d1", "@an ", "₫15.000", 1);
    Json progress;
    ASSERT_TRUE(eventually([&] {
        progress = get("/api/settings/goals").json();
        return progress.value("currentTotalVnd", "") == "15000";
    }, 5s, 50ms));
    ASSERT_EQ(progress["checkpointStates"].size(), 1u) << progress.dump();
    EXPECT_EQ(progress["checkpointStates"][0]["checkpointId"], "c10");
    // Kept to show later that further donations do not move the time at which a checkpoint was
    // first reached.
    const std::string first_reached = progress["checkpointStates"][0]["reachedAt"];

    donate("d2", "An", "₫20.000", 2);
    donate("d3", "AN", "₫5.000", 3);
    donate("d4", "Bình", "₫400", 4);
    // 15000 + 20000 + 5000 + 400 is 40400, which is past all three checkpoints.
    ASSERT_TRUE(eventually([&] {
        progress = get("/api/settings/goals").json();
        return progress.value("currentTotalVnd", "") == "40400";
    }, 5s, 50ms));
    ASSERT_EQ(progress["checkpointStates"].size(), 3u) << progress.dump();
    EXPECT_EQ(progress["checkpointStates"][0]["checkpointId"], "c10");
    EXPECT_EQ(progress["checkpointStates"][0]["reachedAt"], first_reached);

    const Json standings = get("/api/settings/leaderboard").json();
    // Four donations make two donors: the three spellings of "an" add up to 40000, and the last
    // donor has 400.
    ASSERT_EQ(standings["entries"].size(), 2u) << standings.dump();
    EXPECT_EQ(standings["entries"][0]["donorKey"], "an");
    EXPECT_EQ(standings["entries"][0]["donorName"], "AN");
    EXPECT_EQ(standings["entries"][0]["totalVnd"], "40000");
    EXPECT_EQ(standings["entries"][0]["eventCount"], 3);
    EXPECT_EQ(standings["entries"][1]["totalVnd"], "400");

    // One spin per donation at a tier, none below every tier.
    const Json history = get("/api/spinwheel/history").json();
    // The 400 donation is below the smaller threshold of 500 and gives no spin. The other three
    // are above both thresholds and still give one spin each, on the higher wheel.
    ASSERT_EQ(history["items"].size(), 3u) << history.dump();
    std::set<std::string> names;
    for (const auto& item : history["items"]) names.insert(item.value("donorName", ""));
    // The history keeps each name as the donor wrote it, apart from outer spaces, although the
    // leaderboard joins the three.
    EXPECT_EQ(names, (std::set<std::string>{"@an", "An", "AN"}));
    EXPECT_EQ(history["items"][0]["wheelId"], "big");  // the newest, 5,000 VND reaches the 1,000 tier
    {
        DbProbe probe(database_of(app_->root()));
        // Only the preview of "big" left a row. The refused one for "BIG" must not have stored
        // anything.
        EXPECT_EQ(probe.one("SELECT count(*) FROM spinwheel_spins WHERE preview=1"), "1");
        EXPECT_EQ(probe.one("SELECT count(DISTINCT donation_id) FROM spinwheel_spins WHERE preview=0"), "3");
    }

    // Earlier updates with fewer entries may already be in the log, so the wait looks at the
    // newest one until it shows both donors.
    ASSERT_TRUE(eventually([&] {
        const auto published = socket.of("leaderboard.updated");
        return !published.empty() && published.back()["entries"].size() == 2;
    }, 5s, 50ms));
    ASSERT_TRUE(eventually([&] {
        const auto published = socket.of("goals.updated");
        return !published.empty() && published.back().value("currentTotalVnd", "") == "40400";
    }, 5s, 50ms));

    const Json state = get("/api/state").json();
    EXPECT_EQ(state["goals"]["currentTotalVnd"], "40400");
    EXPECT_EQ(state["leaderboard"]["entries"].size(), 2u);
    for (const char* name : {"goals", "leaderboard", "spinwheel"}) EXPECT_EQ(state["alertRuntime"]["features"][name]["available"], true);
    // Each overlay view gets its own feature's data, with the same total and settings that the
    // dashboard routes give.
    EXPECT_EQ(get("/api/overlay-state?view=/overlay/goals/progress").json()["goals"]["currentTotalVnd"], "40400");
    EXPECT_EQ(get("/api/overlay-state?view=/overlay/leaderboard").json()["leaderboard"]["title"], "BẢNG VÀNG");
    EXPECT_EQ(get("/api/overlay-state?view=/overlay/spinwheel").json()["spinwheel"]["wheels"].size(), 2u);
}

TEST_F(OverlayFeaturesFromOutside, AnUnreadableStoredDocumentFailsTheStateUntilAPutMendsIt) {
    std::string session;
    {
        // The probe has its own block so that its connection is closed before the test opens one
        // for writing.
        DbProbe probe(database_of(app_->root()));
        session = probe.one("SELECT id FROM korvanel_sessions WHERE active = 1");
    }
    ASSERT_FALSE(session.empty());
    // The outside cannot write through the program, so the test plays a
    // document left behind by an older build.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database_of(app_->root()).c_str(), &db), SQLITE_OK);
        // The program is running on the same database, so the write waits up to five seconds for a
        // lock instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
        // The stored text is valid JSON, but 5.0 is a floating-point number where the document has
        // a count. The session id is part of the key, which is why it was read first.
        const std::string sql = "INSERT OR REPLACE INTO settings(key,value,updated_at) VALUES('goal_settings:" +
                                session + "','{\"itemsPerPage\":5.0}','2026-01-01T00:00:00.000Z')";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // One unreadable document fails the whole dashboard state, not just the part about goals.
    EXPECT_EQ(get("/api/state").status, 500);
    EXPECT_EQ(get("/api/settings/goals").status, 500);
    // The session id is redacted in the log; the document's key stays.
    EXPECT_TRUE(app_->wait_for_stdout("stored setting goal_settings:", 5s) ||
                app_->wait_for_stderr("stored setting goal_settings:", 1s))
        << app_->stdout_text() << app_->stderr_text();
    // An empty object is enough: fields left out need not be sent, and the PUT succeeds although
    // the stored document cannot be read. The state works again right after it, without a restart.
    EXPECT_EQ(put("/api/settings/goals", Json::object()).status, 200);
    EXPECT_EQ(get("/api/state").status, 200);
}

}  // namespace
}  // namespace korvanel::testing
