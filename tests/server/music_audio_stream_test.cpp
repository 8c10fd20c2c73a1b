// The clip audio route over real sockets: the range table and HEAD as a
// media player sees them, a body streamed in pieces that a revocation, a
// closed lease count or a clip cut on disk ends while it is being sent.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/io_runtime.h"
#include "donation_music/clip_registry/clip_registry.h"
#include "harness/loopback_server.h"
#include "music_runtime/music_state.h"
#include "music_runtime/register.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "server/server.h"
#include "store/store.h"

namespace korvanel::server {
namespace {

namespace asio = boost::asio;
namespace audio = donation_music::audio;
using tcp = asio::ip::tcp;

// A byte of the clip at `offset`: every range can be checked in place.
char clip_byte(std::uint64_t offset) { return static_cast<char>(offset % 251); }

// One answer as read off the wire: the head, and as much of the body as the
// server sent before it closed or the declared length was in.
struct WireAnswer {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool closed = false;  // the server ended the connection
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "<none>" : it->second;
    }
};

// A bare HTTP client that shows exactly what came over the socket. Received bytes wait in pending_
// until read_head or read_body takes them, so calls must follow the wire order: send, read_head,
// then read_body for the whole body before the next request on the same connection.
class Wire {
public:
    explicit Wire(unsigned short port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // A receive that gets nothing for ten seconds fails instead of blocking, so a stalled
        // server ends in a failed check and not in a hung test.
        timeval tv{10, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // A small window, so a body well over it cannot sit whole in the
        // socket buffers while the test holds the reading back.
        int small = 16 * 1024;
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        port_ = port;
    }

    // The extra text must be whole header lines, each with its own CRLF, because the blank line
    // that ends the head follows it directly.
    void send(const std::string& method, const std::string& target, const std::string& extra = {}) {
        const std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                 "\r\n" + extra + "\r\n";
        asio::write(socket_, asio::buffer(text));
    }

    // Reads the head; the body's first bytes may come with it.
    WireAnswer read_head() {
        WireAnswer a;
        while (pending_.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) {
                // The status stays 0 here, so a connection that ends before a full head cannot
                // pass for an answer.
                a.closed = true;
                return a;
            }
        }
        const auto end = pending_.find("\r\n\r\n");
        const std::string head = pending_.substr(0, end);
        // What is left in pending_ after the head and its blank line is the start of the body.
        pending_.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
        a.status = static_cast<unsigned>(std::stoul(head.substr(9, 3)));
        // Each round starts at the CRLF before a header line. The head was cut before its final
        // CRLF, so the last header finds no next one and ends the loop.
        while (line_end != std::string::npos) {
            const std::size_t next = head.find("\r\n", line_end + 2);
            const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos
                                                                                        : next - line_end - 2);
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // Skips the colon and one space, so this expects headers written as "Name: value". A
            // repeated name keeps its last value.
            a.headers[name] = line.substr(colon + 2);
            line_end = next;
        }
        return a;
    }

    // Reads body bytes until `want` are in (or the connection ends).
    void read_body(WireAnswer& a, std::size_t want) {
        // The count is the total size of a.body and not an additional amount, so a second call
        // with a larger number continues the same body. It must not be smaller than what a.body
        // already holds.
        while (a.body.size() + pending_.size() < want) {
            if (!fill()) {
                a.closed = true;
                break;
            }
        }
        // Bytes beyond the wanted count stay in pending_, as they may belong to the next answer on
        // a kept-alive connection.
        const std::size_t take = std::min(want - a.body.size(), pending_.size());
        a.body += pending_.substr(0, take);
        pending_.erase(0, take);
    }

