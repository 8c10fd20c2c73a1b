// Donation music's playback through the real program: scripted music pages
// on /ws/music with the dashboard's Origin, the settings routes, the preview
// of a request and the skip, and one request played from end to end with a
// stand-in downloader in the engine folder, the media server and the watch
// page under their real host names (through the test seam), and the
// program's own clip decode worker and local scan. The music preparation's
// clock is moved on through the test seam to age a resolution or outlast
// the engine-install wait; the job journal is read in the support report.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "core/async/io_runtime.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "core/net/websocket_client.h"
#include "harness/db_probe.h"
#include "harness/eventually.h"
#include "harness/https_stand_in.h"
#include "harness/program_start_up.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"
#include "music_audio_fixture.h"
#include "watch_page_fixture.h"

namespace korvanel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kVideo = "dQw4w9WgXcQ";
// Its watch page credits a song; its audio is the same recording as kVideo's.
constexpr const char* kCredited = "CrEd1tSong0";
// Credited too, and its audio is one steady tone: nothing to fingerprint.
constexpr const char* kPlainCredited = "PlainTone00";
constexpr const char* kRevision = "ytdlp-2026.08.19-deno-2.9.6";
constexpr const char* kReopen = "Hãy mở lại preview Audio request rồi thử lại.";

// The downloader prints what the test laid down for the video.
constexpr const char* kDownloader = R"sh(#!/bin/sh
here=$(/usr/bin/dirname "$0")
for last; do :; done
id=${last##*v=}
echo "$id" >> "$here/runs.log"
if [ -f "$here/$id.json" ]; then /bin/cat "$here/$id.json"; exit 0; fi
echo "ERROR: [youtube] $id: Video unavailable" >&2
exit 1
)sh";

std::string header_of(const StandInRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return {};
}

