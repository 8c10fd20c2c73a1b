// What the serving's files share, behind the server's front door: a
// connection with its streams and its phase, and the steps one connection
// goes through. serving.cpp accepts connections and holds them under the
// limit; serving_connection.cpp runs each one (the loop and the ordinary
// request with its answer), serving_head.cpp reads a request head and checks
// its framing, serving_streamed.cpp serves a route that reads its own body,
// serving_socket.cpp hands an upgraded connection to its page socket and
// serving_write.cpp writes the answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/batched_write_stream.h"
#include "server/router.h"

namespace korvanel::server::serving {

using namespace std::chrono_literals;

constexpr auto kTransferTimeout = 120s;  // for one request body or one answer

// What a connection is doing; it decides which goes first past the limit.
enum class Phase : std::uint8_t {
    awaiting_first,  // accepted, no whole request header yet
    kept_alive,      // between two requests
    reading_body,    // a request body still arriving
    answering,       // the answer going out
    closing,         // a refused request's remains read and dropped
    page_socket,     // an upgraded WebSocket
    handling,        // a handler at work
};

inline std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A connection's handlers run on a strand straight over the io_context's
// executor, and its streams know that type: with a type-erased executor
// every operation of Beast and Asio copied, queried and destroyed the
// erased strand, a tenth of the io workers' time with fifty pages open.
using ConnectionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionExecutor>;
using ConnectionStream = boost::beast::basic_stream<boost::asio::ip::tcp, ConnectionExecutor>;
using SocketStream = boost::beast::websocket::stream<BatchedWriteStream<ConnectionStream>>;

struct Connection {
    explicit Connection(ConnectionSocket socket) : strand(socket.get_executor()), stream(std::move(socket)) {}
    // Kept apart from the stream: an upgrade moves the stream into `ws`.
    boost::asio::any_io_executor strand;
    ConnectionStream stream;
    std::unique_ptr<SocketStream> ws;
    // Set on the strand, read by the accept loop when it picks what to drop.
    std::atomic<Phase> phase{Phase::awaiting_first};
    // When the connection last moved: its phase began, a piece of its answer
    // left, or its page was heard from.
    std::atomic<std::int64_t> progress_at{steady_ns()};
    // Under the serving's mutex: told to close to make room; out of the
    // serving's set (it may live on a moment in its last handler).
    bool dropped = false;
    bool gone = false;
    bool keep_open = true;  // false once a streamed request ended the connection
    // Asked of the socket once: a connection's peer never changes, and the
    // question is a system call for every request of a keep-alive client.
    std::optional<PeerAddress> peer;

    void enter(Phase next) {
        progress_at.store(steady_ns(), std::memory_order_relaxed);
        phase.store(next, std::memory_order_relaxed);
    }
    void note_progress() { progress_at.store(steady_ns(), std::memory_order_relaxed); }
    bool idle() const {
        const Phase now = phase.load(std::memory_order_relaxed);
        return now == Phase::awaiting_first || now == Phase::kept_alive;
    }

    void close_socket() {
        boost::beast::error_code ec;
        if (ws) {
            boost::beast::get_lowest_layer(*ws).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
            boost::beast::get_lowest_layer(*ws).socket().close(ec);
        } else {
            stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
            stream.socket().close(ec);
        }
    }
};

// What a connection's steps read of the serving that accepted it.
struct ConnectionNeeds {
    RouterImpl& router;
    // Set once the serving stops accepting: no connection is kept alive.
    const std::atomic<bool>& draining;
};

using RequestMessage = boost::beast::http::request<boost::beast::http::string_body>;
using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using BodyParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// serving_connection.cpp: the connection's requests one after the other,
// until it closes or is not kept alive.
Awaitable<void> run_connection(std::shared_ptr<Connection> connection, ConnectionNeeds needs);
Request to_request(const RequestMessage& message, std::optional<PeerAddress> peer);

// serving_head.cpp: a request head read whole with its framing checked; a
// refused one is answered and the connection is to close. False when the
// connection is to close (the head did not come, or was refused).
Awaitable<bool> read_request_head(Connection& c, boost::beast::flat_buffer& buffer, HeadParser& head);
// The client waits for leave before it sends the body (Expect: 100-continue).
bool expects_continue(const HeadParser& head);
// A request the parser refused is answered before the close.
Awaitable<void> refuse_malformed(Connection& c, const boost::beast::error_code& ec);
bool is_malformed(const boost::beast::error_code& ec);

// serving_streamed.cpp: one request of a route that reads its own body;
// when its client waits for leave, that goes out once the handler first
// asks for the body.
Awaitable<void> serve_streamed(std::shared_ptr<Connection> connection, ConnectionNeeds needs,
                               boost::beast::flat_buffer& buffer, HeadParser& head, std::size_t limit,
                               bool continue_asked);

// serving_socket.cpp: the upgrade's answer, then the page socket's session
// until it ends.
Awaitable<void> serve_page_socket(std::shared_ptr<Connection> connection, const RequestMessage& message,
                                  const WebSocketUpgrade& upgrade);

// serving_write.cpp: true when the whole answer went out; a streamed body
// that broke or ended short leaves the connection unusable for another
// request.
// A head that no client could read whole (too large, or a field that is not
// text) goes out as the program's 500 instead, and is logged.
Awaitable<bool> write_response(Connection& c, Response& response, unsigned version, bool keep_alive);
// The client's leave to send its body (100 Continue); false when it could
// not be written.
Awaitable<bool> write_continue(Connection& c);
// The last answer has gone: the client's remaining bytes are read and
// dropped before the close.
Awaitable<void> linger(Connection& c);

}  // namespace korvanel::server::serving
