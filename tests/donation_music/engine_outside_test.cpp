// The music engine's routes through the running program: the status, the
// install against a stand-in release host under the real host name (whose
// archives fail the program's pins), an engine put in place by hand, and
// the staging folders an interrupted process left.
#include <gtest/gtest.h>

#include <csignal>

#include "core/json.h"
#include "harness/eventually.h"
#include "harness/https_stand_in.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"

namespace korvanel::testing {
namespace {

namespace fs = std::filesystem;
// The same text serves as the engine's folder name below data/music-engine and as the content of
// its "installed" marker. If it differs from the program's own revision, the files put down by
// hand land in a folder the program does not read.
constexpr const char* kRevision = "ytdlp-2026.08.19-deno-2.9.6";

// A request that fails outright is recorded and gives a null Json, on which a poller can still
// look up "state" and simply find no match. Parsing runs with exceptions off, so a broken body
// does not throw here.
Json get_json(RunningProgram& app, const std::string& path) {
    auto r = http_get(app.base_url() + path);
    EXPECT_TRUE(r.ok()) << path;
    if (!r.ok()) return Json();
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body, nullptr, false);
}

// With the error_code form a folder that does not exist gives an empty list instead of an
// exception.
std::vector<std::string> staging_folders(const fs::path& engine_parent) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(engine_parent, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("install-")) out.push_back(name);
    }
    return out;
}

TEST(MusicEngineFromOutside, StatusInstallFailureAndAnEngineInPlace) {
    TempRoot root("korvanel-music-engine");
    const fs::path engine_parent = root.path() / "data" / "music-engine";
    // Written before the program starts, so that its start has something to clear.
    root.write("data/music-engine/install-6f1d2c3b-0000-4000-8000-000000000000/resolver/yt-dlp", "partial");

    TestCa ca(root.path());
    // The handler counts through a reference, so the counter must be declared before the host and
    // outlive it.
    std::size_t requests = 0;
    HttpsStandIn release_host(ca.issue({"github.com"}), [&](const StandInRequest& r) {
        ++requests;
        // Archives that are no release of the pinned projects.
        if (r.target.find("/releases/download/") == std::string::npos) return StandInResponse{404, {}, ""};
        // Status 200 lets the download itself succeed, so that the digest check is what fails. The
        // length returns below as the expected byte count.
        return StandInResponse{200, {{"content-type", "application/zip"}}, std::string(4096, 'z')};
    });
    auto app = RunningProgram::start(
        {.args = {"--console"},
         .env = {{"KORVANEL_TEST_RESOLVE", "github.com:443:127.0.0.1:" + std::to_string(release_host.port())},
                 {"KORVANEL_TEST_CA_FILE", ca.ca_file().string()}},
         .root = root.path()});
    ASSERT_TRUE(app->wait_for_health(std::chrono::seconds(30))) << app->stderr_text();

    // No install has been requested yet, so the start alone can have removed the planted folder.
    EXPECT_TRUE(staging_folders(engine_parent).empty()) << "a stale staging folder survived the start";
    const Json first = get_json(*app, "/api/music/engine");
    // Dumping the parsed value sorts the keys and so pins the values alone; the raw body below
    // also pins the order of the fields on the wire.
    EXPECT_EQ(first.dump(), R"({"downloadedBytes":0,"error":null,"state":"not_installed","totalBytes":60688088})");
    auto raw = http_get(app->base_url() + "/api/music/engine");
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->body, R"({"state":"not_installed","downloadedBytes":0,"totalBytes":60688088,"error":null})");

    auto posted = http_post(app->base_url() + "/api/music/engine", "");
    ASSERT_TRUE(posted.ok());
    EXPECT_EQ(posted->status, 200) << posted->body;
    EXPECT_EQ(Json::parse(posted->body, nullptr, false), Json({{"accepted", true}}));
    Json status;
    // The POST only says that the install was accepted; how it ended is learned by polling the
    // status.
    ASSERT_TRUE(eventually([&] {
        status = get_json(*app, "/api/music/engine");
        return status["state"] == "failed";
    }, std::chrono::seconds(30))) << status.dump();
    EXPECT_EQ(status["error"], "music_engine_checksum_failed");
    EXPECT_EQ(status["downloadedBytes"], 4096);
    EXPECT_GE(requests, 1u);
    EXPECT_TRUE(staging_folders(engine_parent).empty());

    // The three files put in place by hand: ready, whatever was stored.
    root.write(fs::path("data/music-engine") / kRevision / "installed", kRevision);
    root.write(fs::path("data/music-engine") / kRevision / "resolver/yt-dlp", "x");
    root.write(fs::path("data/music-engine") / kRevision / "javascript/deno", "x");
    // There is no restart and no second POST: the status goes by the files on disk, which outweigh
    // the stored failure, and the byte count rises from 4096 to the full total.
    status = get_json(*app, "/api/music/engine");
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["downloadedBytes"], status["totalBytes"]);
    EXPECT_TRUE(status["error"].is_null());
}

}  // namespace
}  // namespace korvanel::testing

namespace korvanel::testing {
namespace {

// The clip audio route needs no administrator token, and a token the
// registry does not hold answers 400 "music_audio_expired" without
// appearing in full in the program's log.
TEST(MusicAudioFromOutside, AnUnknownTokenIsExpiredAndNeverLoggedInFull) {
    TempRoot root("korvanel-music-audio");
    // The debug level brings the more detailed log lines into the search for the token.
    auto app = RunningProgram::start({.args = {"--console"}, .env = {{"KORVANEL_LOG", "debug"}}, .root = root.path()});
    ASSERT_TRUE(app->wait_for_health(std::chrono::seconds(30))) << app->stderr_text();
    const std::string token = "3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c";
    // Once without a Range header and once with one, since a range request must get the same
    // refusal and not a partial answer.
    for (const std::string range : {"", "bytes=0-"}) {
        net::HeaderList headers;
        if (!range.empty()) headers.push_back({"range", range});
        auto r = http_get(app->base_url() + "/api/music/audio/" + token, headers);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, 400);
        const Json body = Json::parse(r->body, nullptr, false);
        EXPECT_EQ(body.value("error", ""), "invalid_request") << r->body;
        EXPECT_EQ(body.value("message", ""), "music_audio_expired") << r->body;
    }
    app->send_signal(SIGTERM);
    app->wait_exit(std::chrono::seconds(20));
    // The output is searched after the exit, so that lines written during the shutdown count too.
    // Only the whole token is looked for; a shortened form would pass.
    EXPECT_EQ(app->stderr_text().find(token), std::string::npos);
    EXPECT_EQ(app->stdout_text().find(token), std::string::npos);
}

}  // namespace
}  // namespace korvanel::testing
