// The parent's side of the clip decode worker: scripted workers for every
// way a worker can end, and the program itself as the worker against a
// loopback media server under its real host name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "core/crypto.h"
#include "donation_music/clip_audio/launcher.h"
#include "donation_music/clip_registry/clip_audio_job.h"
#include "harness/https_stand_in.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"
#include "music_audio_fixture.h"

namespace korvanel::donation_music::clip_audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs decode workers as real child processes and checks what the parent makes of their output,
// error text and exit code. ScriptedWorker writes small Python programs that replay prepared
// bytes, and passes them to launch_decode_worker directly or through decode_clip_audio, both
// blocking and awaited. ProgramAsWorker reuses the same launch settings but runs the built
// program, with a loopback HTTPS server answering its range requests. The tests share the
// fixture's temporary folder and its revoked flag, and look in the clips folder afterwards for
// leftovers.
const ClipWindow kWindow{0, 100, 100, false};  // 800 frames at 8 kHz mono

// Takes the length separately so that a prefix can be wrong on purpose; it is written lowest byte
// first, so 4097 becomes 01 10 00 00.
std::string record(const std::string& json, std::uint32_t length) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
    return out + json;
}
std::string record(const std::string& json) { return record(json, static_cast<std::uint32_t>(json.size())); }

// The bytes follow from kWindow at 8000 Hz mono: 44 of header and 1600 of samples, which is the
// 1644 that good_output declares.
std::string wav_bytes() {
    const ClipPlan plan = *plan_clip(kWindow, 8000, 1);
    const auto header = *wav_header(plan);
    std::string wav(header.begin(), header.end());
    for (std::uint64_t i = 0; i < plan.frames * 2; ++i) wav += static_cast<char>(i % 251);
    return wav;
}

std::string good_output() {
    return record(write_clip_header(ClipHeader{2, 0, 100, 8000, 1, 800, 1644})) + wav_bytes() +
           record(write_clip_stats(ClipStats{2, 120, 262'144, 1, 300'000}));
}

// The name also becomes the file name of the script and of its output, so cases in one test need
// different names unless overwriting is intended. The error text is pasted into a single-quoted
// Python literal: a newline is spelled as a backslash and an n, and a quote would end the literal
// early.
struct FakeWorker {
    const char* name;
    std::string output;      // written to standard output
    const char* error_text;  // written to standard error
    int exit_code;
    const char* extra;       // more Python run before writing
    const char* code;        // expected; empty: success
};

