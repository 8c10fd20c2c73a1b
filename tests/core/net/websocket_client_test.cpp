/*
 * Runs the WebSocket client against a local TLS server that echoes text. The fixture's environment
 * variables steer the client to that server and name its CA, while each coroutine is driven to its
 * end by block_on on the test's runtime. The cases cover a whole conversation, a certificate for
 * the wrong name, a moved port, a read that times out and refused URLs.
 */
#include "core/net/websocket_client.h"

#include "core/async/io_runtime.h"
#include "net_fixture.h"

namespace korvanel::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::optional<std::string> echo(const std::string& m) {
    // An empty optional ends the conversation: the client's next read reports a close instead of a
    // message.
    if (m == "bye") return std::nullopt;
    return "echo:" + m;
}

class WebSocketClientTest : public TlsStandInTest {
protected:
    void SetUp() override {
        start(host(), [](const testing::StandInRequest&) { return testing::StandInResponse{404, {}, ""}; }, echo);
    }
    async::IoRuntime rt_{async::IoRuntimeOptions{2, 1}};
};

TEST_F(WebSocketClientTest, TalksToTheStandInThroughTheSeamOverTls) {
    // The URL is a parameter taken by value, so the coroutine frame holds its own copy across
    // every suspension.
    auto result = rt_.block_on([](std::string url) -> asio::awaitable<Result<std::vector<std::string>>> {
        HeaderList headers{{"Origin", "https://example.test"}};
        auto ws = co_await WebSocketClient::connect(url, headers, 3s);
        if (!ws.ok()) co_return ws.error();
        std::vector<std::string> got;
        auto w = co_await (*ws)->write_text("hi");
        if (!w.ok()) co_return w.error();
        auto m = co_await (*ws)->read(3s);
        if (!m.ok()) co_return m.error();
        got.push_back(m->data);
        auto p = co_await (*ws)->ping("p");
        if (!p.ok()) co_return p.error();
        auto w2 = co_await (*ws)->write_text("bye");
        if (!w2.ok()) co_return w2.error();
        auto end = co_await (*ws)->read(3s);
        // This read is expected to fail, so its error code is recorded as a result instead of
        // ending the coroutine. The close code that follows is 1000, a normal closure.
        got.push_back(end.ok() ? "message" : end.error().code());
        got.push_back(std::to_string((*ws)->close_info().code));
        co_return got;
    }(base("wss") + "/socket"));
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    EXPECT_EQ(*result, (std::vector<std::string>{"echo:hi", "websocket_closed", "1000"}));
}

TEST_F(WebSocketClientTest, CertificateOfAnotherHostIsRefused) {
    ::setenv("KORVANEL_TEST_RESOLVE", ("ws.other.test:" + std::to_string(server_->port()) + ":127.0.0.1").c_str(), 1);
    auto r = rt_.block_on(WebSocketClient::connect("wss://ws.other.test:" + std::to_string(server_->port()) + "/", {}, 3s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "websocket_tls_failed");
}

TEST_F(WebSocketClientTest, SeamCanMoveTheRealPortToTheStandInsPort) {
    ::setenv("KORVANEL_TEST_RESOLVE", ("api.example.test:443:127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
    auto r = rt_.block_on(WebSocketClient::connect("wss://api.example.test/socket", {}, 3s));
    ASSERT_TRUE(r.ok()) << r.error().full_text();
}

TEST_F(WebSocketClientTest, SilentServerEndsTheReadAtItsLimit) {
    auto code = rt_.block_on([](std::string url) -> asio::awaitable<std::string> {
        auto ws = co_await WebSocketClient::connect(url, {}, 3s);
        if (!ws.ok()) co_return ws.error().code();
        // The client has written nothing, so the echo server has nothing to answer and only the
        // 200 ms limit can end this read.
        auto m = co_await (*ws)->read(200ms);
        co_return m.ok() ? std::string("message") : m.error().code();
    }(base("wss") + "/"));
    EXPECT_EQ(code, "websocket_read_timeout");
}

TEST(WebSocketUrl, OnlyWsAndWssAreAccepted) {
    async::IoRuntime rt(async::IoRuntimeOptions{1, 1});
    for (const char* url : {"http://example.test/", "ftp://x/", "::nonsense"}) {
        auto r = rt.block_on(WebSocketClient::connect(url, {}, 1s));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), "websocket_invalid_url") << url;
    }
}

}  // namespace
}  // namespace korvanel::net
