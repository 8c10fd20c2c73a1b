// The throwing sticker checked from outside: the real program on a fresh
// root, its settings saved as the dashboard saves them, a scripted overlay
// page on /ws/throwing-sticker with the dashboard's origin, the database
// opened read-only, and a root prepared by a first start and edited with
// SQLite before the next.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>

#include "core/async/io_runtime.h"
#include "core/json.h"
#include "core/net/websocket_client.h"
#include "harness/db_probe.h"
#include "harness/eventually.h"
#include "harness/program_start_up.h"
#include "harness/running_program.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// One statement on the stopped program's database.
void edit_database(const std::filesystem::path& root, const std::string& sql) {
    // Fit for a database the first start has already created, since the statements name its
    // settings table. A failed open ends the helper at once, before anything is run on the handle.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database_of(root).c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    // Runs the statements in the string one after another, so a caller can pass several at once,
    // as the start-up test does with its DELETE and INSERT.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // The message is still null when the statement succeeded, and sqlite3_free does nothing with
    // null.
    sqlite3_free(message);
    sqlite3_close(db);
}

class ThrowingProgramTest : public ::testing::Test {
protected:
    // With no path given the test does not choose the root and has to ask app->root() for it, as
    // the save test does. Passing the same path again starts the program on what an earlier run
    // left there.
    std::unique_ptr<RunningProgram> start(const std::filesystem::path& root = {}) {
        std::unique_ptr<RunningProgram> app;
        EXPECT_TRUE(start_until_healthy(app, {.root = root}));
        return app;
    }
    static void stop(RunningProgram& app) { EXPECT_EQ(stop_program(app), 0); }

    // Gives the status and the parsed body together, so that a refusal can be checked on both.
    static std::pair<long, Json> call(const RunningProgram& app, const std::string& method, const std::string& path,
                                      std::optional<std::string> body = std::nullopt) {
        return dashboard_call(app, method, path, std::move(body));
    }

    // Changes a copy of the complete settings and sends it with the revision of the status passed
    // in. The caller decides by that status whether the save is current or stale.
    static std::string save_body(const Json& status, const std::function<void(Json&)>& change) {
        Json settings = status["settings"];
        change(settings);
        return write_sorted(Json{{"settings", settings}, {"revision", status["revision"]}});
    }
};