class ScriptedWorker : public ::testing::Test {
protected:
    // A Python worker: Python needs no other process to run, so the
    // one-process confinement leaves it alone.
    std::filesystem::path script(const FakeWorker& w) {
        // The output is binary, so it goes into a file of its own that the script copies, which
        // avoids escaping it as Python source.
        root.write(std::string(w.name) + ".out", w.output);
        const auto out = root.path() / (std::string(w.name) + ".out");
        // The script reads its input to the end before doing anything else, so it gets no further
        // until the launcher has sent the request and closed that pipe.
        std::string text = "#!/usr/bin/python3\nimport os, sys, time\nsys.stdin.buffer.read()\n";
        // Runs before any output is written, so extra code that sleeps or exits keeps the usual
        // output and error text from appearing.
        text += w.extra;
        text += "\nsys.stdout.buffer.write(open('" + out.string() + "', 'rb').read())\nsys.stdout.flush()\n";
        text += "sys.stderr.write('" + std::string(w.error_text) + "')\nsys.exit(" + std::to_string(w.exit_code) + ")\n";
        const auto path = root.write(std::string(w.name) + ".py", text);
        // The script is started by its path through the interpreter line, which needs the execute
        // permission.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    // Every launch gets its own cancel flag but shares the fixture's revoked flag, so a test that
    // sets revoked must clear it before launching again. The clips folder is created here because
    // clips_empty throws if it is missing.
    WorkerLaunch launch_of(const std::filesystem::path& exe) {
        WorkerLaunch l;
        l.executable = exe;
        l.request = "{}";
        l.window = kWindow;
        l.cancel = std::make_shared<std::atomic<bool>>(false);
        l.revoked = revoked;
        l.clips_folder = clips();
        std::filesystem::create_directories(clips());
        return l;
    }
    std::filesystem::path clips() const { return root.path() / "clips"; }
    bool clips_empty() const { return std::filesystem::is_empty(clips()); }
    testing::TempRoot root;
    std::shared_ptr<std::atomic<bool>> revoked = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ScriptedWorker, EveryEndingMapsToItsCodeAndLeavesNoFile) {
    const std::string good = good_output();
    // The cases cover broken output with exit code 0, then failing exits with different error
    // texts. A good output with anything on standard error is still refused. In TriesToFork the
    // script reports music_clip_limit if the fork worked and music_clip_invalid if it raised
    // OSError, so the expected code shows that the fork was denied.
    const FakeWorker cases[] = {
        {"HeaderLengthZero", record("", 0), "", 0, "", "music_clip_decode_failed"},
        {"HeaderLengthTooLong", record(std::string(4097, ' ')), "", 0, "", "music_clip_decode_failed"},
        {"ByteAfterTheStatistics", good + "x", "", 0, "", "music_clip_decode_failed"},
        {"EndsInsideTheWav", good.substr(0, 400), "", 0, "", "music_clip_incomplete"},
        {"StandardErrorOnSuccess", good, "note", 0, "", "music_clip_decode_failed"},
        {"CanonicalCode", "", "music_clip_source_timeout\\n", 2, "", "music_clip_source_timeout"},
        {"CodeNotCanonical", "", "music_recognition_source_timeout\\n", 2, "", "music_clip_decode_failed"},
        {"UnknownCode", "", "music_something_else\\n", 2, "", "music_clip_decode_failed"},
        {"FailsSilently", "", "", 2, "", "music_clip_decode_failed"},
        // A worker that forks answers which way the fork went.
        {"TriesToFork", "", "", 2,
         "try:\n    pid = os.fork()\n    if pid == 0: os._exit(0)\n    sys.stderr.write('music_clip_limit\\n')\n"
         "except OSError:\n    sys.stderr.write('music_clip_invalid\\n')\nsys.exit(2)",
         "music_clip_invalid"},
    };
    for (const FakeWorker& w : cases) {
        auto clip = launch_decode_worker(launch_of(script(w)));
        ASSERT_FALSE(clip.ok()) << w.name;
        EXPECT_EQ(clip.error().code(), w.code) << w.name;
        EXPECT_TRUE(clips_empty()) << w.name;
    }
}

TEST_F(ScriptedWorker, AGoodOutputIsAReadOnlyClipWithTheDigestSha256sumPrints) {
    auto clip = launch_decode_worker(launch_of(script({"Good", good_output(), "", 0, "", ""})));
    ASSERT_TRUE(clip.ok()) << clip.error().code() << " " << clip.error().message();
    struct stat info {};
    ASSERT_EQ(::stat(clip->path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u);
    // An outside tool computes the digest from the file on disk, so the check does not rest on the
    // project's own hashing. Its output begins with the 64 hex digits compared below.
    const std::string command = "sha256sum '" + clip->path.string() + "' > '" + (root.path() / "sum").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(root.read("sum").substr(0, 64), clip->digest);
    const auto path = clip->path;
    // Assigning an error destroys the clip held in the result, and that removes the file.
    clip = Error("released", "released");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ScriptedWorker, CancelRevocationAndTheWallLimitStopARunningWorker) {
    struct Case {
        const char* name;
        int stop;  // 0 cancel, 1 revoke, 2 wall limit
        const char* code;
    };
    for (const Case c : {Case{"Cancel", 0, "music_cancelled"}, Case{"Revoke", 1, "music_cancelled"},
                         Case{"WallLimit", 2, "music_clip_source_timeout"}}) {
        // The Revoke case leaves the flag set; without this reset the WallLimit case would be
        // stopped as revoked instead of running into its limit.
        revoked->store(false);
        WorkerLaunch l = launch_of(script({"Sleeps", "", "", 0, "time.sleep(30)", ""}));
        if (c.stop == 2) l.wall_limit = 500ms;
        const auto began = Clock::now();
        // The thread uses l and c by reference, so it is joined right after the launch returns and
        // before any ASSERT can leave the function; destroying a joinable thread would end the
        // process.
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            if (c.stop == 0) l.cancel->store(true);
            if (c.stop == 1) revoked->store(true);
        });
        auto clip = launch_decode_worker(l);
        stopper.join();
        ASSERT_FALSE(clip.ok()) << c.name;
        EXPECT_EQ(clip.error().code(), c.code) << c.name;
        // The script sleeps for 30 seconds, so finishing within 3 shows that the worker was
        // stopped and not waited for.
        EXPECT_LT(Clock::now() - began, 3s) << c.name;
        EXPECT_TRUE(clips_empty()) << c.name;
    }
}