    WireAnswer exchange(const std::string& method, const std::string& target, const std::string& extra = {}) {
        send(method, target, extra);
        WireAnswer a = read_head();
        // A HEAD answer declares the length of the GET body but sends none, so waiting for those
        // bytes would run into the timeout.
        if (method != "HEAD" && a.headers.count("content-length") != 0) {
            read_body(a, std::stoull(a.headers["content-length"]));
        }
        return a;
    }

private:
    bool fill() {
        char buffer[65536];
        const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative value an error or the timeout. The callers treat
        // them alike, as the end of the connection.
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // Declared before the socket that is built on it, so that it is constructed first and
    // destroyed last.
    asio::io_context io_;
    tcp::socket socket_;
    unsigned short port_ = 0;
    std::string pending_;
};

// Runs a real server whose music feature shares state_ with the test. A test can therefore
// register, authorize and revoke tokens directly and watch the effect over the sockets.
class MusicAudioRoute : public ::testing::Test {
protected:
    void SetUp() override {
        // The order counts: prepare comes before root and runtime are taken from the harness, the
        // feature is added before the start, and the port is read after it. A fatal failure here
        // makes gtest skip the test body.
        auto prepared = server_.prepare("korvanel-music-audio");
        ASSERT_TRUE(prepared.ok()) << prepared.error().full_text();
        root_ = server_.root;
        runtime_ = server_.runtime;
        auto music = std::make_shared<runtime::music::MusicState>();
        music->audio = state_;
        runtime_->features->add(runtime::music::feature_over(std::move(music)));
        auto started = server_.start(io_);
        ASSERT_TRUE(started.ok()) << started.error().full_text();
        port_ = server_.port;
    }

    void TearDown() override {
        // The server gets up to five seconds to stop before the fixture lets go of the clips its
        // transfers read from.
        EXPECT_TRUE(server_.stop(io_, std::chrono::seconds(5)));
        clips_.clear();
    }