TEST_F(ThrowingProgramTest, SavesFromTwoTabsAndRefusesWhatDoesNotRead) {
    auto app = start();
    auto [status_code, status] = call(*app, "GET", "/api/throwing-sticker");
    ASSERT_EQ(status_code, 200);
    const auto revision = status["revision"].get<std::uint64_t>();
    // Sent twice without change. The first save raises the revision, so the second still names the
    // old one and must be refused, as a second open tab would be.
    const std::string body = save_body(status, [](Json& s) { s["durationMs"] = 900; });

    auto [first_code, first] = call(*app, "PUT", "/api/throwing-sticker", body);
    EXPECT_EQ(first_code, 200);
    EXPECT_EQ(first["revision"], revision + 1);
    EXPECT_EQ(first["settings"]["durationMs"], 900);
    auto [second_code, second] = call(*app, "PUT", "/api/throwing-sticker", body);
    EXPECT_EQ(second_code, 409);
    EXPECT_EQ(second["error"], "settings_changed");
    EXPECT_EQ(second["message"], "Thiết lập đã đổi ở tab khác. Trang đã tải lại; hãy thử thao tác lần nữa.");
    EXPECT_EQ(second["reason"], "throwing_settings_changed");

    // This body also carries the old revision, yet the answer is 422 and not 409: an unknown key
    // is refused before the revision is compared.
    Json extra = Json::parse(body);
    extra["note"] = 1;
    EXPECT_EQ(call(*app, "PUT", "/api/throwing-sticker", write_sorted(extra)).first, 422);

    // Built from the answer to the first save, so the revision is current and the refusal can only
    // come from the setting itself: no chat source is connected in this run.
    auto [chat_code, chat] =
        call(*app, "PUT", "/api/throwing-sticker", save_body(first, [](Json& s) { s["chat"]["enabled"] = true; }));
    EXPECT_EQ(chat_code, 400);
    EXPECT_EQ(chat["message"], "Kết nối chat YouTube API, Streamlabs hoặc OneComme trước khi bật lệnh chat.");

    // A command's count of 13 and of 256 get the same answer: the check's
    // sentence under its own code, whether the check or the reader refuses.
    const std::string command_values = "Kiểm tra kích thước 4–30%, số vật 1–12, màu và thời gian nghỉ 0–600 giây.";
    // 13 is one past the allowed 12, 256 no longer fits in eight bits and 100000 no longer fits in
    // sixteen. All three must look the same to the user.
    for (const int count : {13, 256, 100000}) {
        auto [code, refused] = call(*app, "PUT", "/api/throwing-sticker",
                                    save_body(first, [&](Json& s) { s["chat"]["commands"][0]["count"] = count; }));
        EXPECT_EQ(code, 400) << count;
        EXPECT_EQ(refused["error"], "throwing_command_values_invalid") << count;
        EXPECT_EQ(refused["message"], command_values) << count;
    }
    // The count of the document itself, not of a command: the same number, 256, is answered with a
    // different code.
    auto [document_code, document] =
        call(*app, "PUT", "/api/throwing-sticker", save_body(first, [](Json& s) { s["count"] = 256; }));
    EXPECT_EQ(document_code, 400);
    EXPECT_EQ(document["error"], "throwing_values_invalid");
    // None of the refused saves may have touched the document, so the revision has moved by the
    // first save alone.
    EXPECT_EQ(call(*app, "GET", "/api/throwing-sticker").second["revision"], revision + 1);

    // Stored compact, in the document's own order.
    DbProbe probe(database_of(app->root()));
    // The saves were sent with sorted keys, so the order found in the row is the program's own and
    // not that of the request.
    const std::string row = probe.one("SELECT value FROM settings WHERE key='throwing_sticker_settings.v1'");
    EXPECT_TRUE(row.starts_with(
        R"({"sharedObs":false,"sharedObsRegions":[],"enabled":false,"superStickerEnabled":true,"donationEnabled":true,)"))
        << row;
    EXPECT_NE(row.find(R"("durationMs":900)"), std::string::npos);

    auto [state_code, state] = call(*app, "GET", "/api/state");
    ASSERT_EQ(state_code, 200);
    const Json& trace = state["alertRuntime"]["throwingTrace"];
    EXPECT_EQ(trace["schemaVersion"], 2);
    // The one accepted save changed only the duration and left the feature disabled, hence no
    // output.
    EXPECT_EQ(trace["output"]["state"], "off");
    EXPECT_EQ(state["alertRuntime"]["throwingSticker"]["revision"], revision + 1);
    EXPECT_EQ(state["alertRuntime"]["features"]["throwingSticker"]["available"], true);
    stop(*app);
}