StandInResponse ranged(const StandInRequest& r, const std::string& file) {
    const std::string range = header_of(r, "range");
    if (range.size() < 7) return {200, {{"content-type", "audio/mp4"}}, file};
    const auto dash = range.find('-');
    const std::uint64_t a = std::stoull(range.substr(6, dash - 6));
    const std::string last = range.substr(dash + 1);
    const std::uint64_t b =
        std::min<std::uint64_t>(last.empty() ? file.size() - 1 : std::stoull(last), file.size() - 1);
    return {206,
            {{"content-type", "audio/mp4"},
             {"content-range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(file.size())}},
            file.substr(a, b - a + 1)};
}

class MusicPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto bytes = donation_music::test_audio::fixture_bytes("music_clip_95s_stereo.m4a");
        media_.assign(bytes.begin(), bytes.end());
        tone_ = media_;
        ca_ = std::make_unique<TestCa>(root_.path());
        media_server_ = std::make_unique<HttpsStandIn>(ca_->issue({"rr1.googlevideo.com"}), [this](const StandInRequest& r) {
            if (r.target.rfind("/videoplayback?id=2", 0) == 0) return ranged(r, tone_);
            if (r.target.rfind("/videoplayback", 0) == 0) return ranged(r, media_);
            return StandInResponse{404, {}, "missing"};
        });
        // Saving enabled settings asks for the engine install: its release
        // host stays on loopback and has nothing.
        release_host_ = std::make_unique<HttpsStandIn>(ca_->issue({"github.com"}), [this](const StandInRequest&) {
            ++release_requests_;
            StandInResponse missing{404, {}, "missing"};
            missing.delay = std::chrono::milliseconds(release_delay_ms_.load());
            return missing;
        });
        watch_site_ = std::make_unique<HttpsStandIn>(ca_->issue({"www.youtube.com"}), [](const StandInRequest& r) {
            namespace pages = donation_music::testing_pages;
            std::string id = kVideo;
            for (const char* other : {kCredited, kPlainCredited}) {
                if (r.target.find(other) != std::string::npos) id = other;
            }
            Json rows = id != kVideo ? Json::array({pages::song_row()}) : Json::array();
            return StandInResponse{200, {{"content-type", "text/html; charset=utf-8"}},
                                   pages::page(pages::data(id, std::move(rows)), pages::player(id))};
        });
    }

    void TearDown() override {
        if (!app_) return;
        const auto code = stop_program(*app_);
        EXPECT_EQ(code, 0) << app_->stderr_text();
        // A failed wait says nothing of why the program sent nothing: its log does.
        if (code != 0 || HasFailure()) {
            const std::string out = app_->stdout_text();
            std::cerr << out.substr(out.size() > 6000 ? out.size() - 6000 : 0) << "\n";
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(root_.path(), ec)) {
                if (e.path().extension() != ".log" && e.path().string().find("log") == std::string::npos) continue;
                if (!e.is_regular_file()) continue;
                std::ifstream in(e.path());
                std::string text((std::istreambuf_iterator<char>(in)), {});
                std::cerr << e.path() << ":\n" << text.substr(text.size() > 8000 ? text.size() - 8000 : 0) << "\n";
            }
        }
    }

    // An engine in place whose downloader knows the fixture video.
    void lay_down_engine() {
        const fs::path dir = fs::path("data/music-engine") / kRevision;
        root_.write(dir / "installed", kRevision);
        root_.write(dir / "javascript/deno", "");
        const fs::path script = root_.write(dir / "resolver/yt-dlp", kDownloader);
        fs::permissions(script, fs::perms(0755));
        lay_down_video(kVideo);
    }
    // What the downloader prints for `id`: every video plays the fixture.
    void lay_down_video(const std::string& id, int duration_seconds = 95, int media = 1) {
        const std::string url = "https://rr1.googlevideo.com/videoplayback?id=" + std::to_string(media);
        Json printed = {{"id", id},                     {"title", "Bản nhạc thử"},
                        {"duration", duration_seconds}, {"url", url},
                        {"ext", "m4a"},                 {"acodec", "mp4a.40.2"},
                        {"vcodec", "none"},             {"protocol", "https"}};
        root_.write(fs::path("data/music-engine") / kRevision / "resolver" / (id + ".json"), write_sorted(printed));
    }
    std::size_t downloader_runs() const {
        std::ifstream in(root_.path() / "data/music-engine" / kRevision / "resolver/runs.log");
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
    // The music preparation's clock runs this far ahead of the real one.
    void set_clock_ahead(std::chrono::milliseconds ahead) const {
        root_.write("clock-offset", std::to_string(ahead.count()));
    }

    void start() {
        auto env = seam_environment({{"rr1.googlevideo.com", media_server_->port()},
                                     {"www.youtube.com", watch_site_->port()},
                                     {"github.com", release_host_->port()}},
                                    *ca_);
        env["KORVANEL_TEST_STEADY_OFFSET_FILE"] = (root_.path() / "clock-offset").string();
        ASSERT_TRUE(start_until_healthy(app_, {.env = env, .root = root_.path()}));
    }

    std::pair<long, Json> call(const std::string& method, const std::string& path,
                               std::optional<std::string> body = std::nullopt) {
        return dashboard_call(*app_, method, path, std::move(body));
    }

    Result<std::unique_ptr<net::WebSocketClient>> connect(const std::string& path) {
        net::HeaderList headers{{"Origin", app_->base_url()}};
        return io_.block_on(net::WebSocketClient::connect(
            "ws://127.0.0.1:" + std::to_string(app_->port()) + path, headers, 5s));
    }

    // The dashboard's socket once its snapshot has come: the program has
    // subscribed it by then, so nothing published after this is missed.
    Result<std::unique_ptr<net::WebSocketClient>> connect_dashboard() {
        auto socket = connect("/ws");
        if (!socket.ok()) return socket;
        auto snapshot = next(**socket, of_type("state.snapshot"));
        if (!snapshot.ok()) return snapshot.error();
        return socket;
    }

    // The next message that `match` accepts; the others are passed to `seen`.
    Result<Json> next(net::WebSocketClient& socket, const std::function<bool(const Json&)>& match,
                      std::chrono::milliseconds limit = 20s, std::vector<Json>* seen = nullptr) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Error("timeout", "no matching message");
            auto message = io_.block_on(socket.read(left));
            if (!message.ok()) return message.error();
            Json m = Json::parse(message->data, nullptr, false);
            if (match(m)) return m;
            if (seen) seen->push_back(std::move(m));
        }
    }
    static std::function<bool(const Json&)> of_type(const std::string& type) {
        return [type](const Json& m) { return m.is_object() && m.value("type", "") == type; };
    }
    static std::function<bool(const Json&)> status_of(const std::string& code) {
        return [code](const Json& m) {
            return m.is_object() && m.value("type", "") == "music.status" && m["payload"].value("code", "") == code;
        };
    }
    static std::function<bool(const Json&)> stage_of(const std::string& stage) {
        return [stage](const Json& m) {
            return m.is_object() && m.value("type", "") == "music.stage" && m.value("stage", "") == stage;
        };
    }

    // A page past its greeting: its owner id.
    std::string greet(net::WebSocketClient& page) {
        auto welcome = next(page, [](const Json&) { return true; });
        EXPECT_TRUE(welcome.ok()) << welcome.error().message();
        if (!welcome.ok()) return {};
        EXPECT_EQ((*welcome)["type"], "music.welcome");
        auto language = next(page, [](const Json&) { return true; });
        EXPECT_TRUE(language.ok());
        if (language.ok()) {
            EXPECT_EQ(*language, (Json{{"type", "ui.language"}, {"payload", {{"language", "vi"}}}}));
        }
        return (*welcome).value("owner", "");
    }

    void answer(net::WebSocketClient& page, const Json& stage, const std::string& kind,
                std::optional<std::uint64_t> duration = std::nullopt) {
        Json reply = {{"token", stage["token"]}, {"kind", kind}};
        if (duration) reply["durationMs"] = *duration;
        ASSERT_TRUE(io_.block_on(page.write_text(reply.dump())).ok());
    }

    // The music section of a support report with diagnostics, as saved in
    // the local outbox (one report a minute).
    Json music_diagnostics() {
        auto [status, delivery] = call("POST", "/api/system/support/diagnostics", "{}");
        EXPECT_EQ(status, 200) << delivery.dump();
        if (status != 200) return Json();
        std::ifstream in(root_.path() / "data" / "support-reports" /
                         (delivery.value("reportId", "") + ".pending.json"));
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const Json report = Json::parse(text, nullptr, false);
        if (!report.is_object() || !report.contains("diagnostics")) {
            ADD_FAILURE() << text.substr(0, 2000);
            return Json();
        }
        const Json& runtime = report["diagnostics"]["runtime"];
        return runtime.is_object() && runtime.contains("audioRequest") ? runtime["audioRequest"] : Json();
    }

    std::string preview_body(const std::string& owner, const std::string& platform = "youtube",
                             const std::string& amount = "50000", const std::string& video = kVideo) {
        return Json{{"message", std::string("!music https://www.youtube.com/watch?v=") + video},
                    {"amountVnd", amount},
                    {"platform", platform},
                    {"owner", owner}}
            .dump();
    }

    TempRoot root_{"korvanel-music-playback"};
    std::string media_;
    std::string tone_;
    std::unique_ptr<TestCa> ca_;
    std::unique_ptr<HttpsStandIn> media_server_;
    std::unique_ptr<HttpsStandIn> watch_site_;
    std::unique_ptr<HttpsStandIn> release_host_;
    std::unique_ptr<RunningProgram> app_;
    std::atomic<long long> release_delay_ms_{0};
    std::atomic<int> release_requests_{0};
    async::IoRuntime io_{async::IoRuntimeOptions{2, 1}};
};

