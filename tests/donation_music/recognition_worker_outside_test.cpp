// The scan decode worker through the real binary: a request on standard
// input, the span fetched from a loopback media server under its real host
// name (through the test seam) and decoded, one framed reply on standard
// output.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "harness/https_stand_in.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"
#include "music_audio_fixture.h"

namespace korvanel::donation_music {
namespace {

using testing::HttpsStandIn;
using testing::StandInRequest;
using testing::StandInResponse;

// Runs the real program as a child process and judges it by what it prints, its exit code and the
// requests the loopback server saw. SetUp loads an audio clip and serves it in byte ranges, with
// one path that redirects to itself. A test builds request JSON, run() passes it on standard input
// along with the variables that lead the worker to the server, then splits the framed reply into
// header and PCM length. The last test starts the whole program on a damaged data file and asks it
// over HTTP.
std::string header_of(const StandInRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return {};
}

// The header must hold a closed range that starts inside the file: the start is read after the six
// characters of "bytes=", the end after the dash, and an open end would make stoull throw. For
// "bytes=0-65535" the dash is at index 7, so the start is "0". Both ends are inclusive, hence the
// + 1 in the body's length.
StandInResponse ranged(const StandInRequest& r, const std::string& file) {
    const std::string range = header_of(r, "range");
    const auto dash = range.find('-');
    const std::uint64_t a = std::stoull(range.substr(6, dash - 6));
    const std::uint64_t b = std::min<std::uint64_t>(std::stoull(range.substr(dash + 1)), file.size() - 1);
    return {206,
            {{"content-type", "audio/mp4"},
             {"content-range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(file.size())}},
            file.substr(a, b - a + 1)};
}

struct Reply {
    int exit_code = -1;
    std::string raw;
    Json header;
    std::size_t pcm_bytes = 0;
};

class RecognitionWorkerFromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        const auto bytes = test_audio::fixture_bytes("music_clip_3s_mono_faststart.m4a");
        clip.assign(bytes.begin(), bytes.end());
        ca = std::make_unique<testing::TestCa>(root.path());
        server = std::make_unique<HttpsStandIn>(ca->issue({"rr1.googlevideo.com"}), [this](const StandInRequest& r) {
            const std::string path = r.target.substr(0, r.target.find('?'));
            if (path == "/clip") return ranged(r, clip);
            if (path == "/loop") return StandInResponse{302, {{"location", "https://rr1.googlevideo.com/loop"}}, ""};
            return StandInResponse{404, {}, "missing"};
        });
    }

    Reply run(const std::string& request, std::vector<std::string> args = {"--music-recognition-decode-worker"}) {
        testing::ProgramOptions options;
        options.args = std::move(args);
        options.stdin_text = request;
        // Maps port 443 of the media host to the port the server listens on. Its certificate is
        // issued for that host name, and the CA file passed beside it belongs to the CA that
        // issued it.
        options.env = {{"KORVANEL_TEST_RESOLVE", "rr1.googlevideo.com:443:127.0.0.1:" + std::to_string(server->port())},
                       {"KORVANEL_TEST_CA_FILE", ca->ca_file().string()}};
        const auto run = testing::run_program(options);
        Reply reply;
        reply.exit_code = run.exit_code;
        reply.raw = run.stdout_text;
        if (reply.raw.size() >= 4) {
            const auto* b = reinterpret_cast<const std::uint8_t*>(reply.raw.data());
            // The length is little-endian and counts the header alone, so bytes 2C 01 00 00 mean
            // 300. The top byte is widened first because shifting a promoted int by 24 could reach
            // the sign bit.
            const std::uint32_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
            if (reply.raw.size() >= 4 + n) {
                auto parsed = parse_json(reply.raw.substr(4, n));
                if (parsed) reply.header = *parsed;
                reply.pcm_bytes = reply.raw.size() - 4 - n;
            }
        }
        return reply;
    }

    // The tests edit this text by position: the schema digit must stay at index 10 and the closing
    // brace must stay last, or the schema and padding cases would change something else.
    static std::string request(std::uint64_t start, std::uint64_t end, const std::string& path = "/clip",
                               std::uint64_t duration = 3000, const std::string& extra = "") {
        return "{\"schema\":1,\"videoId\":\"dQw4w9WgXcQ\",\"sourceUrl\":\"https://rr1.googlevideo.com" + path +
               "?id=1\",\"durationMs\":" + std::to_string(duration) + ",\"startMs\":" + std::to_string(start) +
               ",\"endMs\":" + std::to_string(end) + extra + "}";
    }

    // Members are destroyed in reverse order, so the server goes first, while the clip its handler
    // reads and the CA's folder still exist. Keep the clip above it.
    std::string clip;
    testing::TempRoot root;
    std::unique_ptr<testing::TestCa> ca;
    std::unique_ptr<HttpsStandIn> server;
};

TEST_F(RecognitionWorkerFromOutside, TwoSecondsGiveExactly88200SamplesAfterTheHeader) {
    // Exactly 32,768 bytes, padded with a key the request does not define.
    std::string text = request(500, 2500);
    // The comma, key, colon and quotes add 13 characters around the filler, and inserting before
    // the closing brace keeps the JSON whole: a request of 150 bytes takes 32,605 x's.
    text.insert(text.size() - 1, ",\"unknown\":\"" + std::string(32'768 - text.size() - 13, 'x') + "\"");
    ASSERT_EQ(text.size(), 32'768U);
    const Reply reply = run(text);
    EXPECT_EQ(reply.exit_code, 0);
    ASSERT_TRUE(reply.header.is_object()) << reply.raw.size();
    EXPECT_EQ(reply.header.value("ok", false), true) << reply.header.dump();
    EXPECT_TRUE(reply.header["code"].is_null());
    // Two seconds at 44,100 mono samples a second are 88,200, and at two bytes each 176,400.
    EXPECT_EQ(reply.header["samples"], 88'200);
    EXPECT_EQ(reply.pcm_bytes, 176'400U);
    EXPECT_EQ(reply.header["sourceTotalBytes"], clip.size());
    EXPECT_GE(reply.header["pages"].get<int>(), 1);
    EXPECT_EQ(reply.header["fetchedBytes"], clip.size());
    // Keys in the reply's own order.
    const std::string header_text = reply.raw.substr(4, reply.raw.size() - 4 - reply.pcm_bytes);
    // rfind with position 0 can match at the very start alone, which makes it a prefix test.
    // networkMs varies between runs, so the text is pinned up to its value.
    EXPECT_EQ(header_text.rfind("{\"schema\":1,\"ok\":true,\"code\":null,\"samples\":88200,\"networkMs\":", 0), 0U) << header_text;
    // The decoded audio is sound, not silence.
    std::int64_t energy = 0;
    for (std::size_t i = 4 + header_text.size(); i + 1 < reply.raw.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(reply.raw[i]) |
                                                 (static_cast<std::uint8_t>(reply.raw[i + 1]) << 8));
        energy += std::int64_t{v} * v;
    }
    EXPECT_GT(energy, 0);
}

TEST_F(RecognitionWorkerFromOutside, RefusedRequestsAnswerWithZeroStatisticsTable) {
    struct Case {
        const char* name;
        std::string text;
        const char* code;
    };
    std::string oversized = request(0, 2000);
    oversized.insert(oversized.size() - 1, ",\"pad\":\"" + std::string(32'769 - oversized.size() - 9, 'x') + "\"");
    // The 36,001 ms row declares a 40,000 ms video so that the span's length, not the video's end,
    // is what is wrong. The row for audio that ends early declares 10,000 ms for a like reason:
    // the span fits the declared duration, and the three-second clip is what runs out.
    const Case table[] = {
        {"span of 1,999 ms", request(0, 1999), "music_recognition_decode_failed"},
        {"span of 36,001 ms", request(0, 36'001, "/clip", 40'000), "music_recognition_decode_failed"},
        {"schema 2", std::string(request(0, 2000)).replace(10, 1, "2"), "music_recognition_decode_failed"},
        {"end past the video", request(1500, 3500), "music_recognition_decode_failed"},
        {"http source", [] {
             std::string s = request(0, 2000);
             return s.replace(s.find("https"), 5, "http");
         }(), "music_recognition_decode_failed"},
        {"32,769 bytes", oversized, "music_recognition_decode_failed"},
        {"not JSON", "{", "music_recognition_decode_failed"},
        {"audio ends before the span", request(2000, 4000, "/clip", 10'000), "music_recognition_incomplete"},
        {"redirect loop", request(0, 2000, "/loop"), "music_recognition_source_unavailable"},
    };
    ASSERT_EQ(oversized.size(), 32'769U);
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        const Reply reply = run(c.text);
        // A refusal is an answer too, so the process still ends with 0; the caller tells it by ok
        // and code in the header.
        EXPECT_EQ(reply.exit_code, 0);
        ASSERT_TRUE(reply.header.is_object());
        EXPECT_EQ(reply.header["ok"], false);
        EXPECT_EQ(reply.header["code"], c.code);
        for (const char* key : {"samples", "networkMs", "fetchedBytes", "pages", "sourceTotalBytes"}) {
            EXPECT_EQ(reply.header[key], 0) << key;
        }
        EXPECT_EQ(reply.pcm_bytes, 0U);
    }
}

TEST_F(RecognitionWorkerFromOutside, AFurtherArgumentEndsWithCodeTwoAndNothingWritten) {
    const Reply reply = run(request(0, 2000), {"--music-recognition-decode-worker", "extra"});
    EXPECT_EQ(reply.exit_code, 2);
    EXPECT_TRUE(reply.raw.empty());
    // The request itself is well formed, so zero fetches show that the extra argument stops the
    // run before any media is asked for.
    EXPECT_EQ(server->request_count(), 0U);
}

// The denied recordings are read when the program starts: a damaged file is
// reported and left as it is, and the program serves all the same.
TEST(DeniedRecordingsFromOutside, ADamagedFileIsReportedAndKeptWhileTheProgramServes) {
    testing::TempRoot root;
    root.write("data/music-local-fingerprint/denied-recordings-v1.json", "{\"schema\":1");
    auto app = testing::RunningProgram::start({.args = {"--console"}, .root = root.path()});
    ASSERT_TRUE(app->wait_for_health(std::chrono::seconds(30))) << app->stderr_text();
    EXPECT_TRUE(app->wait_for_stdout("denied recordings unusable", std::chrono::seconds(5))) << app->stdout_text();
    EXPECT_NE(app->stdout_text().find("loadStatus=\"corrupt\""), std::string::npos);
    EXPECT_EQ(root.read("data/music-local-fingerprint/denied-recordings-v1.json"), "{\"schema\":1");
    // The dashboard reads the same through the music routes, with the limits.
    auto answer = testing::http_get(app->base_url() + "/api/music/deny-list");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 200) << answer->body;
    // With exceptions off, a body that is not JSON yields a discarded value instead of a throw,
    // and the failing checks can still print the body.
    const Json list = Json::parse(answer->body, nullptr, false);
    EXPECT_EQ(list["loadStatus"], "corrupt") << answer->body;
    EXPECT_EQ(list["recordings"], 0);
    EXPECT_TRUE(list["lastEviction"].is_null());
    EXPECT_EQ(list["limits"], (Json{{"recordings", 256}, {"windows", 256}, {"landmarks", 500'000}}));
}

}  // namespace
}  // namespace korvanel::donation_music