TEST_F(ThrowingProgramTest, StartUpConvertsOldDocumentsOnceAndNeverOverwritesOneItCannotRead) {
    // One root for all three starts: the first creates the database, the second converts the
    // document, the third has to refuse it.
    TempRoot root("korvanel-throwing-root");
    auto first = start(root.path());
    stop(*first);
    // With the marker row gone, the next start takes the document for an old one. The document
    // holds only the two cooldowns, so everything else has to be filled in when it is read.
    edit_database(root.path(),
                  "DELETE FROM settings WHERE key='throwing_chat_continuous.v2';"
                  "INSERT INTO settings(key,value,updated_at) VALUES('throwing_sticker_settings.v1',"
                  "'{\"chat\":{\"userCooldownSeconds\":30,\"globalCooldownSeconds\":5}}','2025-01-01T00:00:00.000Z')");

    auto second = start(root.path());
    auto [code, status] = call(*second, "GET", "/api/throwing-sticker");
    EXPECT_EQ(code, 200);
    // The conversion sets the old 30 and 5 seconds to 0, and writes the marker back so that it
    // happens once.
    EXPECT_EQ(status["settings"]["chat"]["userCooldownSeconds"], 0);
    EXPECT_EQ(status["settings"]["chat"]["globalCooldownSeconds"], 0);
    {
        // In a block of its own so that the probe is gone before the program is stopped and the
        // database edited again.
        DbProbe probe(database_of(root.path()));
        EXPECT_EQ(probe.one("SELECT value FROM settings WHERE key='throwing_chat_continuous.v2'"), "true");
    }
    stop(*second);

    // Valid JSON, but with a key the throwing settings do not know. It parses, so the refusal has
    // to come from reading it as settings.
    const std::string unknown = R"({"theme":"dark"})";
    edit_database(root.path(), "UPDATE settings SET value='" + unknown + "' WHERE key='throwing_sticker_settings.v1'");
    // Started directly, because the fixture's start() waits for a healthy program and this one has
    // to end by itself.
    auto refused = RunningProgram::start({.args = {"--console"}, .root = root.path()});
    const auto exit = refused->wait_exit(30s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_NE(*exit, 0);
    // The sentence may come out on either stream, so both are searched.
    EXPECT_TRUE(refused->stdout_text().find("Saved throwing configuration was preserved; defaults were not loaded") !=
                    std::string::npos ||
                refused->stderr_text().find("Saved throwing configuration was preserved; defaults were not loaded") !=
                    std::string::npos)
        << refused->stderr_text();
    DbProbe probe(database_of(root.path()));
    // The row must be exactly what was put there: refusing to start is what keeps the user's
    // document from being replaced by defaults.
    EXPECT_EQ(probe.one("SELECT value FROM settings WHERE key='throwing_sticker_settings.v1'"), unknown);
}

// ---- The overlay page ---------------------------------------------------------

class OverlayPageTest : public ThrowingProgramTest {
protected:
    void SetUp() override { app_ = start(); }
    void TearDown() override {
        if (app_) stop(*app_);
    }

    using Page = std::unique_ptr<net::WebSocketClient>;

    // Gives the error back instead of asserting, so a test can also expect the upgrade to fail.
    Result<Page> connect(bool with_origin = true) {
        net::HeaderList headers;
        if (with_origin) headers.emplace_back("Origin", app_->base_url());
        const std::string url = "ws://127.0.0.1:" + std::to_string(app_->port()) + "/ws/throwing-sticker";
        return io_.block_on(net::WebSocketClient::connect(url, headers, 5s));
    }
    // The next message, or the error that ended the connection.
    Result<Json> next(Page& page, std::chrono::milliseconds limit = 5s) {
        // Text that is not JSON does not throw here; it comes back as a discarded value, which
        // matches no expected type.
        auto message = io_.block_on(page->read(limit));
        if (!message.ok()) return message.error();
        return Json::parse(message->data, nullptr, false);
    }
    // The limit covers the whole search: each read gets only the time that is left, so a stream of
    // other messages cannot stretch the wait. Those messages are dropped, and an error that ends
    // the connection is handed on at once.
    Result<Json> next_of_type(Page& page, const std::string& type, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Error("timeout", "no " + type);
            KV_TRY(Json m, next(page, left));
            if (m["type"] == type) return m;
        }
    }
    void send(Page& page, const Json& message) { ASSERT_TRUE(io_.block_on(page->write_text(write_sorted(message))).ok()); }

    async::IoRuntime io_{async::IoRuntimeOptions{2, 1}};
    std::unique_ptr<RunningProgram> app_;
};

TEST_F(OverlayPageTest, GreetsWithTheLanguageThenConfigAndOwnsAfterAVisiblePing) {
    auto page = connect();
    ASSERT_TRUE(page.ok()) << page.error().full_text();
    auto greeting = next(*page);
    ASSERT_TRUE(greeting.ok());
    EXPECT_EQ((*greeting)["type"], "ui.language");
    EXPECT_EQ((*greeting)["payload"]["language"], "vi");
    // No ping has been accepted yet, so the page does not own the output.
    auto config = next(*page);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ((*config)["type"], "config");
    EXPECT_EQ((*config)["owner"], false);
    EXPECT_EQ((*config)["calibrating"], false);

    send(*page, Json{{"type", "ping"}, {"canvasWidth", 1920.0}, {"canvasHeight", 1080}});  // 1920.0 is no width
    // Whole numbers this time. This is the ping that makes the page the owner, and the new config
    // tells it so.
    send(*page, Json{{"type", "ping"}, {"canvasWidth", 1920}, {"canvasHeight", 1080}});
    auto owned = next_of_type(*page, "config");
    ASSERT_TRUE(owned.ok());
    EXPECT_EQ((*owned)["owner"], true);

    // Geometry without any data must be answered with an error and the current revision, and the
    // page must stay connected: the checks below still count it.
    send(*page, Json{{"type", "geometry"}});
    auto ack = next_of_type(*page, "geometryAck");
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ((*ack)["error"], "Chưa lưu được vùng avatar. Mở lại Căn vùng avatar rồi thử lại.");
    EXPECT_TRUE((*ack)["calibrationRevision"].is_number());

    auto [code, status] = call(*app_, "GET", "/api/throwing-sticker");
    EXPECT_EQ(status["outputs"], 1);
    // The canvas size is the one from the accepted ping.
    EXPECT_EQ(status["obsCanvas"], Json::array({1920, 1080}));
    EXPECT_EQ(call(*app_, "GET", "/api/state").second["alertRuntime"]["throwingTrace"]["output"]["obs"]["clients"], 1);

    // The dashboard language reaches the page as its realtime envelope.
    EXPECT_EQ(call(*app_, "PUT", "/api/settings/language", R"({"language":"en"})").first, 200);
    auto language = next_of_type(*page, "ui.language");
    ASSERT_TRUE(language.ok());
    EXPECT_EQ((*language)["payload"]["language"], "en");
    EXPECT_TRUE((*language).contains("sentAt"));
}