TEST_F(MusicPlaybackTest, PagesAreGreetedLimitedToSixteenAndEndedByAnOversizedFrame) {
    start();
    auto refused = connect("/ws/music?preview=1");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(net::refused_upgrade_status(refused.error()), std::optional<std::uint16_t>(400));

    std::vector<std::unique_ptr<net::WebSocketClient>> pages;
    std::set<std::string> owners;
    for (int i = 0; i < 16; ++i) {
        auto page = connect(i == 0 ? "/ws/music?preview=true" : "/ws/music");
        ASSERT_TRUE(page.ok()) << page.error().full_text();
        const std::string owner = greet(**page);
        EXPECT_EQ(owner.size(), 36u);
        owners.insert(owner);
        pages.push_back(std::move(*page));
    }
    EXPECT_EQ(owners.size(), 16u);
    auto seventeenth = connect("/ws/music");
    ASSERT_TRUE(seventeenth.ok()) << "the upgrade itself is accepted";
    auto nothing = io_.block_on((*seventeenth)->read(5s));
    EXPECT_FALSE(nothing.ok()) << "a seventeenth page got " << (nothing.ok() ? nothing->data : "");

    // 2,048 bytes are read (and ignored as no answer); 2,049 end the session.
    ASSERT_TRUE(io_.block_on(pages[1]->write_text(std::string(2048, ' '))).ok());
    ASSERT_TRUE(io_.block_on(pages[2]->write_text(std::string(2049, ' '))).ok());
    auto ended = io_.block_on(pages[2]->read(5s));
    EXPECT_FALSE(ended.ok());

    // The ended page's place is free again, and only that one: the page that
    // sent 2,048 bytes still holds its own. The place is given back once the
    // ended session is torn down, a moment after its close reached the page,
    // so a page refused before then tries again.
    std::optional<std::unique_ptr<net::WebSocketClient>> again;
    for (int attempt = 0; attempt < 40 && !again; ++attempt) {
        auto page = connect("/ws/music");
        ASSERT_TRUE(page.ok());
        auto welcome = io_.block_on((*page)->read(5s));
        if (!welcome.ok()) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        const Json greeting = Json::parse(welcome->data, nullptr, false);
        EXPECT_EQ(greeting.value("type", ""), "music.welcome");
        EXPECT_EQ(greeting.value("owner", "").size(), 36u);
        again = std::move(*page);
    }
    ASSERT_TRUE(again) << "the ended page's place was never given back";
    auto over = connect("/ws/music");
    ASSERT_TRUE(over.ok());
    EXPECT_FALSE(io_.block_on((*over)->read(3s)).ok());
}