TEST_F(ScriptedWorker, TheClipAudioJobDropsTheCachedResolutionAfterASourceFailureOnly) {
    auto state = std::make_shared<audio::MusicAudioState>();
    ResolvedAudio source;
    source.video_id = "dQw4w9WgXcQ";
    source.audio_url = "https://rr1.googlevideo.com/videoplayback?id=1";
    source.duration_ms = 95'000;
    struct Case {
        const char* name;
        const char* worker_code;
        bool dropped;
    };
    for (const Case c : {Case{"SourceTimeout", "music_clip_source_timeout", true},
                         Case{"Limit", "music_clip_limit", false}}) {
        // Cached again for each case, since SourceTimeout is expected to drop it and Limit must
        // start with it present. The entry is also registered anew, because the loop revokes it at
        // the end.
        state->cache_resolution(source, std::chrono::steady_clock::now());
        const audio::AudioReference reference{source, *state->register_entry(source), state};
        // The temporary string behind the error text lives until the end of this statement, which
        // is long enough because script copies it into the file.
        const auto exe = script({c.name, "", (std::string(c.worker_code) + "\\n").c_str(), 2, "", ""});
        auto clip = decode_clip_audio(*state, reference, std::make_shared<std::atomic<bool>>(false), kWindow,
                                      root.path() / "engine", exe);
        ASSERT_FALSE(clip.ok()) << c.name;
        EXPECT_EQ(clip.error().code(), c.worker_code) << c.name;
        EXPECT_EQ(state->cached_resolution(source.video_id).has_value(), !c.dropped) << c.name;
        audio::revoke_audio_entry(reference);
        // The same script would answer with the worker's code, so music_audio_expired shows that
        // the revoked entry decided the result.
        EXPECT_EQ(decode_clip_audio(*state, reference, nullptr, kWindow, root.path() / "engine", exe).error().code(),
                  "music_audio_expired");
    }
}