TEST_F(OverlayPageTest, APageWithoutAValidPingIsDroppedAfterTenSeconds) {
    auto page = connect();
    ASSERT_TRUE(page.ok());
    const auto opened = std::chrono::steady_clock::now();
    // A width of 63 makes the ping invalid, so the page is treated as if it had said nothing.
    send(*page, Json{{"type", "ping"}, {"canvasWidth", 63}, {"canvasHeight", 1080}});
    // Starts out as a success so that the loop is entered. It then reads past the greeting and
    // config until the connection ends.
    Result<Json> message = Json();
    while (message.ok()) message = next(*page, 15s);  // pings are answered by the client itself
    const auto lasted = std::chrono::steady_clock::now() - opened;
    // The bounds leave room around ten seconds. The read timeout of 15 seconds lies above the
    // upper one, so a page that is never dropped fails the test too.
    EXPECT_GE(lasted, 9s);
    EXPECT_LT(lasted, 14s);
}

TEST_F(OverlayPageTest, ANinthPageIsClosedWithoutAMessage) {
    std::vector<Page> pages;
    for (int i = 0; i < 8; ++i) {
        auto page = connect();
        ASSERT_TRUE(page.ok());
        // Waiting for the config makes sure the program has taken this page in before the next one
        // connects, so the ninth really is the ninth.
        ASSERT_TRUE(next_of_type(*page, "config").ok());
        pages.push_back(std::move(*page));
    }
    auto ninth = connect();
    ASSERT_TRUE(ninth.ok());  // the upgrade itself is accepted
    auto message = next(*ninth, 3s);
    ASSERT_FALSE(message.ok());
    // A read timeout would only mean silence. Any other error shows that the program closed the
    // connection.
    EXPECT_NE(message.error().code(), "websocket_read_timeout");

    pages.pop_back();  // one page leaves; its place frees once the program sees it
    EXPECT_TRUE(eventually([&] {
        // The page of a failed try is released when the lambda returns, so the retries do not fill
        // the place they are waiting for.
        auto again = connect();
        if (!again.ok()) return false;
        auto greeting = next(*again, 2s);
        return greeting.ok() && (*greeting)["type"] == "ui.language";
    }, 10s, 200ms));
}

TEST_F(OverlayPageTest, TheUpgradeNeedsTheDashboardOrigin) {
    // Here the connection itself must fail, unlike the ninth page, which is accepted and then
    // closed.
    auto page = connect(/*with_origin=*/false);
    ASSERT_FALSE(page.ok());
}

