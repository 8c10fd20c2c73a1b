// The installer's download against a TLS stand-in reached under a real-looking
// host name through the test seam: scripted answers per request, a log of the
// Range and Authorization headers each request carried, an injected sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "harness/harness.h"
#include "tts/installer/download.h"

namespace korvanel::tts::installer {
namespace {

namespace fs = std::filesystem;
using testing::StandInRequest;
using testing::StandInResponse;

const std::string host = "downloads.example.test";
const std::string cdn = "cdn.example.test";

// The letters advance by 7 per byte, and i / 253 shifts the pattern once every 253 bytes, so a
// resume at a wrong offset gives other bytes and another digest. Byte 1 is 'h'; byte 253 gives
// (1771 + 1) % 26 = 4, 'e', where the unshifted pattern would give 'd'.
std::string payload(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 253) % 26);
    return out;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are on disk when this returns.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, so a comparison with the expected body fails instead of
// throwing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An optional left empty means the request carried no such header, which the tests check as
// strictly as a present value.
struct Seen {
    std::string target;
    std::optional<std::string> range;
    std::optional<std::string> authorization;
    std::string host;
};

// Each test hands run() a script with one answer per expected request, then compares what the
// server logged, what the hooks recorded and which files are left under root_.
class DownloadTest : public ::testing::Test {
public:
    void SetUp() override {
        ca_ = std::make_unique<testing::TestCa>(root_.path());
        // One server answers under both host names, so a redirect from one to the other stays on
        // it and only the logged Host header tells them apart.
        server_ = std::make_unique<testing::HttpsStandIn>(ca_->issue({host, cdn}), [this](const StandInRequest& r) {
            std::lock_guard lock(mutex_);
            Seen seen{r.target, {}, {}, {}};
            // Names are compared in lower case only, and a repeated header keeps its last value.
            for (const auto& [n, v] : r.headers) {
                if (n == "range") seen.range = v;
                if (n == "authorization") seen.authorization = v;
                if (n == "host") seen.host = v;
            }
            seen_.push_back(seen);
            // The position in seen_ picks the step, so a test that runs a second script must clear
            // seen_ first. Otherwise the next request would be numbered after the old ones and
            // skip the script's first steps.
            const std::size_t i = seen_.size() - 1;
            if (i < script_.size()) return script_[i](seen);
            // A request beyond the script is still logged, so it shows up in the tests that check
            // seen_.size().
            return StandInResponse{500, {}, "script ran out"};
        });
        // Each entry maps a name at port 443 to the loopback port the server got, which lets the
        // tests use plain https URLs without a port.
        const std::string port = std::to_string(server_->port());
        ::setenv("KORVANEL_TEST_RESOLVE", (host + ":443:127.0.0.1:" + port + "," + cdn + ":443:127.0.0.1:" + port).c_str(), 1);
        ::setenv("KORVANEL_TEST_CA_FILE", ca_->ca_file().c_str(), 1);
    }
    // The variables belong to the whole process and would otherwise send later tests to a server
    // that is gone.
    void TearDown() override {
        ::unsetenv("KORVANEL_TEST_RESOLVE");
        ::unsetenv("KORVANEL_TEST_CA_FILE");
    }

    using Step = std::function<StandInResponse(const Seen&)>;

    // Only script_ is replaced here. The request log, waits, progress and cancel flag carry over
    // from an earlier run in the same test. The expected size and digest come from body_, so a
    // script succeeds only if it delivers exactly those bytes.
    Status run(std::vector<Step> script, const std::optional<std::string>& bearer = std::nullopt) {
        script_ = std::move(script);
        DownloadSpec spec{"https://" + host + "/files/uv.zip", bearer, target(), body_.size(), crypto::sha256_hex(body_)};
        for (char& c : spec.sha256) c = static_cast<char>(std::toupper(c));  // either case is accepted
        DownloadHooks hooks;
        // Waits are recorded and return at once, so a schedule of minutes costs the test nothing.
        hooks.sleep = [this](std::chrono::seconds s) { sleeps_.push_back(s.count()); };
        hooks.progress = [this](std::uint64_t b) {
            // The flag stays set once any report falls below the one before it, even if later
            // reports climb again.
            if (!progress_.empty() && b < progress_.back()) progress_went_down_ = true;
            progress_.push_back(b);
            if (b >= cancel_at_) cancelled_ = true;
        };
        hooks.cancelled = [this] { return cancelled_.load(); };
        // An empty sleep hook leaves the waiting to download_file itself, which is what the stop
        // test needs to interrupt.
        if (real_waits_) hooks.sleep = nullptr;
        return download_file(client_, spec, hooks);
    }

