// The alert settings, the starter files and the media library through the
// running program: a fresh root with files dropped into media/stickers,
// media/sounds and assets/alert-sounds before the start, read from the
// routes, /ws and the database.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>

#include "core/json.h"
#include "harness/db_probe.h"
#include "harness/eventually.h"
#include "harness/running_program.h"
#include "media_fixtures.h"

namespace korvanel::testing {
namespace {

namespace fs = std::filesystem;
namespace fx = media;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Each test starts the program as a process of its own on a temporary root, writes files there
// before or during the run, and compares what comes back over HTTP, the websocket and the
// database. Files that must be found by the first scan are written before the start, while
// settings are put straight into the database of the running program. This helper supplies the
// expected bytes from the source tree, and a file that cannot be opened gives an empty string. The
// fixture covers a root with its own sound folder, and one separate test covers a root without it.
std::string read_source(const fs::path& relative) {
    std::ifstream in(fs::path(KORVANEL_TEST_SOURCE_DIR) / relative, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AlertsFromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        root_.write("media/stickers/photo.JPEG", fx::jpeg());
        // A JPEG under a .png name: the content does not match the extension, so the scan is
        // expected to skip it.
        root_.write("media/stickers/x.png", fx::jpeg());
        // 20 * 1024 * 1024 = 20971520 bytes, plus one, so the image is just over 20 MiB. The sound
        // below is likewise one millisecond over ten seconds.
        root_.write("media/stickers/big.png", fx::png(20'971'521));
        root_.write("media/sounds/long.wav", fx::wav(10001));
        // The file begins with a tag and has ten audio frames after it, so a length worked out
        // from the file size would be wrong.
        root_.write("media/sounds/tagged.mp3", fx::mp3_with_id3(990, 10));
        // A known starter name with unusable content. The file in the root takes precedence over
        // the program's own copy, so this sound is answered as invalid and not silently replaced.
        root_.write("assets/alert-sounds/hyena-laughing.wav", "this is no sound");
        root_.write("assets/alert-sounds/tamberlowe-bell-172780.wav", fx::wav(1192));
        app_ = RunningProgram::start({.args = {"--console"}, .root = root_.path()});
        ASSERT_TRUE(app_->wait_for_health(std::chrono::seconds(30))) << app_->stderr_text();
    }

    net::HttpResponse get(const std::string& path) {
        auto r = http_get(app_->base_url() + path);
        // A fatal assertion cannot be used in a function that returns a value, so a failed request
        // is recorded and an empty response with no success status is returned.
        EXPECT_TRUE(r.ok()) << path;
        return r.ok() ? *r : net::HttpResponse{};
    }
    static std::string header(const net::HttpResponse& r, std::string_view name) {
        return r.header(name).value_or("");
    }
    Json media_library() { return Json::parse(get("/api/alerts/media").body); }
    static std::string id_named(const Json& library, std::string_view name) {
        for (const auto& a : library["assets"]) {
            if (a["name"] == name) return a["id"];
        }
        // An empty string means that no asset has this name. The tests use it both to show that a
        // file was skipped and to wait for one to appear.
        return "";
    }

    // The streamer's stored document, written as an earlier version left it.
    void store_settings(const std::string& document) {
        const fs::path db_path = database_of(root_.path());
        std::string session;
        {
            // The settings key contains the id of the active session, so that is read first. The
            // inner scope closes the probe before the database is opened for writing.
            DbProbe probe(db_path);
            session = probe.one("SELECT id FROM korvanel_sessions WHERE active = 1");
        }
        ASSERT_FALSE(session.empty());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
        // The running program has the same database open, so a write can meet its lock. SQLite
        // then retries for up to five seconds before it gives up.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        // Replacing on the same key lets a test store a document over one that is already there,
        // without deleting it first.
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO settings(key, value, updated_at) "
                               "VALUES (?, ?, '2026-01-01T00:00:00.000Z')",
                           -1, &stmt, nullptr);
        const std::string key = "donation_alert_settings.v1:" + session;
        sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, document.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }

    TempRoot root_{"korvanel-alerts-outside"};
    // Declared after root_ and so destroyed first: the program is let go before its folder is
    // removed.
    std::unique_ptr<RunningProgram> app_;
};

TEST_F(AlertsFromOutside, SettingsAreTheDefaultsUntilStoredThenCleanedOnEveryLoad) {
    const auto first = get("/api/settings/alerts");
    ASSERT_EQ(first.status, 200) << first.body;
    // The ordered type keeps the keys as they came in the body, so their positions can be checked.
    // The settings page gets schemaVersion first and youtube fourth.
    const OrderedJson doc = OrderedJson::parse(first.body);
    EXPECT_EQ(doc.begin().key(), "schemaVersion");
    EXPECT_EQ(std::next(doc.begin(), 3).key(), "youtube");
    EXPECT_EQ(doc["enabled"], false);
    EXPECT_EQ(doc["queueMode"], "sequential");
    EXPECT_EQ(doc["youtube"]["variants"].begin().key(), "gift_membership");

    const fs::path db_path = database_of(root_.path());
    {
        DbProbe probe(db_path);
        // Reading the defaults does not store them. The count stays 0 until a document is written.
        EXPECT_EQ(probe.one("SELECT count(*) FROM settings WHERE key LIKE 'donation_alert_settings.v1:%'"), "0");
    }
    // The streamer's document from an earlier version: an unknown starter
    // image and a retired one.
    store_settings(
        R"({"enabled": true, "gank": {"variants": {"donation": {"mediaAssetId": "starter:unknown", "chimeAssetId": "starter:hyena-laughing"}}},)"
        R"( "wescan": {"variants": {"donation": {"mediaAssetId": "starter:check-done"}}}})");

    // The program is not restarted, so the stored document is cleaned as it is loaded. An unknown
    // starter image becomes null and a retired one becomes its successor, while the chime stays:
    // its id is known, even though the file in this root is unusable.
    const Json loaded = Json::parse(get("/api/settings/alerts").body);
    EXPECT_EQ(loaded["enabled"], true);
    EXPECT_TRUE(loaded["gank"]["variants"]["donation"]["mediaAssetId"].is_null());
    EXPECT_EQ(loaded["gank"]["variants"]["donation"]["chimeAssetId"], "starter:hyena-laughing");
    EXPECT_EQ(loaded["wescan"]["variants"]["donation"]["mediaAssetId"], "starter:fluent-beating-heart");
    // The stored document says nothing about youtube, so its variants are filled in from the
    // defaults.
    EXPECT_TRUE(loaded["youtube"]["variants"].contains("membership_milestone"));

    const Json state = Json::parse(get("/api/state").body);
    // The state document and the overlay read the same cleaned settings as the settings route, not
    // the raw text in the database.
    EXPECT_EQ(state["alerts"]["wescan"]["variants"]["donation"]["mediaAssetId"], "starter:fluent-beating-heart");
    EXPECT_EQ(state["alertMedia"]["imageDirectory"], (root_.path() / "media/stickers").string());
    const Json overlay = Json::parse(get("/api/overlay-state?view=/overlay/alerts/gank").body);
    EXPECT_EQ(overlay["alerts"]["enabled"], true);
    EXPECT_TRUE(overlay["alertMedia"]["assets"].is_array());
}

TEST_F(AlertsFromOutside, StarterImagesAndSounds) {
    const auto music = get("/alert-starters/music.gif");
    EXPECT_EQ(music.status, 200);
    // The old .gif address still works but delivers a WebP image, so the type follows the content
    // and not the extension in the path.
    EXPECT_EQ(header(music, "content-type"), "image/webp");
    EXPECT_EQ(header(music, "cache-control"), "no-cache");
    EXPECT_EQ(music.body, read_source("apps/web/public/starter-art/fluent-music.webp"));

    struct Case {
        const char* path;
        long status;
        const char* message;  // "" when the body is not an error
        const char* type;
    };
    // Names must match exactly, including letter case and extension. The message separates a name
    // that finds nothing from a file that is there but is no sound, though both answer 404. An
    // encoded slash does not lead out of the route, and an encoded zero byte is refused with 400
    // before a name is looked up.
    const Case cases[] = {
        {"/alert-starters/Fluent-Penguin.webp", 404, "Không tìm thấy media.", ""},
        {"/alert-starters/fluent-penguin-poster.png", 404, "Không tìm thấy media.", ""},
        {"/alert-starters/fluent-penguin.webp", 200, "", "image/webp"},
        {"/alert-sounds/hyena-laughing.wav", 404, "Media không hợp lệ.", ""},
        {"/alert-sounds/tamberlowe-bell-172780.wav", 200, "", "audio/wav"},
        {"/alert-sounds/tamberlowe-bell-172780.mp3", 404, "Không tìm thấy media.", ""},
        {"/alert-sounds/unknown.wav", 404, "Không tìm thấy media.", ""},
        {"/alert-sounds/..%2Fhyena-laughing.wav", 404, "Không tìm thấy media.", ""},
        {"/alert-sounds/tamberlowe-bell-172780.wav%00.txt", 400, "", ""},
        {"/alert-starters/fluent-penguin.webp%00", 400, "", ""},
    };
    for (const auto& c : cases) {
        const auto r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
        if (*c.message) {
            const Json error = Json::parse(r.body, nullptr, false);
            EXPECT_EQ(error.value("error", ""), "not_found") << c.path;
            EXPECT_EQ(error.value("message", ""), c.message) << c.path;
        }
        if (*c.type) {
            EXPECT_EQ(header(r, "content-type"), c.type) << c.path;
        }
    }
}

// A root without assets/alert-sounds still plays every starter chime at its
// length: the program answers with its own copy of the shipped files, while
// a name outside the table still finds nothing.
TEST(StarterSoundsWithoutTheirFolder, AreAnsweredFromTheProgramsOwnCopy) {
    TempRoot root("korvanel-alerts-bare-root");
    auto app = RunningProgram::start({.args = {"--console"}, .root = root.path()});
    ASSERT_TRUE(app->wait_for_health(std::chrono::seconds(30))) << app->stderr_text();
    // Checked after the start, which shows that the program did not create the folder and that the
    // sounds below cannot come from it.
    ASSERT_FALSE(fs::exists(root.path() / "assets" / "alert-sounds"));
    for (const char* file : {"tamberlowe-bell-172780.wav", "hyena-laughing.wav", "quillex-retro-coin-4-236671.wav"}) {
        const auto r = http_get(app->base_url() + "/alert-sounds/" + file);
        ASSERT_TRUE(r.ok()) << file;
        EXPECT_EQ(r->status, 200) << file << " " << r->body;
        EXPECT_EQ(r->header("content-type").value_or(""), "audio/wav") << file;
        // The whole body is compared, so a shortened or substitute sound would fail even with the
        // right status and type.
        EXPECT_EQ(r->body, read_source(fs::path("assets/alert-sounds") / file)) << file;
    }
    for (const char* missing : {"tamberlowe-bell-172780.mp3", "unknown.wav"}) {
        const auto r = http_get(app->base_url() + "/alert-sounds/" + missing);
        ASSERT_TRUE(r.ok()) << missing;
        EXPECT_EQ(r->status, 404) << missing;
    }
}

TEST_F(AlertsFromOutside, FolderMediaIsTypedTimedAndFollowedWhileRunning) {
    const Json library = media_library();
    const std::string photo = id_named(library, "photo.JPEG");
    EXPECT_EQ(photo.rfind("folder:image:", 0), 0u) << library.dump();
    // The reasons differ: content that does not fit the name, more than 20 MiB, and more than ten
    // seconds. Skipped files do not stop the others from being listed.
    for (const char* skipped : {"x.png", "big.png", "long.wav"}) EXPECT_EQ(id_named(library, skipped), "") << skipped;
    const auto tagged = std::find_if(library["assets"].begin(), library["assets"].end(),
                                     [](const Json& a) { return a["name"] == "tagged.mp3"; });
    ASSERT_NE(tagged, library["assets"].end()) << library.dump();
    // Ten frames of 1152 samples at 44100 Hz: 11520000 / 44100 is 261 ms in whole numbers. The tag
    // before the frames adds nothing.
    EXPECT_EQ((*tagged)["durationMs"], 10 * 1152 * 1000 / 44100);

    // A variant showing the photo loses it once the photo is gone under that id.
    store_settings(R"({"enabled": true, "gank": {"variants": {"donation": {"mediaAssetId": ")" + photo + R"("}}}})");
    // The photo is still in the folder, so loading keeps the reference. This rules out that it was
    // already lost before the rename.
    ASSERT_EQ(Json::parse(get("/api/settings/alerts").body)["gank"]["variants"]["donation"]["mediaAssetId"], photo);

    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), app_->port()));
    timeval tv{2, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string origin = app_->base_url();
    // The handshake carries the program's own address as its origin, as a page served by it would.
    ws.set_option(beast::websocket::stream_base::decorator(
        [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    // The connection is open before the file is renamed, so the messages about the change cannot
    // be missed.
    ws.handshake("127.0.0.1:" + std::to_string(app_->port()), "/ws?view=/overlay/alerts/gank");

    fs::rename(root_.path() / "media/stickers/photo.JPEG", root_.path() / "media/stickers/renamed.jpg");
    std::string renamed;
    // Two watch periods of two seconds, with room for a slow machine.
    EXPECT_TRUE(eventually([&] {
        renamed = id_named(media_library(), "renamed.jpg");
        return !renamed.empty();
    }, std::chrono::seconds(8), std::chrono::milliseconds(200)));
    // The id depends on the file's name, so a rename looks like one file gone and another added.
    EXPECT_NE(renamed, photo);
    EXPECT_EQ(id_named(media_library(), "photo.JPEG"), "");

    bool updated = false;
    bool settings_cleared = false;
    // Reading stops at the media message that contains the new id, or after 20 messages. The
    // cleared settings must therefore arrive before it, which means a page does not get the new
    // library while its settings still point at the lost photo.
    for (int i = 0; i < 20 && !updated; ++i) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws.read(buffer, ec);
        if (ec) break;
        const Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        if (message.value("type", "") == "alerts.media_updated") {
            updated = id_named(message["payload"], "renamed.jpg") == renamed;
        }
        if (message.value("type", "") == "alerts.settings_updated") {
            settings_cleared = message["payload"]["gank"]["variants"]["donation"]["mediaAssetId"].is_null();
        }
    }
    EXPECT_TRUE(updated);
    EXPECT_TRUE(settings_cleared);
    EXPECT_TRUE(Json::parse(get("/api/settings/alerts").body)["gank"]["variants"]["donation"]["mediaAssetId"].is_null());
    {
        DbProbe probe(database_of(root_.path()));
        // The stored document itself was changed, not just the answer. The text null means that
        // the key is there with a JSON null; a missing key would give no type at all.
        EXPECT_EQ(probe.one("SELECT json_type(value, '$.gank.variants.donation.mediaAssetId') FROM settings "
                            "WHERE key LIKE 'donation_alert_settings.v1:%'"),
                  "null");
    }

    // New content of 4096 bytes under the same name: the size must change while the id stays, so
    // settings that refer to the file keep working when it is replaced.
    root_.write("media/stickers/renamed.jpg", fx::jpeg(4096));
    EXPECT_TRUE(eventually([&] {
        const Json now = media_library();
        for (const auto& a : now["assets"]) {
            if (a["name"] == "renamed.jpg" && a["sizeBytes"] == 4096) return a["id"] == renamed;
        }
        return false;
    }, std::chrono::seconds(8), std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace korvanel::testing
