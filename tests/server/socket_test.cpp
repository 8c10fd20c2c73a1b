// The server on an ephemeral loopback port, spoken to over real sockets.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/io_runtime.h"
#include "core/time.h"
#include "harness/loopback_server.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "server/router.h"
#include "server/server.h"
#include "server/state.h"
#include "store/store.h"

namespace korvanel::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// The server is started with this token, and a request that needs it sends the same text after
// "Bearer "; without it the answer is 401.
constexpr std::string_view kAdminToken = "socket-test-admin-token";

// Call this after connect: the option is set on the descriptor, which exists only once the socket
// is open.
void limit_reads(tcp::socket& socket) {
    timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Gives each test its own server on a runtime shared by the whole test program. Tests reach it
// from two sides: through port_ as a browser would, and through runtime_ to publish events without
// a request.
class ServerOnLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = server_.prepare_and_start(io_, "korvanel-server", std::string(kAdminToken));
        ASSERT_TRUE(started.ok()) << started.error().full_text();
        root_ = server_.root;
        runtime_ = server_.runtime;
        port_ = server_.port;
        origin_ = server_.origin();
    }

    void TearDown() override { EXPECT_TRUE(server_.stop(io_, std::chrono::seconds(3))); }

    // Sends one request and waits for the answer with blocking calls, so the local io_context is
    // never run. The socket closes on return, which makes every call a separate connection.
    http::response<http::string_body> call(http::verb method, std::string target,
                                           std::vector<std::pair<std::string, std::string>> headers = {},
                                           std::string body = {}) {
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        limit_reads(socket);
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        // set replaces a field of the same name, so a caller's "Host" takes the place of the
        // loopback host set above. Running this loop before that line would undo the override.
        for (auto& [name, value] : headers) request.set(name, value);
        request.body() = std::move(body);
        request.prepare_payload();
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        beast::error_code ec;
        http::read(socket, buffer, response, ec);
        return response;
    }

    testing::LoopbackServer server_;
    std::filesystem::path root_;
    async::IoRuntime& io_ = testing::LoopbackServer::shared_io();
    std::shared_ptr<runtime::AppRuntime> runtime_;
    unsigned short port_ = 0;
    std::string origin_;
};

// With exceptions off, a body that is not JSON parses to a discarded value, which is no object, so
// the result is an empty string and the caller's comparison fails instead of a throw ending the
// test.
std::string code_of(const http::response<http::string_body>& r) {
    const auto body = json::parse(r.body(), nullptr, false);
    return body.is_object() ? body.value("error", "") : "";
}

TEST_F(ServerOnLoopback, GuardsAndPagesOverHttp) {
    const auto evil = call(http::verb::get, "/", {{"Host", "evil.example"}});
    EXPECT_EQ(evil.result_int(), 403u);
    EXPECT_EQ(code_of(evil), "untrusted_host");

    // No token is sent here either, yet the answer is 403 and not 401: the origin is judged before
    // the token. The next request has the right origin and gets as far as the missing token.
    const auto foreign = call(http::verb::post, "/api/timer/start", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.result_int(), 403u);
    EXPECT_EQ(code_of(foreign), "cross_origin_forbidden");

    const auto no_token = call(http::verb::post, "/api/timer/start", {{"Origin", origin_}});
    EXPECT_EQ(no_token.result_int(), 401u);
    EXPECT_EQ(code_of(no_token), "unauthorized");

    const auto missing = call(http::verb::get, "/assets/missing-0000.js");
    EXPECT_EQ(missing.result_int(), 404u);
    EXPECT_EQ(missing.body(), "Asset không tồn tại.");

    const auto index = call(http::verb::get, "/");
    EXPECT_EQ(index.result_int(), 200u);
    EXPECT_EQ(index[http::field::cache_control], "no-cache");
    EXPECT_EQ(index[http::field::content_type], "text/html");
    EXPECT_NE(index.body().find("Korvanel test page"), std::string::npos);
    EXPECT_EQ(index["x-frame-options"], "DENY");

    // 4097 bytes is one more than the 4096 reported as limitBytes. Spaces alone are no JSON
    // document, so the 413 also shows that the size is checked before the body is parsed.
    const auto too_big = call(http::verb::post, "/api/system/support/diagnostics", {{"Content-Type", "application/json"}},
                              std::string(4097, ' '));
    EXPECT_EQ(too_big.result_int(), 413u);
    EXPECT_EQ(too_big[http::field::content_type], "application/json");
    EXPECT_EQ(code_of(too_big), "body_too_large");
    EXPECT_EQ(json::parse(too_big.body()).value("limitBytes", 0), 4096) << too_big.body();

    const auto health = call(http::verb::get, "/health");
    EXPECT_EQ(json::parse(health.body()).value("service", ""), "korvanel-native");

    // The language setting round-trips through the store.
    const auto put = call(http::verb::put, "/api/settings/language",
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(kAdminToken)}},
                          R"({"language":"en"})");
    // This PUT carried the token but no Origin, so a missing Origin is accepted here where a
    // foreign one was refused above.
    EXPECT_EQ(put.result_int(), 200u) << put.body();
    EXPECT_EQ(json::parse(call(http::verb::get, "/api/settings/language").body()), json({{"language", "en"}}));
}