// The road of a test throw from the dashboard to a scripted page that
// answers "ready" and "done", and the media routes on the way.
TEST_F(OverlayPageTest, TestThrowReachesThePageFliesAndEnds) {
    // The feature is off on a fresh root, so the answer must name that and not the missing page.
    auto [off_code, off] = call(*app_, "POST", "/api/throwing-sticker/sample");
    EXPECT_EQ(off_code, 409);
    EXPECT_EQ(off["error"], "throw_not_ready");
    EXPECT_EQ(off["message"], "Bật Throwing Sticker trước khi thử.");
    EXPECT_EQ(off["reason"], "throwing_disabled");

    auto [status_code, status] = call(*app_, "GET", "/api/throwing-sticker");
    ASSERT_EQ(status_code, 200);
    const std::string body = save_body(status, [](Json& s) {
        s["enabled"] = true;
        s["software"] = "vsee_face";
        s["vmcEnabled"] = false;
    });
    ASSERT_EQ(call(*app_, "PUT", "/api/throwing-sticker", body).first, 200);
    std::pair<long, Json> waiting;
    // The save has been answered, but the feature may need a moment to come up. The text is
    // compared because both refusals are a 409; the wait ends when the reason is no longer that
    // the feature is off.
    EXPECT_TRUE(eventually([&] {
        waiting = call(*app_, "POST", "/api/throwing-sticker/sample");
        return waiting.first == 409 && waiting.second["message"] != "Bật Throwing Sticker trước khi thử.";
    }));
    EXPECT_EQ(waiting.second["message"],
              "Chưa sẵn sàng. Hãy kết nối phần mềm hoặc Browser Source OBS, rồi kết thúc căn điểm.");
    EXPECT_EQ(waiting.second["reason"], "throwing_not_ready");

    auto page = connect();
    ASSERT_TRUE(page.ok()) << page.error().full_text();
    send(*page, Json{{"type", "ping"}, {"visible", true}, {"canvasWidth", 1920}, {"canvasHeight", 1080}});
    std::pair<long, Json> queued;
    // A refused try queues nothing and the first 200 ends the loop, so exactly one throw is under
    // way. The thrown counter at the end relies on that. The extra key in the body is let through
    // on this route.
    EXPECT_TRUE(eventually([&] {
        queued = call(*app_, "POST", "/api/throwing-sticker/sample", std::string("{\"ignored\":1}"));
        return queued.first == 200;
    }));
    EXPECT_EQ(queued.second, (Json{{"queued", true}}));

    auto thrown = next_of_type(*page, "throw", 10s);
    ASSERT_TRUE(thrown.ok()) << thrown.error().full_text();
    EXPECT_EQ((*thrown)["physics"], true);
    // Ties the later messages together: the page answers with this id, and motion and hit must
    // name it.
    const std::string id = (*thrown)["id"];
    const std::string image_url = (*thrown)["imageUrl"];
    // Sent without an Origin header: the picture has to load from its address alone. The request
    // is passed by copy, so it can be sent again after the throw.
    net::HttpRequest image;
    image.url = app_->base_url() + image_url;
    auto picture = net::HttpClient().perform(image);
    ASSERT_TRUE(picture.ok());
    EXPECT_EQ(picture->status, 200);
    EXPECT_EQ(picture->header("Content-Type").value_or(""), "image/png");
    // A PNG file starts with one non-text byte followed by these three letters.
    EXPECT_EQ(picture->body.substr(1, 3), "PNG");

    // Motion is awaited only after this answer, as the page first has to say that it has the
    // picture loaded.
    send(*page, Json{{"type", "ready"}, {"id", id}});
    auto motion = next_of_type(*page, "motion", 5s);
    ASSERT_TRUE(motion.ok()) << motion.error().full_text();
    EXPECT_EQ((*motion)["items"][0]["id"], id);
    // Every throw aims inside the portrait outline, so it hits on the way.
    auto hit = next_of_type(*page, "hitSound", 10s);
    ASSERT_TRUE(hit.ok()) << hit.error().full_text();
    EXPECT_EQ((*hit)["id"], id);
    EXPECT_EQ((*hit)["preset"], "pop");
    send(*page, Json{{"type", "done"}, {"id", id}, {"ok", true}});
    // The picture is served only for the length of its throw. Once the page reports the end, the
    // same address must give 404.
    EXPECT_TRUE(eventually([&] {
        auto gone = net::HttpClient().perform(image);
        return gone.ok() && gone->status == 404;
    }));
    // Polled, because the page's "done" travels over the socket and may be handled after the next
    // request.
    EXPECT_TRUE(eventually([&] { return call(*app_, "GET", "/api/throwing-sticker").second["thrown"] == 1; }));

    net::HttpRequest audio;
    audio.url = app_->base_url() + "/api/throwing-sticker/explosion-audio";
    auto sound = net::HttpClient().perform(audio);
    ASSERT_TRUE(sound.ok());
    EXPECT_EQ(sound->status, 200);
    EXPECT_EQ(sound->body.size(), 81'644u);
    EXPECT_EQ(sound->header("Content-Type").value_or(""), "audio/wav");
}

}  // namespace
}  // namespace korvanel::testing