    fs::path target() const { return root_.path() / "engine" / "tools" / "uv.zip"; }
    fs::path part() const { return root_.path() / "engine" / "tools" / "uv.zip.part"; }

    // A whole body, or the tail from a Range header's start as a 206.
    Step serve() const {
        // The body is copied into the closure because the step is stored in script_ and called
        // later from the server's handler.
        return [body = body_](const Seen& s) {
            if (!s.range) return StandInResponse{200, {}, body};
            // Skips the six characters of "bytes="; stoul then stops at the dash, so
            // "bytes=100000-" gives 100000.
            const std::size_t from = std::stoul(s.range->substr(6));
            return StandInResponse{206, {}, body.substr(from)};
        };
    }
    static Step answer(int status, net::HeaderList headers = {}) {
        return [=](const Seen&) { return StandInResponse{status, headers, "refused"}; };
    }
    // Announces the full length but sends fewer bytes, so the client can tell that the connection
    // ended early.
    Step cut_after(std::size_t bytes) const {
        return [body = body_, bytes](const Seen&) {
            StandInResponse r{200, {}, body.substr(0, bytes)};
            r.announced_length = body.size();
            return r;
        };
    }
    // Ignores any Range header, which makes it both the wrong-content answer and the server that
    // replies 200 to a resume.
    Step whole(std::string body) const {
        return [body](const Seen&) { return StandInResponse{200, {}, body}; };
    }

    testing::TempRoot root_;
    std::unique_ptr<testing::TestCa> ca_;
    std::unique_ptr<testing::HttpsStandIn> server_;
    // Built with the fixture, before SetUp sets the environment variables, so their values are in
    // place only by the time of the first request.
    net::HttpClient client_ = make_installer_client();
    std::mutex mutex_;
    std::vector<Step> script_;
    std::vector<Seen> seen_;
    std::vector<long long> sleeps_;
    std::vector<std::uint64_t> progress_;
    bool progress_went_down_ = false;
    std::uint64_t cancel_at_ = UINT64_MAX;
    // Atomic because the stop test sets it from a second thread while the download polls it.
    std::atomic<bool> cancelled_{false};
    bool real_waits_ = false;
    const std::string body_ = payload(300'000);
};

// The program stops: mid-body, and during a real wait between attempts.
TEST_F(DownloadTest, AStoppingProgramEndsTheTransferAndTheWaitKeepingThePart) {
    // The first report of at least one byte cancels. At 16,384 bytes a chunk the body takes 19
    // chunks with 20 ms delays, so the stop lands well before the end.
    cancel_at_ = 1;
    StandInResponse slow{200, {}, body_};
    slow.chunked = true;
    slow.chunk_size = 16'384;
    slow.chunk_delay = std::chrono::milliseconds(20);
    auto stopped = run({[slow](const Seen&) { return slow; }});
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code(), "download_cancelled:uv.zip");
    EXPECT_TRUE(fs::exists(part())) << "the next install resumes";
    EXPECT_EQ(seen_.size(), 1u);