TEST_F(MusicPlaybackTest, SettingsKeepHotkeyAndReviewedClipsAndAnnounceOnlyWhatWasSaved) {
    start();
    auto [empty_status, defaults] = call("GET", "/api/music/settings");
    ASSERT_EQ(empty_status, 200);
    EXPECT_EQ(defaults["enabled"], false);
    EXPECT_EQ(defaults["design"], "studio");

    const std::string clip = std::string(R"({"videoId":")") + kVideo +
                             R"(","startSeconds":1,"endSeconds":2,"referenceUrl":"https://a.example/","decision":"allow","validUntil":"2030-01-01T00:00:00Z"})";
    const std::string full =
        R"({"enabled":false,"tiers":[{"id":"a","thresholdVnd":"10000","clipSeconds":5},{"id":"b","thresholdVnd":"50000","clipSeconds":10},)"
        R"({"id":"c","thresholdVnd":"90000","clipSeconds":15}],"design":"neon","volume":40,"skipHotkey":{"enabled":true,"binding":"Ctrl+Shift+F5"},)"
        R"("reviewedClips":[)" + clip + "," + clip + "]}";
    auto [full_status, stored] = call("PUT", "/api/music/settings", full);
    ASSERT_EQ(full_status, 200) << stored.dump();
    ASSERT_EQ(stored["tiers"].size(), 3u);

    auto dashboard = connect_dashboard();
    ASSERT_TRUE(dashboard.ok());
    auto [on_status, on] = call("PUT", "/api/music/settings", R"({"enabled":true})");
    ASSERT_EQ(on_status, 200) << on.dump();
    EXPECT_EQ(on["enabled"], true);
    ASSERT_EQ(on["tiers"].size(), 1u) << "a key the body leaves out takes its default";
    EXPECT_EQ(on["tiers"][0]["id"], "base");
    EXPECT_EQ(on["design"], "studio");
    EXPECT_EQ(on["volume"], 70);
    EXPECT_EQ(on["skipHotkey"], stored["skipHotkey"]);
    EXPECT_EQ(on["reviewedClips"], stored["reviewedClips"]);

    auto [bad_status, bad] = call("PUT", "/api/music/settings", R"({"enabled":true,"design":"Studio"})");
    EXPECT_EQ(bad_status, 400);
    EXPECT_EQ(bad["error"], "invalid_request");
    EXPECT_EQ(bad["message"], "music_player_settings_invalid");
    auto [shape_status, shape] = call("PUT", "/api/music/settings", R"({"enabled":"yes"})");
    EXPECT_EQ(shape_status, 400) << shape.dump();
    auto [twice_status, twice] = call("PUT", "/api/music/settings", R"({"enabled":true,"volume":10,"enabled":false})");
    EXPECT_EQ(twice_status, 400) << twice.dump();
    EXPECT_EQ(twice["error"], "invalid_request");
    EXPECT_EQ(call("GET", "/api/music/settings").second, on) << "a refused body stores nothing";

    auto [cleared_status, cleared] = call("PUT", "/api/music/settings", R"({"enabled":true,"reviewedClips":[]})");
    ASSERT_EQ(cleared_status, 200);
    EXPECT_EQ(cleared["reviewedClips"], Json::array());

    // The dashboard's listener: one event per save, none for the refusals,
    // each carrying what was saved.
    std::vector<Json> updates;
    for (;;) {
        auto event = next(**dashboard, of_type("music.settings_updated"), 3s);
        if (!event.ok()) break;
        updates.push_back((*event)["payload"]);
    }
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0], on);
    EXPECT_EQ(updates[1], cleared);
    auto [after_status, after] = call("GET", "/api/music/settings");
    EXPECT_EQ(after, cleared);

    auto [untyped_status, untyped] = call("PUT", "/api/music/settings", std::nullopt);
    EXPECT_EQ(untyped_status, 415);

    // A stored document that no longer validates (here a design written by
    // hand) fails the reading, and a save of the whole document repairs it.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database_of(root_.path()).c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        const char* sql = "UPDATE settings SET value = json_set(value, '$.design', 'Studio') WHERE key LIKE 'donation_music:%'";
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        EXPECT_EQ(sqlite3_changes(db), 1);
        sqlite3_close(db);
    }
    auto [broken_status, broken] = call("GET", "/api/music/settings");
    EXPECT_EQ(broken_status, 500);
    EXPECT_EQ(broken["error"], "internal_error");
    auto [repair_status, repaired] = call("PUT", "/api/music/settings", after.dump());
    ASSERT_EQ(repair_status, 200) << repaired.dump();
    EXPECT_EQ(repaired, after);
    auto [fixed_status, fixed] = call("GET", "/api/music/settings");
    EXPECT_EQ(fixed_status, 200);
    EXPECT_EQ(fixed, after);
}

TEST_F(MusicPlaybackTest, PreviewNeedsItsPlayerAndAFailedResolutionIsStillAnnounced) {
    start();
    auto [skip_status, skip] = call("POST", "/api/music/skip");
    ASSERT_EQ(skip_status, 200);
    EXPECT_EQ(skip, (Json{{"ok", true}, {"skipped", false}}));

    auto live = connect("/ws/music");
    ASSERT_TRUE(live.ok());
    const std::string live_owner = greet(**live);
    auto player = connect("/ws/music?preview=true");
    ASSERT_TRUE(player.ok());
    const std::string owner = greet(**player);

    auto [upper_status, upper] = call("POST", "/api/music/preview", preview_body(owner, "YouTube"));
    EXPECT_EQ(upper_status, 400);
    EXPECT_EQ(upper["error"], "invalid_request");
    EXPECT_EQ(upper["message"], kReopen);
    auto [live_status, on_live] = call("POST", "/api/music/preview", preview_body(live_owner));
    EXPECT_EQ(live_status, 400);
    EXPECT_EQ(on_live["message"], kReopen);
    auto [low_status, low] = call("POST", "/api/music/preview", preview_body(owner, "youtube", "100"));
    EXPECT_EQ(low_status, 400);
    EXPECT_EQ(low["message"], "Kiểm tra cú pháp !music và mức tiền tối thiểu trong rule đã lưu.");
    auto [shape_status, shape] = call("POST", "/api/music/preview", R"({"message":"x","platform":"youtube"})");
    EXPECT_EQ(shape_status, 422);

    auto dashboard = connect_dashboard();
    ASSERT_TRUE(dashboard.ok());
    // No engine is installed: the resolution fails, and the thank-you still
    // comes, on the preview player only.
    auto [queued_status, queued] = call("POST", "/api/music/preview", preview_body(owner));
    ASSERT_EQ(queued_status, 200) << queued.dump();
    EXPECT_EQ(queued, (Json{{"queued", true}}));
    std::vector<Json> before;
    auto notification = next(**player, stage_of("notification"), 30s, &before);
    ASSERT_TRUE(notification.ok()) << notification.error().message();
    for (const auto& m : before) EXPECT_NE(m.value("type", ""), "music.stage") << m.dump();
    EXPECT_EQ((*notification)["payload"]["event"]["donorName"], "Donor mẫu") << (*notification).dump();
    EXPECT_TRUE((*notification)["payload"]["profile"].is_object());
    EXPECT_TRUE((*notification)["payload"]["media"].is_object());
    answer(**player, *notification, "done");
    auto stop = next(**player, of_type("music.stop"));
    ASSERT_TRUE(stop.ok());
    EXPECT_EQ((*stop)["jobId"], (*notification)["jobId"]);
    auto status = next(**dashboard, [](const Json& m) { return m.value("type", "") == "music.status"; });
    ASSERT_TRUE(status.ok());
    EXPECT_EQ((*status)["payload"]["jobId"], (*notification)["jobId"]);
    EXPECT_TRUE((*status)["payload"]["code"].get<std::string>().starts_with("music_")) << (*status).dump();
}