    // A registered token authorized for a clip of `size` bytes.
    std::string authorized(std::uint64_t size) {
        // The number of clips so far serves as digest and file name, so two clips in one test do
        // not collide: the first is clip-0.wav.
        const std::string digest = std::to_string(clips_.size());
        const auto path = root_ / ("clip-" + digest + ".wav");
        {
            std::ofstream out(path, std::ios::binary);
            // The block is 64,256 bytes, a multiple of 251, so writing it again and again keeps
            // the pattern of clip_byte unbroken across block borders.
            std::string block(251 * 256, '\0');
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = clip_byte(i);
            for (std::uint64_t done = 0; done < size; done += block.size()) {
                // The last write is trimmed to the size. For 1,000,000 bytes, 15 full blocks give
                // 963,840 and the last one adds 36,160.
                out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
            }
        }
        auto clip = std::make_shared<donation_music::clip_audio::DecodedClip>();
        clip->digest = digest;
        clip->path = path;
        // The writing stream went out of scope above, so its data is flushed before the file is
        // opened for reading.
        clip->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        clip->size = size;
        clip->duration_ms = 30'000;
        clip->window = donation_music::ClipWindow{0, 30'000, 30'000, false};
        clips_.push_back(clip);
        donation_music::ResolvedAudio source;
        source.video_id = "dQw4w9WgXcQ";
        source.audio_url = "https://rr1.googlevideo.com/videoplayback?id=1";
        source.duration_ms = 200'000;
        auto token = state_->register_entry(source);
        EXPECT_TRUE(token.ok());
        // The token from register_entry ties together the reference, the scanned clip and the
        // address. The reference is kept so that a test can revoke or look up the entry later
        // through references_.back().
        references_.push_back(audio::AudioReference{source, *token, state_});
        auto url = audio::authorize_clip_audio(*state_, references_.back(),
                                               audio::ScannedClip{*token, clip, 30'000, 1, 1, "loaded", false});
        EXPECT_TRUE(url.ok());
        // The ASSERT macros work just in functions that return void, so a failure is recorded by
        // EXPECT and the caller still gets a string back.
        return url.ok() ? *url : "";
    }

    static std::string message_of(const WireAnswer& a) {
        // With exceptions turned off, a body that is not JSON parses to a discarded value, which
        // is no object, and the message comes back empty.
        const auto body = nlohmann::json::parse(a.body, nullptr, false);
        return body.is_object() ? body.value("message", "") : "";
    }

    // The second argument is the clip offset of the body's first byte: for a range from 65530,
    // body[0] must be 65530 % 251 = 19. An empty body passes, so the callers check the length or
    // status as well.
    static bool bytes_are_the_clip(const std::string& body, std::uint64_t first) {
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (body[i] != clip_byte(first + i)) return false;
        }
        return true;
    }

    testing::LoopbackServer server_;
    std::filesystem::path root_;
    // Shared by the tests, so TearDown stops this fixture's server and leaves the runtime running.
    async::IoRuntime& io_ = testing::LoopbackServer::shared_io();
    std::shared_ptr<runtime::AppRuntime> runtime_;
    std::shared_ptr<audio::MusicAudioState> state_ = std::make_shared<audio::MusicAudioState>();
    std::vector<std::shared_ptr<donation_music::clip_audio::DecodedClip>> clips_;
    std::vector<audio::AudioReference> references_;
    unsigned short port_ = 0;
};

TEST_F(MusicAudioRoute, RangesAndHeadAsAMediaPlayerSeesThem) {
    const std::string url = authorized(1'000'000);
    // Here first is the clip offset where the body starts, and length is the expected
    // Content-Length. Both ends of a range count: 65530-200000 is 200000 - 65530 + 1 = 134,471
    // bytes. An end past the clip is pulled back to its last byte, 999999, while a start at
    // 1000000 has nothing to send and gives 416.
    struct Case {
        const char* range;
        unsigned status;
        const char* content_range;
        std::uint64_t first;
        std::size_t length;
    };
    const Case cases[] = {
        {"", 200, "<none>", 0, 1'000'000},
        {"bytes=0-", 206, "bytes 0-999999/1000000", 0, 1'000'000},
        {"bytes=999999-2000000", 206, "bytes 999999-999999/1000000", 999'999, 1},
        {"bytes=65530-200000", 206, "bytes 65530-200000/1000000", 65'530, 134'471},
        {"bytes=1000000-", 416, "bytes */1000000", 0, 0},
    };
    // One kept-alive connection for all of them: a body sent whole leaves it
    // usable for the next request.
    Wire wire(port_);
    for (const Case& c : cases) {
        // The row with an empty range sends no Range header at all, which gives the plain 200.
        const std::string extra = *c.range ? std::string("Range: ") + c.range + "\r\n" : "";
        WireAnswer get = wire.exchange("GET", url, extra);
        EXPECT_EQ(get.status, c.status) << c.range;
        EXPECT_EQ(get.header("content-range"), c.content_range) << c.range;
        EXPECT_EQ(get.header("content-length"), std::to_string(c.length)) << c.range;
        EXPECT_EQ(get.header("content-type"), "audio/wav");
        EXPECT_EQ(get.header("accept-ranges"), "bytes");
        EXPECT_EQ(get.header("cache-control"), "no-store");
        EXPECT_EQ(get.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(get.body.size(), c.length) << c.range;
        EXPECT_TRUE(bytes_are_the_clip(get.body, c.first)) << c.range;
        // Fatal, because the requests after it use this same connection.
        ASSERT_FALSE(get.closed) << c.range;

        WireAnswer head = wire.exchange("HEAD", url, extra);
        EXPECT_EQ(head.status, get.status) << c.range;
        // The two may be a second apart.
        EXPECT_NE(head.header("date"), "<none>");
        head.headers.erase("date");
        get.headers.erase("date");
        // Compares the complete header sets, so a header that one method has and the other lacks
        // fails too. Content-Length is among them, even though HEAD sends no body.
        EXPECT_EQ(head.headers, get.headers) << c.range;
    }
    // A HEAD sent no body: the next answer on the connection reads cleanly.
    const WireAnswer after = wire.exchange("GET", url, "Range: bytes=10-19\r\n");
    EXPECT_EQ(after.status, 206u);
    EXPECT_TRUE(bytes_are_the_clip(after.body, 10));

    // An unknown token gets the same message as an expired one. A suffix range and a repeated
    // Range header are refused with 400, even when the repeated values are equal, and not answered
    // with 416 or the whole clip. The connection serves the next request after each refusal.
    const struct {
        const char* target;
        const char* extra;
        const char* message;
    } refusals[] = {
        {"/api/music/audio/3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c", "", "music_audio_expired"},
        {url.c_str(), "Range: bytes=-500\r\n", "music_audio_range_invalid"},
        {url.c_str(), "Range: bytes=0-1\r\nRange: bytes=0-1\r\n", "music_audio_range_invalid"},
    };
    for (const auto& r : refusals) {
        const WireAnswer refused = wire.exchange("GET", r.target, r.extra);
        EXPECT_EQ(refused.status, 400u) << r.extra;
        EXPECT_EQ(message_of(refused), r.message) << r.extra;
    }
}

// Two transfers hold both leases; a revocation ends them where they are,
// short of their length, and the token answers "music_audio_expired" after.
TEST_F(MusicAudioRoute, ARevocationEndsRunningTransfers) {
    // At 32 MiB the body is far larger than the client's small receive buffer, so the transfers
    // are still under way when the revocation comes.
    constexpr std::uint64_t kSize = 32ull * 1024 * 1024;
    const std::string url = authorized(kSize);
    Wire first(port_), second(port_);
    first.send("GET", url);
    second.send("GET", url, "Range: bytes=1000-\r\n");
    WireAnswer a = first.read_head(), b = second.read_head();
    ASSERT_EQ(a.status, 200u);
    ASSERT_EQ(b.status, 206u);
    // Reading stops after 100,000 bytes on both connections, which holds the server back and keeps
    // both leases taken for the check that follows.
    first.read_body(a, 100'000);
    second.read_body(b, 100'000);

    // A third transfer of the same clip is turned away at once while two are running. It needs its
    // own connection, since the other two are in the middle of a body.
    const WireAnswer busy = Wire(port_).exchange("GET", url);
    EXPECT_EQ(busy.status, 400u);
    EXPECT_EQ(message_of(busy), "music_output_busy");

    audio::revoke_audio_entry(references_.back());
    // Asks for the full length, so the loop can end early just through the close. Bytes already on
    // their way when the token was revoked still arrive and are collected.
    first.read_body(a, kSize);
    second.read_body(b, kSize - 1000);
    EXPECT_TRUE(a.closed);
    EXPECT_TRUE(b.closed);
    // The body must fall short of the declared length, which is how a player can tell a broken
    // transfer from a finished one.
    EXPECT_LT(a.body.size(), kSize);
    EXPECT_LT(b.body.size(), kSize - 1000);
    EXPECT_TRUE(bytes_are_the_clip(a.body, 0));
    // The second transfer began at byte 1000, so its pattern is checked from there. Ending early
    // must not change the bytes that did arrive.
    EXPECT_TRUE(bytes_are_the_clip(b.body, 1000));

    const WireAnswer later = Wire(port_).exchange("GET", url);
    EXPECT_EQ(later.status, 400u);
    // The message changes from busy to expired: the entry itself is gone for new requests, not
    // just its leases.
    EXPECT_EQ(message_of(later), "music_audio_expired");
}

TEST_F(MusicAudioRoute, AClipCutOnDiskBreaksTheTransferAndTheToken) {
    constexpr std::uint64_t kSize = 32ull * 1024 * 1024;
    const std::string url = authorized(kSize);
    Wire wire(port_);
    wire.send("GET", url);
    WireAnswer a = wire.read_head();
    ASSERT_EQ(a.status, 200u);
    wire.read_body(a, 100'000);
    // Shrinks the same file the server has open, so reads past 4,000,000 find its end. The server
    // must not have got that far yet, and the unread data on this side is what holds it back.
    std::filesystem::resize_file(clips_.back()->path, 4'000'000);
    wire.read_body(a, kSize);
    // The head has already promised 33,554,432 bytes, so the server can no longer report an error
    // and has to close the connection.
    EXPECT_TRUE(a.closed);
    // No more than the shortened file holds may arrive, so the missing rest is not filled up with
    // other bytes.
    EXPECT_LE(a.body.size(), 4'000'000u);
    // The test revokes nothing itself: the failed read does it. The entry can still be found in
    // the state and is marked as revoked, and a new request then gets the expired message.
    EXPECT_TRUE(state_->find(references_.back().token)->revoked());
    const WireAnswer later = Wire(port_).exchange("GET", url);
    EXPECT_EQ(message_of(later), "music_audio_expired");
}

}  // namespace
}  // namespace korvanel::server