// However a body arrives (with its header, after it, split, chunked), it is
// read whole, and a chunked body over the route's limit is refused.
TEST_F(ServerOnLoopback, RequestBodiesAreReadHoweverTheyArrive) {
    // Writes the bytes exactly as given. The 30 ms pause gives the server time to read one piece
    // before the next is sent; without it the kernel could join them and the split would never be
    // seen.
    auto send_in_pieces = [&](const std::vector<std::string>& pieces) {
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        limit_reads(socket);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            asio::write(socket, asio::buffer(pieces[i]));
        }
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        beast::error_code ec;
        http::read(socket, buffer, response, ec);
        return response;
    };
    // Left open: no blank line ends the header here, so each case adds its own Content-Length or
    // Transfer-Encoding and then closes it.
    const std::string head = "PUT /api/settings/language HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
                             std::string(kAdminToken) + "\r\n";
    auto sized = [&](const std::string& body) {
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    };
    // 17 bytes each: one chunk of 0x11, or chunks of 5 and 0xc.
    const std::string en = R"({"language":"en"})", vi = R"({"language":"vi"})";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const char* language;
    };
    // The languages alternate, starting with en, and a new server reports vi, so each case has to
    // change the stored value. A body answered with 200 but never stored would leave the previous
    // language and be caught.
    const std::vector<Case> cases = {
        {"with its header", {sized(en) + en}, "en"},
        {"after its header", {sized(vi), vi}, "vi"},
        {"split", {sized(en) + en.substr(0, 5), en.substr(5)}, "en"},
        {"chunked", {head + "Transfer-Encoding: chunked\r\n\r\n5\r\n" + vi.substr(0, 5) + "\r\n" +
                         "c\r\n" + vi.substr(5) + "\r\n0\r\n\r\n"},
         "vi"},
        {"chunked, across writes", {head + "Transfer-Encoding: chunked\r\n\r\n11\r\n", en + "\r\n0\r\n\r\n"}, "en"},
    };
    for (const auto& c : cases) {
        const auto response = send_in_pieces(c.pieces);
        EXPECT_EQ(response.result_int(), 200u) << c.name << ": " << response.body();
        EXPECT_EQ(json::parse(call(http::verb::get, "/api/settings/language").body()), json({{"language", c.language}}))
            << c.name;
    }

    // 5000 bytes is 1388 in hexadecimal, the chunk size sent below, and is over the route's 4096.
    // No Content-Length announces the total, so the server learns it only from the chunks.
    const std::string big(5000, ' ');
    const auto refused = send_in_pieces(
        {"POST /api/system/support/diagnostics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big +
         "\r\n0\r\n\r\n"});
    EXPECT_EQ(refused.result_int(), 413u);
}