    cancel_at_ = UINT64_MAX;
    cancelled_ = false;
    // Restarts the script index, so the 503 below answers the next request.
    seen_.clear();
    real_waits_ = true;
    std::thread stop([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled_ = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto waited = run({answer(503, {{"retry-after", "60"}})});
    // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
    // joinable thread terminates the process.
    stop.join();
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().code(), "download_cancelled:uv.zip");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the 60 s wait held the stop";
}

// The suffix is added after the existing extension, so the final name stays readable in the part
// name. A name without an extension gets ".bin" first.
TEST(DownloadPartPath, KeepsTheExtensionOrUsesBin) {
    EXPECT_EQ(part_path_for("tools/uv.zip"), fs::path("tools/uv.zip.part"));
    EXPECT_EQ(part_path_for("models/config.json"), fs::path("models/config.json.part"));
    EXPECT_EQ(part_path_for("models/model"), fs::path("models/model.bin.part"));
}

TEST_F(DownloadTest, CutBodyResumesWithRangeAndVerifies) {
    ASSERT_TRUE(run({cut_after(100'000), serve()}).ok());
    EXPECT_EQ(read_file(target()), body_);
    EXPECT_FALSE(fs::exists(part()));
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_FALSE(seen_[0].range);
    // The resume starts at the first missing byte: offsets 0 to 99,999 are already in the part
    // file.
    EXPECT_EQ(seen_[1].range, "bytes=100000-");
    EXPECT_EQ(sleeps_, (std::vector<long long>{2}));
    EXPECT_FALSE(progress_went_down_);
    // The last report is the full size although the second answer held only 200,000 bytes, so
    // progress counts the resumed part too.
    EXPECT_EQ(progress_.back(), body_.size());
}

// The scripts are empty, so any request would be counted and answered with 500. First the target
// alone satisfies the download, then a complete part file is turned into the target.
TEST_F(DownloadTest, VerifiedTargetOrPartCostsNoRequest) {
    write_file(target(), body_);
    ASSERT_TRUE(run({}).ok());
    EXPECT_EQ(server_->request_count(), 0u);
    EXPECT_EQ(progress_, (std::vector<std::uint64_t>{body_.size()}));

    fs::remove(target());
    write_file(part(), body_);
    ASSERT_TRUE(run({}).ok());
    EXPECT_EQ(server_->request_count(), 0u);
    EXPECT_EQ(read_file(target()), body_);
    EXPECT_FALSE(fs::exists(part()));
}

TEST_F(DownloadTest, WrongTargetIsReplaced) {
    // The size matches, so only the digest can reveal the wrong content.
    write_file(target(), std::string(body_.size(), 'z'));
    ASSERT_TRUE(run({serve()}).ok());
    EXPECT_EQ(read_file(target()), body_);
}

TEST_F(DownloadTest, DefiniteRefusalFailsAtOnce) {
    const Status s = run({answer(404)});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), "download_http_status:uv.zip:404");
    EXPECT_EQ(server_->request_count(), 1u);
    EXPECT_TRUE(sleeps_.empty());
}

// A wait of 500 s is capped at 120, and " +7 " is read as 7 despite the spaces and sign. The date
// form is not used as a number, so the third wait falls back to the regular schedule, whose third
// step is 8.
TEST_F(DownloadTest, RetryAfterDecidesTheWait) {
    const Status s = run({answer(429, {{"retry-after", "500"}}), answer(503, {{"retry-after", " +7 "}}),
                          answer(408, {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}), serve()});
    ASSERT_TRUE(s.ok()) << s.error().code();
    EXPECT_EQ(sleeps_, (std::vector<long long>{120, 7, 8}));
    EXPECT_EQ(read_file(target()), body_);
}

TEST_F(DownloadTest, EveryAttemptWrongDigestFailsWithTheLastErrorAndNoPartFile) {
    const std::string wrong(body_.size(), 'q');
    std::vector<Step> script(8, whole(wrong));
    const Status s = run(script);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), "download_checksum_mismatch:uv.zip");
    EXPECT_EQ(server_->request_count(), 8u);
    // Eight attempts have seven waits between them, 165 s in total, and none follows the last
    // failure.
    EXPECT_EQ(sleeps_, (std::vector<long long>{2, 4, 8, 16, 30, 45, 60}));
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(DownloadTest, PartFileCases) {
    // An empty part means no part file is written, and ranges holds one entry per expected
    // request, with nullopt where no Range may be sent.
    struct Case {
        std::string label;
        std::string part;
        std::function<std::vector<Step>(DownloadTest&)> script;
        std::vector<std::optional<std::string>> ranges;
        std::vector<long long> sleeps;
    };
    const std::vector<Case> cases = {
        {"longer than expected: starts over", body_ + "extra", [](DownloadTest& t) { return std::vector{t.serve()}; },
         {std::nullopt}, {}},
        {"Range answered with 200: written from byte 0", std::string(1000, 'z'),
         [](DownloadTest& t) { return std::vector{t.whole(t.body_)}; }, {"bytes=1000-"}, {}},
        {"416: part dropped and asked again at once", body_.substr(0, 5000),
         [](DownloadTest& t) { return std::vector{answer(416), t.serve()}; }, {"bytes=5000-", std::nullopt}, {}},
        {"short body: kept and resumed", "",
         [](DownloadTest& t) {
             // The vector type is spelled out because a bare lambda and a Step have different
             // types and cannot be deduced together. The answer is a complete response of 1,234
             // bytes, short only against the expected size.
             return std::vector<Step>{[&t](const Seen&) { return StandInResponse{200, {}, t.body_.substr(0, 1234)}; },
                                      t.serve()};
         },
         {std::nullopt, "bytes=1234-"}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the previous case's target, which would otherwise verify and leave this case
        // without any request.
        fs::remove_all(root_.path() / "engine");
        seen_.clear();
        sleeps_.clear();
        if (!c.part.empty()) write_file(part(), c.part);
        const Status s = run(c.script(*this));
        ASSERT_TRUE(s.ok()) << s.error().code();
        EXPECT_EQ(read_file(target()), body_);
        ASSERT_EQ(seen_.size(), c.ranges.size());
        for (std::size_t i = 0; i < c.ranges.size(); ++i) EXPECT_EQ(seen_[i].range, c.ranges[i]) << i;
        EXPECT_EQ(sleeps_, c.sleeps);
    }
}

TEST_F(DownloadTest, BearerGoesToTheHostAndPlainHttpIsRefused) {
    ASSERT_TRUE(run({serve()}, std::string("lease-token")).ok());
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].authorization, "Bearer lease-token");

    // The size and digest are never compared here, because the scheme is refused before anything
    // is fetched. The log staying at one entry shows that no request went out.
    DownloadSpec plain{"http://" + host + "/files/uv.zip", std::nullopt, root_.path() / "plain.zip", 1, std::string(64, '0')};
    DownloadHooks no_wait;
    no_wait.sleep = [](std::chrono::seconds) {};
    const Status s = download_file(client_, plain, no_wait);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), "download_transport_failed:plain.zip:request");
    EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(DownloadTest, RedirectsStayHttpsAndTheBearerStaysWithItsHost) {
    const auto to = [](std::string location) {
        return [location](const Seen&) { return StandInResponse{302, {{"location", location}}, ""}; };
    };
    ASSERT_TRUE(run({to("https://" + cdn + "/blob/uv.zip"), serve()}, std::string("lease-token")).ok());
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].authorization, "Bearer lease-token");
    EXPECT_EQ(seen_[1].host, cdn);
    EXPECT_FALSE(seen_[1].authorization);
    EXPECT_EQ(read_file(target()), body_);

    // With the verified target still in place the second run would succeed without following the
    // redirect.
    fs::remove(target());
    seen_.clear();
    const Status s = run({to("http://" + cdn + "/blob/uv.zip")}, std::string("lease-token"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), "download_transport_failed:uv.zip:request");
    EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(DownloadTest, ModelFilesInOrderStoppingAtTheFirstFailure) {
    // The base ends in a slash here and has none below; both must give a single slash before the
    // repository name.
    EXPECT_EQ(model_file_url("https://hub.example.test/", "org/model", std::string(40, 'c'), "onnx_int8/config.json"),
              "https://hub.example.test/org/model/resolve/" + std::string(40, 'c') + "/onnx_int8/config.json?download=true");
    const std::string a = payload(1000), b = payload(2000);
    const std::string base = "https://" + host;
    // Two good files come before a third that is refused, so the run shows that finished files
    // survive a later failure.
    const std::vector<ModelDownload> rows = {
        {model_file_url(base, "org/model", "r1", "a.onnx"), "models/a.onnx", a.size(), crypto::sha256_hex(a)},
        {model_file_url(base, "org/codec", "r2", "b.data"), "models/codec/b.data", b.size(), crypto::sha256_hex(b)},
        {model_file_url(base, "org/codec", "r2", "c.json"), "models/codec/c.json", 1, std::string(64, '0')},
    };
    // Set directly because run() builds a single-file spec, while this test calls the multi-file
    // function itself.
    script_ = {whole(a), whole(b), answer(404)};
    DownloadHooks hooks;
    hooks.sleep = [this](std::chrono::seconds s) { sleeps_.push_back(s.count()); };
    hooks.progress = [this](std::uint64_t bytes) { progress_.push_back(bytes); };
    const fs::path engine = root_.path() / "engine";
    const Status s = download_model_files(client_, engine, rows, hooks);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), "download_http_status:c.json:404");
    ASSERT_EQ(seen_.size(), 3u);
    EXPECT_EQ(seen_[0].target, "/org/model/resolve/r1/a.onnx?download=true");
    EXPECT_FALSE(seen_[0].authorization);
    EXPECT_EQ(read_file(engine / "models" / "a.onnx"), a);
    EXPECT_EQ(read_file(engine / "models" / "codec" / "b.data"), b);
    // Progress runs across the files rather than restarting with each one: 1,000 after the first,
    // 3,000 after the second.
    EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
    EXPECT_EQ(progress_.back(), a.size() + b.size());

    // A second run finds both files verified and asks only for the third.
    seen_.clear();
    script_ = {answer(404)};
    EXPECT_FALSE(download_model_files(client_, engine, rows, hooks).ok());
    EXPECT_EQ(seen_.size(), 1u);
}

}  // namespace
}  // namespace korvanel::tts::installer
