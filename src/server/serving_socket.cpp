// The WebSocket upgrade hand-off: the connection's stream becomes a
// WebSocket stream, the upgrade is answered, and the route's session runs
// on it until the page goes.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/serving_parts.h"

namespace korvanel::server::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A server's frames are never masked and this server agrees to no
// extension (no compression), so a text message is its bytes behind a
// header of two to ten bytes, sent whole as one frame.
constexpr std::size_t kMaxFrameHeader = 10;

void append_text_frame(std::string& out, std::string_view text) {
    const std::uint64_t size = text.size();
    out.push_back(static_cast<char>(0x81));  // final frame, text
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    out.append(text);
}

class BeastWebSocketSession final : public WebSocketSession {
public:
    explicit BeastWebSocketSession(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
        executor_ = connection_->strand;
        // The callback lives in the stream the connection owns.
        connection_->ws->control_callback(
            [pongs = pongs_, heard = connection_.get()](websocket::frame_type kind, beast::string_view) {
                heard->note_progress();
                if (kind == websocket::frame_type::pong) pongs->fetch_add(1, std::memory_order_relaxed);
            });
    }

    Awaitable<Result<Message>> read() override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        co_await connection_->ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Error("websocket_closed", ec.message());
        connection_->note_progress();
        co_return Message{connection_->ws->got_text(), beast::buffers_to_string(buffer.data())};
    }

    Awaitable<Status> send_text(std::string text) override {
        std::string frame;
        frame.reserve(text.size() + kMaxFrameHeader);
        append_text_frame(frame, text);
        co_return co_await send_frames(std::move(frame));
    }

    Awaitable<Status> send_texts(std::vector<std::shared_ptr<const std::string>> texts) override {
        // A burst leaves in one write and wakes the page once. Framed here
        // rather than by Beast's write operation per message: each of those
        // went through the io workers' queue two or three times, and with
        // fifty pages woken by every donation that queue's lock was where
        // the workers met.
        std::size_t bytes = 0;
        for (const auto& text : texts) bytes += text->size() + kMaxFrameHeader;
        std::string frames;
        frames.reserve(bytes);
        for (const auto& text : texts) append_text_frame(frames, *text);
        co_return co_await send_frames(std::move(frames));
    }

    Awaitable<void> close() override {
        beast::error_code ec;
        if (connection_->ws->is_open()) {
            co_await connection_->ws->async_close(websocket::close_code::normal,
                                                  asio::redirect_error(asio::use_awaitable, ec));
        }
        connection_->close_socket();
    }

    Awaitable<Status> send_ping() override {
        beast::error_code ec;
        co_await connection_->ws->async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Error("websocket_send_failed", ec.message());
        co_return Status{};
    }

    std::uint64_t pongs_received() const override { return pongs_->load(std::memory_order_relaxed); }

    void abort() override { connection_->close_socket(); }

private:
    // Whole frames go into the write layer between Beast's own frames (its
    // pongs and the closing handshake), which pass through the same layer
    // in order; a page that reads too slowly makes the burst wait for room.
    Awaitable<Status> send_frames(std::string frames) {
        auto& ws = *connection_->ws;
        auto& layer = ws.next_layer();
        beast::error_code ec;
        while (ws.is_open() && !layer.has_room()) {
            co_await layer.async_wait_room(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return Error("websocket_send_failed", ec.message());
        }
        // Nothing follows a closing handshake begun by either side.
        if (!ws.is_open()) co_return Error("websocket_send_failed", beast::error_code(websocket::error::closed).message());
        ec = layer.gather(std::move(frames));
        if (ec) co_return Error("websocket_send_failed", ec.message());
        co_return Status{};
    }

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<std::atomic<std::uint64_t>> pongs_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace

Awaitable<void> serve_page_socket(std::shared_ptr<Connection> connection, const RequestMessage& message,
                                  const WebSocketUpgrade& upgrade) {
    auto& c = *connection;
    c.enter(Phase::answering);
    c.ws = std::make_unique<SocketStream>(std::move(c.stream));
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    c.ws->set_option(timeouts);
    // On the upgrade's answer as on every other, refusals included.
    c.ws->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& answer) { answer.set(http::field::date, http_date_now()); }));
    c.ws->read_message_max(upgrade.max_message_bytes);
    // Realtime messages are small and must leave at once; bursts are
    // grouped explicitly (send_texts), not by Nagle's wait for the page's
    // delayed acknowledgement.
    beast::error_code unset;
    beast::get_lowest_layer(*c.ws).socket().set_option(tcp::no_delay(true), unset);
    beast::error_code ec;
    co_await c.ws->async_accept(message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    c.enter(Phase::page_socket);
    auto session = std::make_shared<BeastWebSocketSession>(connection);
    session->request() = to_request(message, c.peer);
    auto session_run = upgrade.run(session);
    co_await std::move(session_run);
    co_await session->close();
}

}  // namespace korvanel::server::serving