// The job awaited from a task: its answer comes through, and an awaiting
// operation that is given up (a task aborted, the losing side of a race)
// stops the worker at once and leaves no file.
TEST_F(ScriptedWorker, TheAwaitedJobStopsItsWorkerWhenTheWaitIsGivenUp) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto state = std::make_shared<audio::MusicAudioState>();
    ResolvedAudio source;
    source.video_id = "dQw4w9WgXcQ";
    source.audio_url = "https://rr1.googlevideo.com/videoplayback?id=1";
    source.duration_ms = 95'000;
    async::IoRuntime io(async::IoRuntimeOptions{1, 2});
    const auto good = script({"Good", good_output(), "", 0, "", ""});
    const auto sleeps = script({"Sleeps", "", "", 0, "time.sleep(30)", ""});
    struct Case {
        const char* name;
        int give_up;  // 0 never, 1 abort the task, 2 lose a race
        const char* code;
    };
    for (const Case c : {Case{"Answers", 0, ""}, Case{"TaskAborted", 1, "music_cancelled"},
                         Case{"LostARace", 2, "music_cancelled"}}) {
        const audio::AudioReference reference{source, *state->register_entry(source), state};
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        // A starting value that no outcome produces, so a decode that never reached its assignment
        // is not mistaken for success, which is the empty string.
        std::string code = "<none>";
        std::uint64_t frames = 0;
        const auto exe = c.give_up == 0 ? good : sleeps;
        // The coroutine reaches its captures through this lambda object, so the lambda and the
        // locals it refers to must outlive the run. Both branches below wait for the work to
        // finish within the same iteration.
        auto decode = [&]() -> boost::asio::awaitable<void> {
            auto awaiting = decode_clip_audio(io.blocking_executor(), state, reference, cancel, kWindow,
                                              root.path() / "engine", exe);
            auto clip = co_await std::move(awaiting);
            code = clip.ok() ? "" : clip.error().code();
            if (clip.ok()) frames = clip->frames;
        };
        const auto began = Clock::now();
        if (c.give_up == 2) {
            auto race = [&]() -> boost::asio::awaitable<void> {
                auto sleeping = async::sleep_for(300ms);
                // The operator finishes with the first side to succeed and cancels the other.
                // Index 1 is the sleep, so the decode must still have been running after 300 ms.
                auto won = co_await (decode() || std::move(sleeping));
                EXPECT_EQ(won.index(), 1u) << c.name;
            };
            io.block_on(race());
        } else {
            auto task = async::spawn(io.executor(), decode());
            if (c.give_up == 1) {
                // Gives the worker time to start, so that the abort meets a running process.
                std::this_thread::sleep_for(300ms);
                task.abort();
            }
            EXPECT_TRUE(io.block_on(task.join(10s)).ok()) << c.name;
        }
        EXPECT_LT(Clock::now() - began, 3s) << c.name;
        // The test itself does not set this flag, so a true value shows that giving up the wait
        // passed the stop on to the worker.
        EXPECT_EQ(cancel->load(), c.give_up != 0) << c.name;
        // The lost race is judged by the flag, the elapsed time and the empty folder; its code is
        // not compared.
        if (c.give_up == 0) {
            EXPECT_EQ(code, "") << c.name;
            EXPECT_EQ(frames, 800u) << c.name;
        } else if (c.give_up == 1) {
            EXPECT_EQ(code, c.code) << c.name;
        }
        // This holds for the successful case too, because the clip is local to the coroutine and
        // is released when that ends.
        EXPECT_TRUE(std::filesystem::is_empty(root.path() / "engine" / "clips")) << c.name;
        audio::revoke_audio_entry(reference);
    }
}

std::filesystem::path program() {
    return std::filesystem::path(KORVANEL_TEST_BUILD_DIR) / "src/main/korvanel";
}

// Names are compared exactly, including case, and the first match wins; a header that is absent
// gives an empty string.
std::string header_of(const testing::StandInRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return {};
}