TEST_F(MusicPlaybackTest, ARequestIsScannedPreparedAnnouncedAndPlayedThenSkippedOrStopped) {
    lay_down_engine();
    start();
    auto player = connect("/ws/music?preview=true");
    ASSERT_TRUE(player.ok());
    const std::string owner = greet(**player);
    auto dashboard = connect_dashboard();
    ASSERT_TRUE(dashboard.ok());

    // Play until the page holds the "play" stage; the audio is fetched as the
    // page would.
    auto play_until_clip = [&]() -> std::optional<Json> {
        auto [status, queued] = call("POST", "/api/music/preview", preview_body(owner));
        EXPECT_EQ(status, 200) << queued.dump();
        std::vector<Json> seen_page;
        auto prepare = next(**player, stage_of("prepare"), 60s, &seen_page);
        if (!prepare.ok()) {
            std::vector<Json> seen;
            (void)next(**dashboard, [](const Json&) { return false; }, 1s, &seen);
            for (const auto& m : seen) {
                if (m.value("type", "").starts_with("music")) ADD_FAILURE() << m.dump();
            }
            for (const auto& m : seen_page) ADD_FAILURE() << m.dump();
        }
        EXPECT_TRUE(prepare.ok()) << prepare.error().message();
        if (!prepare.ok()) return std::nullopt;
        const Json& payload = (*prepare)["payload"];
        EXPECT_TRUE(payload["audioUrl"].is_string()) << prepare->dump();
        if (!payload["audioUrl"].is_string()) return std::nullopt;
        auto wav = http_get(app_->base_url() + payload["audioUrl"].get<std::string>());
        EXPECT_TRUE(wav.ok());
        if (!wav.ok()) return std::nullopt;
        EXPECT_EQ(wav->status, 200);
        EXPECT_EQ(wav->body.substr(0, 4), "RIFF");
        EXPECT_EQ(wav->body.substr(8, 4), "WAVE");
        EXPECT_EQ(payload["clip"]["durationMs"], 5000) << payload.dump();
        answer(**player, *prepare, "ready", payload["durationMs"].get<std::uint64_t>());
        auto notification = next(**player, stage_of("notification"));
        EXPECT_TRUE(notification.ok());
        if (!notification.ok()) return std::nullopt;
        answer(**player, *notification, "done");
        auto play = next(**player, stage_of("play"));
        EXPECT_TRUE(play.ok());
        if (!play.ok()) return std::nullopt;
        EXPECT_EQ((*play)["timeoutMs"], 7000);
        EXPECT_EQ((*play)["payload"]["rights"], "local_filtered");
        return *play;
    };

    auto play = play_until_clip();
    ASSERT_TRUE(play);
    auto local = next(**dashboard, status_of("music_local_scanning"), 5s);
    EXPECT_TRUE(local.ok());
    auto filtered = next(**dashboard, status_of("music_local_filtered"), 5s);
    EXPECT_TRUE(filtered.ok());

    // Skipped once while it plays, then nothing more to skip.
    auto [first_status, first] = call("POST", "/api/music/skip");
    EXPECT_EQ(first, (Json{{"ok", true}, {"skipped", true}}));
    auto [second_status, second] = call("POST", "/api/music/skip");
    EXPECT_EQ(second, (Json{{"ok", true}, {"skipped", false}}));
    auto skip = next(**player, of_type("music.skip"));
    ASSERT_TRUE(skip.ok());
    EXPECT_EQ((*skip)["token"], (*play)["token"]);
    answer(**player, *play, "done");
    ASSERT_TRUE(next(**player, of_type("music.stop")).ok());

    // A settings save that changes the reviewed clips stops the clip.
    play = play_until_clip();
    ASSERT_TRUE(play);
    const std::string block = std::string(R"({"enabled":true,"reviewedClips":[{"videoId":")") + kVideo +
                              R"(","startSeconds":0,"endSeconds":60,"referenceUrl":"https://a.example/","decision":"block","validUntil":"2099-01-01T00:00:00Z"}]})";
    auto [saved_status, saved] = call("PUT", "/api/music/settings", block);
    ASSERT_EQ(saved_status, 200) << saved.dump();
    ASSERT_TRUE(next(**player, [](const Json& m) { return m.value("type", "") == "music.stop" && !m.contains("jobId"); }).ok());
    auto stopped = next(**dashboard, [&](const Json& m) {
        return m.value("type", "") == "music.status" && m["payload"]["jobId"] == (*play)["jobId"] &&
               (m["payload"]["code"] == "music_output_disconnected" || m["payload"]["code"] == "music_cancelled");
    });
    EXPECT_TRUE(stopped.ok()) << stopped.error().message();

    // With the block in place the request is refused with the restricted
    // reason: no clip is prepared and nothing plays.
    auto [status, queued] = call("POST", "/api/music/preview", preview_body(owner));
    ASSERT_EQ(status, 200);
    auto prepare = next(**player, stage_of("prepare"), 30s);
    ASSERT_TRUE(prepare.ok());
    EXPECT_TRUE((*prepare)["payload"]["audioUrl"].is_null()) << prepare->dump();
    EXPECT_TRUE((*prepare)["payload"]["clip"].is_null());
    answer(**player, *prepare, "ready", (*prepare)["payload"]["durationMs"].get<std::uint64_t>());
    auto notification = next(**player, stage_of("notification"), 30s);
    ASSERT_TRUE(notification.ok());
    auto restricted = next(**dashboard, status_of("music_restricted"), 5s);
    EXPECT_TRUE(restricted.ok());
    answer(**player, *notification, "done");
    std::vector<Json> after;
    auto end = next(**player, of_type("music.stop"), 10s, &after);
    ASSERT_TRUE(end.ok());
    for (const auto& m : after) EXPECT_NE(m.value("stage", ""), "play") << m.dump();
}


