// Pages of the upstream audio file read from a loopback media server under
// its real host name (through the test seam): ranged answers through the
// paged source, the hand-followed redirects counted at the server, and the
// answers refused on their head or their body.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/net/http_client.h"
#include "donation_music/upstream_fetch/fetch.h"
#include "harness/https_stand_in.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"

namespace korvanel::donation_music::audio::upstream {
namespace {

using testing::HttpsStandIn;
using testing::StandInRequest;
using testing::StandInResponse;

// More than one page and less than two, so a full read needs a second, shorter range.
constexpr std::size_t kFileSize = 300'000;

// The term i * 13 alone repeats every 256 bytes, so a page read from a wrong offset could look
// right. Adding i / 977 shifts the pattern: byte 0 is 0, while byte 262,144, where the second page
// starts, is 268 mod 256 = 12.
std::string file_bytes() {
    std::string s(kFileSize, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 13 + i / 977);
    return s;
}

// The comparison is exact, so callers pass lower-case names. A missing header gives an empty
// string, on which the substr calls in ranged() would throw; paths served by it need a range
// header.
std::string header_of(const StandInRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return {};
}

// "bytes=A-B" served from the file as a 206.
StandInResponse ranged(const StandInRequest& r, const std::string& file, net::HeaderList extra = {}) {
    const std::string range = header_of(r, "range");
    const auto dash = range.find('-');
    // Skips the six characters of "bytes=". For "bytes=262144-299999" the dash is at 12, so six
    // digits are taken from position 6.
    const std::uint64_t a = std::stoull(range.substr(6, dash - 6));
    std::uint64_t b = std::stoull(range.substr(dash + 1));
    // A range may ask past the end; the answer then stops at the last byte, as content-range
    // reports.
    b = std::min<std::uint64_t>(b, file.size() - 1);
    net::HeaderList headers = {{"content-type", "audio/mp4"},
                               {"content-range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                                     std::to_string(file.size())}};
    // Appended without replacing, so an extra content-type travels as a second header. The
    // /two-types path relies on this.
    headers.insert(headers.end(), extra.begin(), extra.end());
    return {206, headers, file.substr(a, b - a + 1)};
}

class UpstreamFetch : public ::testing::Test {
protected:
    void SetUp() override {
        ca = std::make_unique<testing::TestCa>(root.path());
        // The certificate names the real media host, so the client can verify it although the
        // connection goes to loopback.
        server = std::make_unique<HttpsStandIn>(ca->issue({"rr1.googlevideo.com"}), [this](const StandInRequest& r) {
            const std::string path = r.target.substr(0, r.target.find('?'));
            if (path == "/file") return ranged(r, file);
            // An endless chain: /r0 points to /r1, /r1 to /r2 and so on. Only the client's limit
            // ends it.
            if (path.rfind("/r", 0) == 0) {
                const int n = std::stoi(path.substr(2));
                return StandInResponse{302, {{"location", "/r" + std::to_string(n + 1)}}, ""};
            }
            if (path == "/loop") return StandInResponse{302, {{"location", "https://rr1.googlevideo.com/loop"}}, ""};
            if (path == "/gone") return StandInResponse{416, {{"content-range", "bytes */300000"}}, ""};
            if (path == "/gzip") return ranged(r, file, {{"content-encoding", "gzip"}});
            if (path == "/two-types") return ranged(r, file, {{"content-type", "audio/mp4"}});
            // The head stays valid while the body is one byte short of its content-range. Chunked
            // framing has no content-length, so the gap shows only when the body is counted
            // against the range.
            if (path == "/short") {
                StandInResponse out = ranged(r, file);
                out.body.pop_back();
                out.chunked = true;
                return out;
            }
            if (path == "/elsewhere") return StandInResponse{302, {{"location", "https://example.com/x"}}, ""};
            return StandInResponse{404, {}, "missing"};
        });
        ::setenv("KORVANEL_TEST_RESOLVE", ("rr1.googlevideo.com:443:127.0.0.1:" + std::to_string(server->port())).c_str(), 1);
        ::setenv("KORVANEL_TEST_CA_FILE", ca->ca_file().c_str(), 1);
    }
    // The variables belong to the whole process. Left set, they would reach later tests such as
    // UpstreamResolve, which needs to run without a mapping.
    void TearDown() override {
        ::unsetenv("KORVANEL_TEST_RESOLVE");
        ::unsetenv("KORVANEL_TEST_CA_FILE");
    }

    Result<range_source::SourcePage> page(const std::string& path, std::uint64_t first = 0,
                                          std::uint64_t last = range_source::kPageSize - 1,
                                          std::optional<std::uint64_t> total = std::nullopt) {
        return read_source_range(client, *check_audio_host("https://rr1.googlevideo.com" + path), first, last, total);
    }

    // Declared before the server because members are destroyed in reverse order, and the server's
    // handler reads these bytes.
    const std::string file = file_bytes();
    testing::TempRoot root;
    std::unique_ptr<testing::TestCa> ca;
    std::unique_ptr<HttpsStandIn> server;
    net::HttpClient client;
};

TEST_F(UpstreamFetch, PagedSourceReadsTheWholeFileInTwoRanges) {
    const AudioUrl url = *check_audio_host("https://rr1.googlevideo.com/file?id=1");
    // Captures the client and the URL by reference, so both must outlive the source that calls it.
    range_source::PageFetch fetch = [&](std::uint64_t first, std::uint64_t last, std::optional<std::uint64_t> total) {
        return read_source_range(client, url, first, last, total);
    };
    range_source::SourceLife life;
    life.opened_at = std::chrono::steady_clock::now();
    life.expires_at = life.opened_at + std::chrono::seconds(60);
    auto source = range_source::open_range_source(fetch, life, std::make_shared<range_source::SourceStats>());
    ASSERT_TRUE(source.ok()) << source.error().code();
    EXPECT_EQ((*source)->total_bytes(), kFileSize);
    std::string read(kFileSize, '\0');
    ASSERT_TRUE((*source)->read_exact(std::span(reinterpret_cast<std::uint8_t*>(read.data()), read.size())).ok());
    EXPECT_EQ(read, file);
    // Exactly two requests: asking again for the page that revealed the size, or reading in
    // smaller pieces, would raise the count.
    EXPECT_EQ(server->request_count(), 2u);
}

// The requests go to /r0 through /r5, which takes five redirects. The answer from /r5 names /r6,
// and that sixth hop is refused before a seventh request is sent.
TEST_F(UpstreamFetch, SixthRedirectIsRefusedAfterSixRequests) {
    auto chain = page("/r0");
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.error().code(), "music_audio_redirect_limit");
    EXPECT_EQ(server->request_count(), 6u);
}

TEST_F(UpstreamFetch, RefusedAnswersMapToTheirCodes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/loop", "music_audio_redirect_loop"},
        {"/gone", "music_recognition_source_range_rejected"},
        {"/gzip", "music_recognition_source_encoding_invalid"},
        {"/two-types", "music_recognition_source_unavailable"},
        {"/short", "music_recognition_source_length_invalid"},
        {"/elsewhere", "music_audio_network_blocked"},
        {"/missing", "music_recognition_source_not_found"},
    };
    for (const auto& [path, code] : cases) {
        auto got = page(path);
        ASSERT_FALSE(got.ok()) << path;
        EXPECT_EQ(got.error().code(), code) << path;
    }
    // The caller claims a total one byte above the real 300,000. The served range itself is right,
    // so only the disagreement over the total can cause the refusal.
    auto changed = page("/file", 262'144, 299'999, 300'001);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().code(), "music_recognition_source_range_invalid");
}

// A plain TEST, so the fixture's mapping is not set and the name goes through the ordinary lookup
// and address policy.
TEST(UpstreamResolve, LoopbackAnswersAreBlocked) {
    // Without a seam mapping, a name that resolves to loopback is refused.
    auto resolved = resolve_media_host("localhost");
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().code(), kNetworkBlocked);
}

}  // namespace
}  // namespace korvanel::donation_music::audio::upstream

namespace korvanel::donation_music::audio::upstream {
namespace {

TEST_F(UpstreamFetch, PeerOutsideThePinnedAddressesIsRefused) {
    net::HttpRequest req;
    req.url = "https://rr1.googlevideo.com/file";
    req.headers = {{"range", "bytes=0-9"}};
    req.pinned_addresses = {"127.0.0.2"};
    auto refused = client.perform(req);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), "http_connect_failed");
    req.pinned_addresses = {"127.0.0.2", "127.0.0.1"};
    auto accepted = client.perform(req);
    ASSERT_TRUE(accepted.ok()) << accepted.error().full_text();
    EXPECT_EQ(accepted->status, 206);
}

}  // namespace
}  // namespace korvanel::donation_music::audio::upstream
