// The resolver against a stand-in downloader of our own: a script in the
// test engine folder that records its command line and environment and
// picks its behaviour by video id from fixture files beside it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/json.h"
#include "donation_music/diagnostics/journal.h"
#include "donation_music/engine/engine.h"
#include "donation_music/resolver/resolver.h"
#include "donation_music/resolver/watch_page.h"
#include "harness/https_stand_in.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"
#include "watch_page_fixture.h"

namespace korvanel::donation_music::resolver {
namespace {

namespace fs = std::filesystem;

// Runs resolve_video and its retry loop against a shell script in the downloader's place, and the
// watch-page fetch against a loopback HTTPS server. A test first writes fixture files for a video
// id, then resolves that id: the script takes the id from what follows "v=" in its last argument,
// records its pid, arguments and environment, and only then sleeps, prints and exits as the files
// say. Outcomes are read from the returned value, the recorded files and the in-memory journal.
// The script calls system tools by full path, so it does not depend on PATH.
constexpr const char* kScript = R"sh(#!/bin/sh
here=$(/usr/bin/dirname "$0")
for last; do :; done
id=${last##*v=}
echo $$ > "$here/$id.pid"
: > "$here/last-args"
for a; do /usr/bin/printf '%s\n' "$a" >> "$here/last-args"; done
/usr/bin/env > "$here/last-env"
f="$here/fixtures/$id"
if [ -f "$f.sleep" ]; then /bin/sleep "$(/bin/cat "$f.sleep")"; fi
if [ -f "$f.stderr" ]; then /bin/cat "$f.stderr" >&2; fi
if [ -f "$f.stdout" ]; then /bin/cat "$f.stdout"; fi
if [ -f "$f.exit" ]; then exit "$(/bin/cat "$f.exit")"; fi
exit 0
)sh";

// GoogleTest builds a new object for each test, so the engine folder, journal and cancel flag
// start fresh, and a flag raised by one test cannot stop the next.
class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<engine::MusicEngine>(root.path());
        dir = engine->directory();
        // Removing this marker is what later makes resolve_video answer
        // music_engine_not_installed. root.write takes paths below the root, hence fs::relative.
        root.write(fs::relative(dir / "installed", root.path()), std::string(engine::kEngineRevision));
        root.write(fs::relative(dir / "javascript/deno", root.path()), "");
        const fs::path script = root.write(fs::relative(dir / "resolver/yt-dlp", root.path()), kScript);
        fs::permissions(script, fs::perms(0755));
        // Stops here if the staged folder is not accepted, since later failures would otherwise
        // look like resolver faults. The variable set next is bait for the environment test, which
        // expects the downloader not to see it.
        ASSERT_TRUE(engine::engine_paths(*engine));
        ::setenv("KORVANEL_LEAK_CHECK", "1", 1);
    }