// The page holds the prepared clip and its thank-you until the resolution is
// old: the clip is resolved again before it plays, and a video that now
// resolves to another length never plays.
TEST_F(MusicPlaybackTest, AClipWhoseResolutionAgedIsResolvedAgainBeforeItPlays) {
    lay_down_engine();
    start();
    auto player = connect("/ws/music?preview=true");
    ASSERT_TRUE(player.ok());
    const std::string owner = greet(**player);
    auto dashboard = connect_dashboard();
    ASSERT_TRUE(dashboard.ok());

    // Prepared and announced; the resolution turns 30 s old meanwhile.
    auto hold_until_aged = [&](std::chrono::milliseconds ahead,
                               const std::function<void()>& before_aging = {}) -> std::optional<Json> {
        auto [status, queued] = call("POST", "/api/music/preview", preview_body(owner));
        EXPECT_EQ(status, 200) << queued.dump();
        auto prepare = next(**player, stage_of("prepare"), 60s);
        EXPECT_TRUE(prepare.ok()) << prepare.error().message();
        if (!prepare.ok()) return std::nullopt;
        EXPECT_TRUE((*prepare)["payload"]["audioUrl"].is_string()) << prepare->dump();
        // The clip is prepared: a change made now reaches only a resolution
        // made after this point, and nothing is resolved again before the
        // clock has moved.
        if (before_aging) before_aging();
        set_clock_ahead(ahead);
        answer(**player, *prepare, "ready", (*prepare)["payload"]["durationMs"].get<std::uint64_t>());
        auto notification = next(**player, stage_of("notification"));
        EXPECT_TRUE(notification.ok());
        if (!notification.ok()) return std::nullopt;
        return *notification;
    };

    auto notification = hold_until_aged(31s);
    ASSERT_TRUE(notification);
    const std::size_t watch_pages = watch_site_->request_count();
    EXPECT_EQ(downloader_runs(), 1u);
    answer(**player, *notification, "done");
    auto play = next(**player, stage_of("play"), 30s);
    ASSERT_TRUE(play.ok()) << play.error().message();
    EXPECT_EQ(downloader_runs(), 2u) << "the clip played on its first resolution";
    EXPECT_GT(watch_site_->request_count(), watch_pages) << "the credits were not read again";
    EXPECT_EQ((*play)["payload"]["rights"], "local_filtered");
    answer(**player, *play, "done");
    ASSERT_TRUE(next(**player, of_type("music.stop")).ok());

    // The next request reuses that fresh resolution; by its play the video
    // has become one second longer.
    // Laid down before the clock moves, so the refresh, wherever the job
    // starts it, always finds the longer video.
    notification = hold_until_aged(62s, [&] { lay_down_video(kVideo, 96); });
    ASSERT_TRUE(notification);
    EXPECT_EQ(downloader_runs(), 2u) << "a resolution younger than 30 s was not reused";
    answer(**player, *notification, "done");
    const std::string job = (*notification)["jobId"];
    auto refused = next(**dashboard, [&](const Json& m) {
        return m.value("type", "") == "music.status" && m["payload"]["jobId"] == job &&
               m["payload"]["code"] != "music_local_scanning" && m["payload"]["code"] != "music_local_filtered";
    }, 30s);
    ASSERT_TRUE(refused.ok()) << refused.error().message();
    EXPECT_EQ((*refused)["payload"]["code"], "music_credits_unavailable");
    EXPECT_EQ(downloader_runs(), 3u);
    std::vector<Json> after;
    ASSERT_TRUE(next(**player, of_type("music.stop"), 10s, &after).ok());
    for (const auto& m : after) EXPECT_NE(m.value("stage", ""), "play") << m.dump();

    // The job journal shows both refreshes and the reused resolution.
    const Json music = music_diagnostics();
    ASSERT_TRUE(music.is_object()) << music.dump();
    std::vector<Json> refreshed;
    bool reused = false;
    for (const auto& entry : music["trace"]["entries"]) {
        if (entry.value("stage", "") == "metadata_refreshed") refreshed.push_back(entry["detail"]);
        if (entry.value("stage", "") == "resolver_cache" && entry["jobId"] == job) {
            reused = entry["detail"]["hit"] == true;
        }
    }
    ASSERT_EQ(refreshed.size(), 2u) << music["trace"].dump();
    EXPECT_EQ(refreshed[0]["code"], "music_metadata_changed");  // newest first
    EXPECT_TRUE(refreshed[1]["code"].is_null());
    EXPECT_TRUE(refreshed[1]["risk"].is_object());
    EXPECT_TRUE(reused);
}

