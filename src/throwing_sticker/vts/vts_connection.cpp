/*
 * Connects to a WebSocket server on this machine and turns its incoming frames into a queue that
 * can be read with a time limit. Opening starts a detached reader that fills the inbox, `next`
 * takes texts from it in order of arrival, and `send` writes straight to the socket. The inbox has
 * no lock, so all use must stay on the executor that opened the connection.
 */
#include "throwing_sticker/vts/vts_connection.h"

#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/watch.h"
#include "core/net/websocket_client.h"

namespace korvanel::throwing_sticker::vts {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Shared by the connection and its reader, so it lives until both have let go.
struct Connection::Inbox {
    std::unique_ptr<net::WebSocketClient> ws;
    std::deque<std::string> texts;
    bool ended = false;
    async::Notify arrived;
};

namespace {

asio::awaitable<void> read_all(std::shared_ptr<Connection::Inbox> inbox) {
    try {
        for (;;) {
            auto message = co_await inbox->ws->read();
            if (!message.ok()) break;
            // Binary frames carry nothing this program reads.
            if (!message->binary) inbox->texts.push_back(std::move(message->data));
            inbox->arrived.notify();
        }
    } catch (const boost::system::system_error&) {
        // Stopped with its session.
    }
    // Set before the notify, so a waiter that wakes sees the end instead of waiting again.
    inbox->ended = true;
    inbox->arrived.notify();
}

}  // namespace

Connection::Connection(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}

Connection::~Connection() {
    // Closing the socket ends the reader's wait, which then lets go of it.
    if (inbox_ && !inbox_->ended) inbox_->ws->abandon();
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(std::uint16_t port, std::size_t message_limit) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(port);
    auto ws = co_await net::WebSocketClient::connect(url, {}, std::chrono::seconds(3));
    if (!ws.ok()) co_return Error("vts_unreachable", "vts_unreachable").with_cause(ws.error());
    (*ws)->set_message_limit(message_limit);
    auto inbox = std::make_shared<Inbox>();
    // The socket must be in the inbox before the reader starts, since the reader uses it at once.
    inbox->ws = std::move(*ws);
    // On the caller's strand, beside the caller's writes.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, read_all(inbox), asio::detached);
    co_return std::make_unique<Connection>(std::move(inbox));
}

asio::awaitable<Status> Connection::send(std::string text) {
    if (inbox_->ended) co_return Error("vts_disconnected", "vts_disconnected");
    auto sent = co_await inbox_->ws->write_text(std::move(text));
    co_return sent;
}

asio::awaitable<Result<std::optional<std::string>>> Connection::next(std::chrono::milliseconds limit) {
    // Fixed once, so wake-ups that bring no text, such as binary frames, do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Checked before the end and the deadline, so texts received before a disconnect are still
        // handed out. An empty optional means time ran out, an error that the connection ended.
        if (!inbox_->texts.empty()) {
            std::string text = std::move(inbox_->texts.front());
            inbox_->texts.pop_front();
            co_return std::optional<std::string>(std::move(text));
        }
        if (inbox_->ended) co_return Error("vts_disconnected", "vts_disconnected");
        if (std::chrono::steady_clock::now() >= deadline) co_return std::optional<std::string>();
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        auto arrived = inbox_->arrived.wait();
        auto expired = timer.async_wait(asio::use_awaitable);
        // The first to finish cancels the other. Which one won does not matter, as the loop checks
        // the inbox and the clock again.
        auto first = std::move(arrived) || std::move(expired);
        co_await std::move(first);
    }
}

}  // namespace korvanel::throwing_sticker::vts