TEST_F(ServerOnLoopback, TimerOverlaySocketGetsSnapshotThenOnlyItsTopics) {
    asio::io_context client;
    websocket::stream<tcp::socket> ws(client);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    limit_reads(ws.next_layer());
    // The decorator edits the upgrade request, so it must be installed before the handshake.
    // Without an Origin the server refuses the upgrade with 403.
    ws.set_option(websocket::stream_base::decorator(
        [this](websocket::request_type& req) { req.set(http::field::origin, origin_); }));
    ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws?view=/overlay/timer");

    beast::flat_buffer buffer;
    ws.read(buffer);
    const auto snapshot = json::parse(beast::buffers_to_string(buffer.data()));
    // read appends to the buffer, so without clear the next parse would see the snapshot and the
    // event run together.
    buffer.clear();
    EXPECT_EQ(snapshot["type"], "state.snapshot");
    EXPECT_EQ(snapshot["language"], "vi");
    EXPECT_TRUE(snapshot["payload"].contains("timer")) << snapshot.dump();

    // The connector event goes first. If the filter let it through, it would be the next message
    // and the type check would fail, so the test need not wait for a message that should not come.
    runtime::publish_connector_updated(*runtime_, json{{"source", "wescan"}});
    runtime::publish_timer_state_json(*runtime_, json{{"mode", "running"}});
    ws.read(buffer);
    const auto next = json::parse(beast::buffers_to_string(buffer.data()));
    EXPECT_EQ(next["type"], "timer.updated");
    EXPECT_EQ(next["payload"]["mode"], "running");
}

using Socket = websocket::stream<tcp::socket>;

// The caller's io_context must outlive the returned socket. The decorator stays in the stream, so
// it holds its own copy of origin and not a reference to the parameter.
std::unique_ptr<Socket> open_socket(asio::io_context& client, unsigned short port, const std::string& origin,
                                    const std::string& target) {
    auto ws = std::make_unique<Socket>(client);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    limit_reads(ws->next_layer());
    ws->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    ws->handshake("127.0.0.1:" + std::to_string(port), target);
    return ws;
}

// A local buffer loses nothing between calls: a WebSocket read ends at the message boundary, and
// bytes of a later message stay inside the stream.
json read_json(Socket& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
}

// The dashboard connects first and has read its snapshot before the overlay says hello, so it is
// there to receive both presence changes.
TEST_F(ServerOnLoopback, HelloCountsThePageAndAnOversizedMessageEndsTheSession) {
    asio::io_context client;
    auto dashboard = open_socket(client, port_, origin_, "/ws");
    EXPECT_EQ(read_json(*dashboard)["type"], "state.snapshot");
    auto overlay = open_socket(client, port_, origin_, "/ws?view=/overlay/timer");
    EXPECT_EQ(read_json(*overlay)["type"], "state.snapshot");

    overlay->text(true);
    overlay->write(asio::buffer(std::string(R"({"type":"client.hello","page":"/overlay/obs","extra":1})")));
    const auto arrived = read_json(*dashboard);
    EXPECT_EQ(arrived["type"], "client.presence_updated");
    // The page comes from the hello and not from the address: the socket was opened with
    // /overlay/timer but is reported as overlay-obs. The additional field in the hello changes
    // nothing.
    EXPECT_EQ(arrived["payload"], json({{"connected", true}, {"page", "overlay-obs"}}));

    // The server closes with "too big"; the client's read answers the close.
    overlay->write(asio::buffer(std::string(16 * 1024 + 1, 'x')));
    beast::flat_buffer buffer;
    beast::error_code ec;
    // The message just sent has 16,385 bytes, one over 16 KiB. error::closed means a proper close
    // handshake; a dropped connection would give another error.
    overlay->read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    const auto left = read_json(*dashboard);
    EXPECT_EQ(left["payload"], json({{"connected", false}, {"page", "overlay-obs"}}));
}