// The program itself as the worker, its audio from the loopback media host.
class ProgramAsWorker : public ScriptedWorker {
protected:
    // The audio is loaded and the certificate authority made before the server, whose handler
    // reads the file and whose certificate the authority issues. The variables set last need the
    // server's port.
    void SetUp() override {
        file = test_audio::fixture_bytes("music_clip_95s_stereo.m4a");
        ca = std::make_unique<testing::TestCa>(root.path());
        server = std::make_unique<testing::HttpsStandIn>(
            ca->issue({"rr3.googlevideo.com"}), [this](const testing::StandInRequest& r) {
                const std::string range = header_of(r, "range");
                const auto dash = range.find('-');
                // Expects a closed range: for "bytes=0-99" the dash is at 7, so the first number
                // is the one character at 6. The last position is inclusive and is held to the end
                // of the file, which is why the body below runs to b + 1.
                const std::uint64_t a = std::stoull(range.substr(6, dash - 6));
                const std::uint64_t b = std::min<std::uint64_t>(std::stoull(range.substr(dash + 1)), file.size() - 1);
                // Only the letter case of the type differs, which is enough for the worker to
                // refuse the source.
                const std::string type = r.target.find("mime=upper") != std::string::npos ? "audio/MP4" : "audio/mp4";
                return testing::StandInResponse{
                    206,
                    {{"content-type", type},
                     {"content-range",
                      "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(file.size())}},
                    std::string(file.begin() + static_cast<std::ptrdiff_t>(a),
                                file.begin() + static_cast<std::ptrdiff_t>(b + 1))};
            });
        ::setenv("KORVANEL_TEST_RESOLVE", ("rr3.googlevideo.com:443:127.0.0.1:" + std::to_string(server->port())).c_str(),
                 1);
        ::setenv("KORVANEL_TEST_CA_FILE", ca->ca_file().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KORVANEL_TEST_RESOLVE");
        ::unsetenv("KORVANEL_TEST_CA_FILE");
    }
    // The window is given twice: inside the request for the worker, and in the launch settings for
    // the parent to check the answer against. Both must come from the same window, or a correct
    // answer would be refused.
    WorkerLaunch request(const std::string& query, const ClipWindow& window) {
        WorkerLaunch l = launch_of(program());
        DecodeRequest r;
        r.video_id = "dQw4w9WgXcQ";
        r.source_url = "https://rr3.googlevideo.com/videoplayback?" + query;
        r.duration_ms = 95'000;
        r.start_ms = window.start_ms;
        r.end_ms = window.end_ms;
        l.request = write_decode_request(r);
        l.window = window;
        return l;
    }
    std::vector<std::uint8_t> file;
    std::unique_ptr<testing::TestCa> ca;
    // Declared last and so destroyed first, before the file that its handler reads.
    std::unique_ptr<testing::HttpsStandIn> server;
};

TEST_F(ProgramAsWorker, SixtyToNinetySecondsAreOneMillionThreeHundredTwentyThreeThousandFrames) {
    auto window = validate_request(DecodeRequest{2, "dQw4w9WgXcQ", "https://rr3.googlevideo.com/v", 95'000, 60'000, 90'000});
    ASSERT_TRUE(window.ok());
    auto clip = launch_decode_worker(request("id=1", *window));
    ASSERT_TRUE(clip.ok()) << clip.error().code() << " " << clip.error().message();
    // 30,000 ms at 44,100 Hz is 1,323,000 frames; at 2 channels of 2 bytes that is 5,292,000
    // bytes, plus 44 of header.
    EXPECT_EQ(clip->frames, 1'323'000u);
    EXPECT_EQ(clip->size, 5'292'044u);
    EXPECT_EQ(clip->duration_ms, 30'000u);
    EXPECT_EQ(clip->sample_rate, 44'100u);
    EXPECT_EQ(clip->channels, 2u);
    EXPECT_EQ(clip->stats.source_total_bytes, file.size());
    EXPECT_GE(clip->stats.pages, 1u);
}

TEST_F(ProgramAsWorker, RefusalsComeBackAsTheirCodes) {
    auto window = validate_request(DecodeRequest{2, "dQw4w9WgXcQ", "https://rr3.googlevideo.com/v", 95'000, 0, 1'000});
    ASSERT_TRUE(window.ok());
    WorkerLaunch upper = request("mime=upper", *window);
    auto clip = launch_decode_worker(upper);
    ASSERT_FALSE(clip.ok());
    EXPECT_EQ(clip.error().code(), "music_clip_source_mime_invalid");

    WorkerLaunch oversized = request("id=1", *window);
    // One byte over the limit, while the window stays valid, so the refusal concerns the request's
    // size or content and not the range asked for.
    oversized.request = std::string(kMaxRequestBytes + 1, ' ');
    clip = launch_decode_worker(oversized);
    ASSERT_FALSE(clip.ok());
    EXPECT_EQ(clip.error().code(), "music_clip_invalid");
    EXPECT_TRUE(clips_empty());
}

}  // namespace
}  // namespace korvanel::donation_music::clip_audio