// A request that arrives while the engine is being installed waits for the
// install to end, then resolves with the engine that is in place by then.
TEST_F(MusicPlaybackTest, ARequestDuringAnEngineInstallWaitsForItAndGoesOn) {
    release_delay_ms_ = 8000;
    start();
    auto [install_status, install] = call("POST", "/api/music/engine");
    ASSERT_EQ(install_status, 200) << install.dump();
    // A usable engine is on disk already (put there by hand), but the
    // install still runs: the status says "installing" until it ends. It is
    // laid once the install is downloading: an install that starts with an
    // engine in place has nothing to do and ends at once.
    ASSERT_TRUE(eventually([&] { return release_requests_.load() > 0; }, 10s));
    lay_down_engine();
    EXPECT_EQ(call("GET", "/api/music/engine").second["state"], "installing");
    auto player = connect("/ws/music?preview=true");
    ASSERT_TRUE(player.ok());
    const std::string owner = greet(**player);
    auto [status, queued] = call("POST", "/api/music/preview", preview_body(owner));
    ASSERT_EQ(status, 200) << queued.dump();

    // Resolved and staged only once the install is over (here failed at the
    // release host, which leaves the engine by hand in place).
    auto prepare = next(**player, stage_of("prepare"), 60s);
    ASSERT_TRUE(prepare.ok()) << prepare.error().message();
    const Json engine = call("GET", "/api/music/engine").second;
    EXPECT_EQ(engine["state"], "ready") << "staged while the install ran: " << engine.dump();
    EXPECT_TRUE((*prepare)["payload"]["audioUrl"].is_string()) << prepare->dump();
    EXPECT_EQ(downloader_runs(), 1u);
    answer(**player, *prepare, "ready", (*prepare)["payload"]["durationMs"].get<std::uint64_t>());
    auto notification = next(**player, stage_of("notification"));
    ASSERT_TRUE(notification.ok());
    answer(**player, *notification, "done");
    auto play = next(**player, stage_of("play"));
    ASSERT_TRUE(play.ok());
    answer(**player, *play, "done");
}

// An install that outlasts the 390 s wait: the request gives up with the
// install timeout, and the thank-you still comes.
TEST_F(MusicPlaybackTest, ARequestGivesUpOnAnEngineInstallThatOutlastsItsWait) {
    release_delay_ms_ = 90'000;
    start();
    auto [install_status, install] = call("POST", "/api/music/engine");
    ASSERT_EQ(install_status, 200) << install.dump();
    auto player = connect("/ws/music?preview=true");
    ASSERT_TRUE(player.ok());
    const std::string owner = greet(**player);
    auto dashboard = connect_dashboard();
    ASSERT_TRUE(dashboard.ok());
    auto [status, queued] = call("POST", "/api/music/preview", preview_body(owner));
    ASSERT_EQ(status, 200) << queued.dump();

    // The clock jumps 400 s every half second until the waiting request
    // notices, so a jump taken before its wait began is no matter.
    std::jthread ticking([this](std::stop_token stop) {
        for (int step = 1; step <= 60 && !stop.stop_requested(); ++step) {
            set_clock_ahead(std::chrono::seconds(400 * step));
            std::this_thread::sleep_for(500ms);
        }
    });
    auto gave_up = next(**dashboard, of_type("music.status"), 30s);
    ticking.request_stop();
    ASSERT_TRUE(gave_up.ok()) << gave_up.error().message();
    EXPECT_EQ((*gave_up)["payload"]["code"], "music_engine_install_timeout");
    EXPECT_EQ(call("GET", "/api/music/engine").second["state"], "installing");
    std::vector<Json> before;
    auto notification = next(**player, stage_of("notification"), 30s, &before);
    ASSERT_TRUE(notification.ok()) << notification.error().message();
    EXPECT_EQ((*notification)["jobId"], (*gave_up)["payload"]["jobId"]);
    for (const auto& m : before) EXPECT_NE(m.value("type", ""), "music.stage") << m.dump();
    answer(**player, *notification, "done");
    ASSERT_TRUE(next(**player, of_type("music.stop")).ok());
}