    // kind is the file extension the script looks for: sleep holds seconds, stderr and stdout are
    // copied out, exit holds the status. A kind that was not written is skipped, and without exit
    // the script ends with 0.
    void fixture(const std::string& id, const std::string& kind, const std::string& content) {
        root.write(fs::relative(dir / "resolver/fixtures" / (id + "." + kind), root.path()), content);
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The duration is in seconds and comes back as 200,000 ms. Without track and artist the
    // resolver turns to the watch-page answer, which is the case the test without metadata needs.
    static std::string printed(const std::string& id, bool track = true) {
        Json o = {{"id", id},          {"title", "Song"},       {"duration", 200},
                  {"url", "https://r1---sn-x.googlevideo.com/videoplayback?id=1"},
                  {"ext", "m4a"},      {"acodec", "mp4a.40.2"}, {"vcodec", "none"}, {"protocol", "https"}};
        if (track) {
            o["track"] = "Song";
            o["artist"] = "Singer";
        }
        return write_sorted(o);
    }

    korvanel::testing::TempRoot root{"korvanel-resolver"};
    std::unique_ptr<engine::MusicEngine> engine;
    fs::path dir;
    std::shared_ptr<diagnostics::MusicJobJournal> journal = diagnostics::new_memory_journal();
    JournalTarget target() const { return {journal, "job-1", nullptr, ""}; }
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ResolverTest, DownloaderGetsItsExactCommandLineAndOnlyItsEnvironment) {
    fixture("okVideo0001", "stdout", printed("okVideo0001"));
    std::size_t credit_calls = 0;
    auto fetch = [&](std::string_view, const CancelFlag&) -> std::optional<bool> {
        ++credit_calls;
        return false;
    };
    auto audio = resolve_video(*engine, "okVideo0001", cancel, target(), fetch);
    ASSERT_TRUE(audio.ok()) << audio.error().code();
    EXPECT_EQ(audio->title, "Song");
    EXPECT_EQ(audio->duration_ms, 200000u);
    EXPECT_EQ(credit_calls, 0u) << "recording metadata needs no watch page";

    std::vector<std::string> args;
    std::istringstream lines(read(dir / "resolver/last-args"));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    const auto expected = process::downloader_arguments(*engine, "okVideo0001");
    EXPECT_EQ(args, expected);
    // The fixed positions guard the expected list itself, which comes from the code under test.
    // The URL is last and stands after "--", so it cannot be read as an option.
    ASSERT_EQ(args.size(), 25u);
    EXPECT_EQ(args[5], "deno:" + (dir / "javascript/deno").string());
    EXPECT_EQ(args[23], "--");
    EXPECT_EQ(args[24], "https://www.youtube.com/watch?v=okVideo0001");

    const std::string env = read(dir / "resolver/last-env");
    for (const std::string var : {"TEMP=", "TMP=", "TMPDIR="}) {
        EXPECT_NE(env.find(var + (dir / "temp").string() + "\n"), std::string::npos) << var;
    }
    EXPECT_NE(env.find("DENO_DIR=" + (dir / "deno-cache").string() + "\n"), std::string::npos);
    EXPECT_NE(env.find("HOME=" + (dir / "home").string() + "\n"), std::string::npos);
    EXPECT_EQ(env.find("KORVANEL_LEAK_CHECK"), std::string::npos);

    const OrderedJson events = journal->recent_events();
    // Entries come newest first, so the finishing event stands before the attempt it sums up.
    ASSERT_EQ(events["entries"].size(), 2u);
    EXPECT_EQ(events["entries"][0]["stage"], "resolver_finished");
    EXPECT_EQ(events["entries"][1]["stage"], "resolver_attempt");
    EXPECT_EQ(events["entries"][1]["detail"]["exitCode"], 0);
}

TEST_F(ResolverTest, WatchPageAnswerCompletesEvidenceWithoutTrackMetadata) {
    fixture("noTrack0001", "stdout", printed("noTrack0001", false));
    // nullopt means the page gave no answer, which is not the same as false: the credits stay
    // without a value, the evidence becomes unavailable and the journal writes observed as null.
    auto unknown = [](std::string_view, const CancelFlag&) -> std::optional<bool> { return std::nullopt; };
    auto audio = resolve_video(*engine, "noTrack0001", cancel, target(), unknown);
    ASSERT_TRUE(audio.ok());
    EXPECT_FALSE(audio->rights_evidence.youtube_music_credits.has_value());
    EXPECT_EQ(audio->rights_evidence.evidence, risk::RightsEvidenceKind::unavailable);
    EXPECT_EQ(journal->recent_events()["entries"][0]["stage"], "resolver_credits");
    EXPECT_TRUE(journal->recent_events()["entries"][0]["detail"]["observed"].is_null());
}

TEST_F(ResolverTest, RefusalsBeforeAnyRunWriteNothing) {
    // Lengths of 5 and 12 miss the required 11; the third id has 11 characters but contains a plus
    // sign.
    for (const char* id : {"short", "twelve_chars", "plus+Video1"}) {
        EXPECT_EQ(resolve_video(*engine, id, cancel, target(), {}).error().code(), "music_audio_unavailable") << id;
    }
    fs::remove(dir / "installed");
    EXPECT_EQ(resolve_video(*engine, "okVideo0001", cancel, target(), {}).error().code(), "music_engine_not_installed");
    EXPECT_TRUE(journal->recent_events()["entries"].empty());
}

TEST_F(ResolverTest, NetworkFailureIsRetriedOnceAndRateLimitIsNot) {
    fixture("netFail0001", "sleep", "3");
    fixture("netFail0001", "stderr", "ERROR: [Errno 111] Connection refused\n");
    fixture("netFail0001", "exit", "1");
    const auto start = std::chrono::steady_clock::now();
    auto failed = resolve_video(*engine, "netFail0001", cancel, target(), {});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failed.error().code(), "music_audio_network_blocked");
    // Two runs of 3 s and a pause of at least 250 ms give 6,250 ms; a single attempt would end
    // near 3 s.
    EXPECT_GE(took, std::chrono::milliseconds(6250));
    EXPECT_LT(took, std::chrono::seconds(35));
    Json report = Json(journal->recent_events()["entries"][0]["detail"]);
    ASSERT_EQ(report["attempts"].size(), 2u);
    EXPECT_EQ(report["attempts"][1]["number"], 2);
    EXPECT_EQ(report["attempts"][1]["exitCode"], 1);
    EXPECT_EQ(report["code"], "music_audio_network_blocked");