// A page that stops reading: the session's writes stall once the socket
// buffers are full, the ring overflows, and the page gets a fresh snapshot
// and then every envelope the ring still held, each its own message with the
// bytes that were published.
TEST_F(ServerOnLoopback, StalledPageGetsSnapshotThenTheEnvelopesStillKept) {
    asio::io_context client;
    auto overlay = open_socket(client, port_, origin_, "/ws?view=/overlay/timer");
    EXPECT_EQ(read_json(*overlay)["type"], "state.snapshot");

    // More than socket buffers and ring hold together.
    constexpr int kCount = 1500;
    const std::string pad(20'000, 'p');
    std::vector<runtime::RealtimeEnvelope> published;
    // Nothing reads the socket during this loop, which is what stalls the page; the envelopes come
    // to about 30 MB. The version is also the index into published, so a received message can be
    // matched with its source.
    for (int i = 0; i < kCount; ++i) {
        published.push_back(runtime::make_envelope("timer.updated", json{{"version", i}, {"pad", pad}},
                                                   time::now_utc_precise()));
        runtime_->realtime.send(published.back());
    }

    int snapshots = 0;
    // Before the first envelope last is -1, so version 0 must come next; after a snapshot it is
    // -2; otherwise it is the version just read. For example 0, 1, snapshot, 900, 901 passes,
    // while 0, 1, 3 with no snapshot between does not.
    int last = -1;
    bool contiguous_after_snapshot = true;
    beast::flat_buffer buffer;
    while (last < kCount - 1) {
        overlay->read(buffer);
        ASSERT_TRUE(overlay->got_text());
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.clear();
        const auto message = json::parse(text);
        if (message["type"] == "state.snapshot") {
            ++snapshots;
            last = -2;  // the next envelope may be any the ring still holds
            continue;
        }
        const int version = message["payload"]["version"];
        ASSERT_EQ(text, *published[static_cast<std::size_t>(version)].text());
        if (last != -2 && version != last + 1) contiguous_after_snapshot = false;
        last = version;
    }
    // How often the page falls behind depends on timing and buffer sizes, so no exact number of
    // snapshots is required.
    EXPECT_GE(snapshots, 1);
    EXPECT_TRUE(contiguous_after_snapshot);
}

// The session frames its messages itself: every length form of a frame
// (one byte, two, eight) arrives whole and in order, also while the page's
// pings make the server answer with pongs through the same connection.
TEST_F(ServerOnLoopback, MessagesOfEveryLengthArriveWholeBesideThePagesPings) {
    asio::io_context client;
    auto overlay = open_socket(client, port_, origin_, "/ws?view=/overlay/timer");
    EXPECT_EQ(read_json(*overlay)["type"], "state.snapshot");
    int pongs = 0;
    // Runs inside overlay->read on this same thread, so a plain int is enough for the count.
    overlay->control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs;
    });

    // Padding that puts the whole envelope on either side of each boundary.
    const auto shell = runtime::make_envelope("timer.updated", json{{"version", 0}, {"pad", ""}}, time::now_utc_precise());
    // The size of an envelope with no padding. A 'q' needs no escape in JSON, so each adds one
    // byte: with a shell of 100 bytes, a total of 126 takes 26 of them. This relies on versions of
    // one digit, which five messages keep to.
    const std::size_t frame = shell.text()->size();
    std::vector<std::size_t> sizes;
    // A WebSocket frame holds a payload length up to 125 in its first length byte, up to 65,535 in
    // two further bytes and anything longer in eight. The totals are therefore 125, 126, 65,535
    // and 65,536.
    for (const std::size_t boundary : {std::size_t{125}, std::size_t{65'535}}) {
        for (const std::size_t total : {boundary, boundary + 1}) sizes.push_back(total > frame ? total - frame : 0);
    }
    sizes.push_back(300'000);
    std::vector<runtime::RealtimeEnvelope> published;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        published.push_back(runtime::make_envelope(
            "timer.updated", json{{"version", static_cast<int>(i)}, {"pad", std::string(sizes[i], 'q')}},
            time::now_utc_precise()));
    }
    // Confirms the arithmetic before it is relied on: with too long a shell the padding would stop
    // at 0 and the boundary would go untested.
    ASSERT_EQ(published[1].text()->size(), 126u);
    ASSERT_EQ(published[3].text()->size(), 65'536u);

    beast::flat_buffer buffer;
    for (std::size_t i = 0; i < published.size(); ++i) {
        overlay->ping({});
        runtime_->realtime.send(published[i]);
        overlay->read(buffer);
        ASSERT_TRUE(overlay->got_text());
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), *published[i].text()) << "message " << i;
        buffer.clear();
    }
    // Pongs are noticed only while a read runs, so the last ones may still be unread when the loop
    // ends; one is enough.
    EXPECT_GE(pongs, 1);
}