// A video whose watch page credits a song is refused, and its clip is learnt
// in the background into the denied recordings; the same recording under
// another video is then found by the local scan. The journal's "request"
// entries and the learning are read in the support report's music section.
TEST_F(MusicPlaybackTest, ACreditedClipIsLearntAndTheSameRecordingIsRefusedUnderAnotherVideo) {
    // Both videos play a melody of short notes made here with Debian's
    // ffmpeg: the committed fixture is one steady tone, too plain to learn.
    const fs::path song = root_.path() / "song.m4a";
    const std::string make =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"aevalsrc='0.4*sin(2*PI*(220+110*mod(floor(t*4)*7,17))*t)*"
        "exp(-4*mod(t,0.25))+0.2*sin(2*PI*(110+55*mod(floor(t*2)*5,7))*t)':s=44100:d=20\" -ac 2 -c:a aac -b:a 128k " +
        song.string();
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    {
        std::ifstream in(song, std::ios::binary);
        media_.assign(std::istreambuf_iterator<char>(in), {});
    }
    lay_down_engine();
    lay_down_video(kVideo, 20);
    lay_down_video(kCredited, 20);
    lay_down_video(kPlainCredited, 95, 2);
    start();
    auto player = connect("/ws/music?preview=true");
    ASSERT_TRUE(player.ok());
    const std::string owner = greet(**player);
    auto dashboard = connect_dashboard();
    ASSERT_TRUE(dashboard.ok());

    // Announced without its clip; no "play" follows.
    auto refuse = [&](const std::string& video, const std::string& code) {
        auto [status, queued] = call("POST", "/api/music/preview", preview_body(owner, "youtube", "50000", video));
        ASSERT_EQ(status, 200) << queued.dump();
        auto prepare = next(**player, stage_of("prepare"), 60s);
        ASSERT_TRUE(prepare.ok()) << prepare.error().message();
        EXPECT_TRUE((*prepare)["payload"]["audioUrl"].is_null()) << prepare->dump();
        answer(**player, *prepare, "ready", (*prepare)["payload"]["durationMs"].get<std::uint64_t>());
        auto notification = next(**player, stage_of("notification"));
        ASSERT_TRUE(notification.ok());
        auto decided = next(**dashboard, [&](const Json& m) {
            return m.value("type", "") == "music.status" && m["payload"]["jobId"] == (*notification)["jobId"] &&
                   m["payload"]["code"] != "music_local_scanning";
        }, 5s);
        ASSERT_TRUE(decided.ok());
        EXPECT_EQ((*decided)["payload"]["code"], code);
        answer(**player, *notification, "done");
        std::vector<Json> after;
        ASSERT_TRUE(next(**player, of_type("music.stop"), 10s, &after).ok());
        for (const auto& m : after) EXPECT_NE(m.value("stage", ""), "play") << m.dump();
    };

    refuse(kCredited, "music_credited_recording");
    const fs::path denied = root_.path() / "data/music-local-fingerprint/denied-recordings-v1.json";
    Json stored;
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(denied);
        stored = Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}), nullptr, false);
        return stored.is_object() && stored["recordings"].size() == 1;
    }, 60s)) << stored.dump().substr(0, 400);
    const Json& provenance = stored["recordings"][0]["provenance"];
    EXPECT_EQ(provenance["videoId"], kCredited);
    EXPECT_EQ(provenance["reason"], "music_credits");
    EXPECT_EQ(provenance["clipStartSeconds"], 0);
    EXPECT_EQ(provenance["clipEndSeconds"], 5);

    refuse(kVideo, "music_local_fingerprint_hit");

    // A credited tone is refused too, but its capture learns nothing: the
    // journal says so once its clip is gone.
    refuse(kPlainCredited, "music_credited_recording");
    const fs::path clips = root_.path() / "data/music-engine" / kRevision / "clips";
    auto clip_on_disk = [&] {
        std::error_code ec;
        return !fs::is_empty(clips, ec) && !ec;
    };
    // Its clip may be gone already; if not, it is seen and then gone.
    (void)eventually(clip_on_disk, 5s, 5ms);
    EXPECT_TRUE(eventually([&] { return !clip_on_disk(); }, 30s));
    {
        std::ifstream in(denied);
        stored = Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}), nullptr, false);
        EXPECT_EQ(stored["recordings"].size(), 1u);
    }

    // A request below every tier is journalled too, without a tier.
    auto [low_status, low] = call("POST", "/api/music/preview", preview_body(owner, "youtube", "100"));
    EXPECT_EQ(low_status, 400) << low.dump();

    const Json music = music_diagnostics();
    ASSERT_TRUE(music.is_object()) << music.dump();
    std::vector<Json> learning;
    for (const auto& entry : music["audio"]["entries"]) {
        if (entry.value("stage", "") == "local_reference_learning") learning.push_back(entry);
    }
    ASSERT_EQ(learning.size(), 2u) << music["audio"].dump();
    EXPECT_EQ(learning[0]["jobId"], kPlainCredited);  // newest first
    EXPECT_EQ(learning[0]["detail"],
              (Json{{"videoId", kPlainCredited}, {"ok", false}, {"code", "music_acoustic_low_information"}}));
    EXPECT_EQ(learning[1]["jobId"], kCredited);
    EXPECT_EQ(learning[1]["detail"], (Json{{"videoId", kCredited}, {"ok", true}, {"code", nullptr}}));
    const Json& requests = music["requests"];
    ASSERT_EQ(requests.size(), 4u) << requests.dump();
    const std::string videos[] = {kVideo, kPlainCredited, kVideo, kCredited};  // newest first
    for (std::size_t i = 0; i < 4; ++i) {
        const Json& entry = requests[i];
        EXPECT_EQ(entry["stage"], "request");
        const Json& d = entry["detail"];
        EXPECT_EQ(d["request"]["videoId"], videos[i]) << d.dump();
        EXPECT_EQ(d["canonicalYouTubeUrl"], "https://www.youtube.com/watch?v=" + videos[i]) << d.dump();
        EXPECT_TRUE(d["parseError"].is_null());
        EXPECT_EQ(d["platform"], "youtube");
        EXPECT_EQ(d["kind"], "super_chat");
        EXPECT_EQ(d["preview"], true);
        EXPECT_EQ(d["donor"], "Donor mẫu");
        EXPECT_TRUE(d["externalId"].get<std::string>().starts_with("preview:")) << d.dump();
        EXPECT_EQ(d["amountVnd"], i == 0 ? "100" : "50000");
        EXPECT_EQ(d["eligible"], i != 0);
        EXPECT_EQ(d["tier"].is_object(), i != 0) << d.dump();
        EXPECT_EQ(d["previewOwnerRequested"], i != 0);
    }
}
}  // namespace
}  // namespace korvanel::testing