    fixture("rateLimit01", "stderr", "ERROR: HTTP Error 429: Too Many Requests\n");
    fixture("rateLimit01", "exit", "1");
    EXPECT_EQ(resolve_video(*engine, "rateLimit01", cancel, target(), {}).error().code(), "music_audio_rate_limited");
    // The second resolve has put its own event on top, so the report must be read again. Status
    // 429 ends it after one attempt.
    report = Json(journal->recent_events()["entries"][0]["detail"]);
    ASSERT_EQ(report["attempts"].size(), 1u);
    EXPECT_EQ(report["attempts"][0]["httpStatus"], 429);
}

TEST_F(ResolverTest, CancelEndsTheRunPromptlyAndLeavesNoProcess) {
    fixture("slowVideo01", "sleep", "30");
    std::chrono::steady_clock::time_point cancelled_at;
    // The wait is bounded by 400 turns of 25 ms, about 10 s, so the thread ends even when no pid
    // file appears. cancelled_at is written here without a lock; the test reads it after join(),
    // which orders the two.
    std::thread canceller([this, &cancelled_at] {
        // Once the downloader runs (its pid file is there), cancel it.
        for (int i = 0; i < 400 && !fs::exists(dir / "resolver/slowVideo01.pid"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelled_at = std::chrono::steady_clock::now();
        cancel->store(true);
    });
    auto result = resolve_video(*engine, "slowVideo01", cancel, target(), {});
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    // Far inside the downloader's 30 s sleep: the run ended on the cancel,
    // not on the process; the bound leaves room for a loaded machine.
    EXPECT_LT(returned - cancelled_at, std::chrono::seconds(2));
    EXPECT_EQ(result.error().code(), "music_cancelled");
    Json report = Json(journal->recent_events()["entries"][0]["detail"]);
    ASSERT_EQ(report["attempts"].size(), 1u);
    EXPECT_TRUE(report["attempts"][0]["exitCode"].is_null());
    EXPECT_EQ(report["attempts"][0]["metadataBytes"], 0);
    const int pid = std::stoi(read(dir / "resolver/slowVideo01.pid"));
    // Signal 0 delivers nothing and tests whether the pid exists. A child that was killed but not
    // waited for would still answer, so this also checks that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the downloader outlived its run";
    // pgrep exits with a non-zero status when nothing matches. The group search catches the
    // script's sleep child, which could live on if the shell alone were killed.
    const std::string group = "pgrep -g " + std::to_string(pid) + " > /dev/null";
    EXPECT_NE(std::system(group.c_str()), 0) << "a process of the downloader's group is left";
}

TEST(ResolverAttemptLoop, PauseAndDeadlineRules) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Builds an attempt that lasts the given time and then fails as a network fault, the kind the
    // loop retries, so the timing rules can be tested without a process.
    auto network_at = [](std::chrono::milliseconds after) {
        return [after](std::uint8_t number, SteadyTime) {
            std::this_thread::sleep_for(after);
            process::RunResult r;
            r.failure = {"music_audio_network_blocked", ResolverOutcomeCode::network};
            r.report.number = number;
            r.report.reason = ResolverOutcomeCode::network;
            r.report.code = r.failure.code;
            return r;
        };
    };
    // Too little time left after the first attempt: no retry.
    auto late = recovery::run_resolver_attempts(cancel, std::chrono::milliseconds(1000), network_at(std::chrono::milliseconds(100)), {});
    // With 1,000 ms in total and 100 used, about 900 ms remain, which the loop takes as too short
    // for another attempt.
    EXPECT_EQ(late.report.attempts.size(), 1u);
    EXPECT_EQ(late.code, "music_audio_network_blocked");
    // Cancelled during the pause: no second attempt, ended quickly.
    std::thread canceller([&] {
        // Attempt one ends at about 100 ms, so a cancel at 150 ms falls inside the pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        cancel->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    auto stopped = recovery::run_resolver_attempts(cancel, std::chrono::seconds(35), network_at(std::chrono::milliseconds(100)), {});
    canceller.join();
    // Sitting out a 250 ms pause would bring the return to about 350 ms, so the bound of 300 shows
    // that the cancel cuts the pause short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(stopped.report.attempts.size(), 1u);
    EXPECT_EQ(stopped.code, "music_cancelled");
    EXPECT_EQ(stopped.report.code, "music_cancelled");
}

TEST(WatchPageFetch, OnlyAPlainHtmlAnswerIsRead) {
    korvanel::testing::TempRoot root("korvanel-watch-page");
    korvanel::testing::TestCa ca(root.path());
    const std::string id = "dQw4w9WgXcQ";
    const std::string good = testing_pages::page(testing_pages::data(id, Json::array({testing_pages::song_row()})),
                                                 testing_pages::player(id));
    // The handler reads mode and writes target by reference, so both are declared before the
    // server and outlive it. The test changes mode between fetches, when no request is under way.
    std::string mode;
    std::string target;
    korvanel::testing::HttpsStandIn site(ca.issue({"www.youtube.com"}), [&](const korvanel::testing::StandInRequest& r) {
        target = r.target;
        if (mode == "redirect") return korvanel::testing::StandInResponse{302, {{"location", "/consent"}}, ""};
        if (mode == "text") return korvanel::testing::StandInResponse{200, {{"content-type", "text/plain"}}, good};
        // One byte over the limit, with the right status and type, leaves the size as the reason
        // to refuse.
        if (mode == "big") {
            return korvanel::testing::StandInResponse{200, {{"content-type", "text/html"}}, std::string(music_credits::kMaxPageBytes + 1, ' ')};
        }
        return korvanel::testing::StandInResponse{200, {{"content-type", "text/html; charset=utf-8"}}, good};
    });
    ::setenv("KORVANEL_TEST_RESOLVE", ("www.youtube.com:443:127.0.0.1:" + std::to_string(site.port())).c_str(), 1);
    ::setenv("KORVANEL_TEST_CA_FILE", ca.ca_file().c_str(), 1);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    using music_credits::WatchPageCredits;
    EXPECT_EQ(music_credits::fetch_watch_page_credits(id, cancel), WatchPageCredits::shown);
    EXPECT_EQ(target, "/watch?v=" + id + "&hl=en");
    mode = "redirect";
    const std::size_t before = site.request_count();
    EXPECT_EQ(music_credits::fetch_watch_page_credits(id, cancel), WatchPageCredits::undecided);
    EXPECT_EQ(site.request_count(), before + 1) << "a redirect is never followed";
    mode = "text";
    EXPECT_EQ(music_credits::fetch_watch_page_credits(id, cancel), WatchPageCredits::undecided);
    mode = "big";
    EXPECT_EQ(music_credits::fetch_watch_page_credits(id, cancel), WatchPageCredits::undecided);
    // The good page is served again, so it is the raised flag that makes this last fetch
    // undecided.
    mode = "";
    cancel->store(true);
    EXPECT_EQ(music_credits::fetch_watch_page_credits(id, cancel), WatchPageCredits::undecided);
    ::unsetenv("KORVANEL_TEST_RESOLVE");
    ::unsetenv("KORVANEL_TEST_CA_FILE");
}

}  // namespace
}  // namespace korvanel::donation_music::resolver