TEST_F(ServerOnLoopback, SocketWithoutOriginIsRefusedBeforeUpgrade) {
    asio::io_context client;
    websocket::stream<tcp::socket> ws(client);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    limit_reads(ws.next_layer());
    // This handshake overload also hands back the HTTP answer, which gives the reason for the
    // refusal where ec only reports that there was one.
    websocket::response_type response;
    beast::error_code ec;
    ws.handshake(response, "127.0.0.1:" + std::to_string(port_), "/ws", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(response.result_int(), 403u);
    EXPECT_NE(response.body().find("origin_required"), std::string::npos);
}

// Answers built with a head no client could read: a field over what Beast
// can write at all, a head past 8 KiB, a value that would split the answer.
Awaitable<Reply> answer_with_header(std::string name, std::string value) {
    // This is a coroutine, so name and value are taken by value and live in its frame; the
    // temporaries the handlers pass may be gone before it finishes.
    Response response = text_response(200, "whole");
    response.set_header(name, std::move(value));
    co_return response;
}
Awaitable<Reply> field_over_64_kib(ServerState&, Request&) { return answer_with_header("x-list", std::string(70'000, 'a')); }
Awaitable<Reply> head_over_8_kib(ServerState&, Request&) { return answer_with_header("x-list", std::string(9'000, 'a')); }
Awaitable<Reply> line_break_in_a_value(ServerState&, Request&) {
    return answer_with_header("x-note", "one\r\nx-injected: two");
}
Awaitable<Reply> head_within_8_kib(ServerState&, Request&) { return answer_with_header("x-list", std::string(6'000, 'a')); }

constexpr RouteSpec kUnwritable[] = {
    {"/field-over-64-kib", "GET", kDefaultBodyLimit, {}, 0, &field_over_64_kib, "test"},
    {"/head-over-8-kib", "GET", kDefaultBodyLimit, {}, 0, &head_over_8_kib, "test"},
    {"/line-break-in-a-value", "GET", kDefaultBodyLimit, {}, 0, &line_break_in_a_value, "test"},
    {"/head-within-8-kib", "GET", kDefaultBodyLimit, {}, 0, &head_within_8_kib, "test"},
};

// The client gets the program's 500 in words, never a connection closed on
// nothing, the fault is logged, and the connection serves the next request.
TEST(UnwritableAnswers, AreAnswered500InWordsAndLogged) {
    auto& io = testing::LoopbackServer::shared_io();
    auto state = std::make_shared<ServerState>();
    tcp::acceptor acceptor(io.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 lets the system choose, so the number has to be read back before the acceptor is
    // moved into serve.
    const unsigned short port = acceptor.local_endpoint().port();
    auto signal = async::ShutdownSignal::create();
    auto serving = serve(std::move(acceptor), Router(std::make_shared<RouterImpl>(RouterImpl{state, kUnwritable})),
                         signal.receiver());
    ASSERT_TRUE(serving.ok()) << serving.error().full_text();

    asio::io_context client;
    // One connection carries all four requests, so a server that closed it after a 500 would fail
    // the next round. The buffer is shared as well, since a read may take in bytes past the
    // current response.
    tcp::socket socket(client);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    limit_reads(socket);
    beast::flat_buffer buffer;
    const struct {
        const char* path;
        unsigned status;
    } cases[] = {{"/field-over-64-kib", 500}, {"/head-over-8-kib", 500}, {"/line-break-in-a-value", 500},
                 {"/head-within-8-kib", 200}};
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        http::request<http::empty_body> request{http::verb::get, c.path, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        http::write(socket, request);
        http::response_parser<http::string_body> parser;
        // Beast's parser accepts 8 KiB of header by default. With the higher limit a head of 9,000
        // bytes can be read, so one that was sent after all shows up as a wrong status and not as
        // a parse error.
        parser.header_limit(16 * 1024);
        beast::error_code ec;
        http::read(socket, buffer, parser, ec);
        // The capture ends before the assertions, because an ASSERT that returned with it open
        // would leave stderr redirected for the tests that follow.
        const std::string logged = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(ec) << c.path << ": " << ec.message();
        const auto& response = parser.get();
        EXPECT_EQ(response.result_int(), c.status) << c.path;
        // An absent field reads as empty, so this holds as long as the line break in the value did
        // not start a header of its own.
        EXPECT_EQ(response["x-injected"], "") << c.path;
        if (c.status == 500) {
            const auto body = json::parse(response.body(), nullptr, false);
            EXPECT_EQ(body.value("error", ""), "internal_error") << response.body();
            EXPECT_EQ(body.value("message", ""), "Korvanel gặp lỗi nội bộ. Chi tiết an toàn đã được lưu trong log.");
            EXPECT_NE(logged.find("could not be written"), std::string::npos) << c.path << ": " << logged;
        } else {
            EXPECT_EQ(response.body(), "whole");
        }
    }
    signal.raise();
    serving->stop_now();
    EXPECT_TRUE(io.block_on(serving->wait_finished(std::chrono::seconds(3))));
}

}  // namespace
}  // namespace korvanel::server
