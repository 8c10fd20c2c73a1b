/*
 * Runs a reader and a ticker coroutine that feed one channel of 64 entries, which the connection
 * loop empties through next. The pump and both coroutines share one Stops object, and the pump's
 * destructor uses its signals to end them. Beside the pump stand the sorting of read failures, a
 * write raced against a timer, and the coding of form values.
 */
#include "connectors/socketio_pump.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/task.h"
#include "core/text.h"

namespace korvanel::connectors::tasks {

namespace asio = boost::asio;

namespace {

// Each helper holds the signals that can cancel it, so a slot never outlives
// its signal whichever side ends first.
template <class Stops>
asio::awaitable<void> read_frames(std::shared_ptr<net::WebSocketClient> ws, async::Sender<PumpIncoming> out,
                                  std::shared_ptr<Stops> keep) {
    // A read failure is passed on before the loop ends, so the receiver learns why the frames
    // stopped. The send is awaited, so a full channel holds up reading instead of dropping a
    // frame.
    for (;;) {
        auto message = co_await ws->read(std::nullopt);
        const bool ok = message.ok();
        const bool sent = co_await out.send(PumpIncoming(std::move(message)));
        if (!ok || !sent) co_return;
    }
}

template <class Stops>
asio::awaitable<void> tick(async::Sender<PumpIncoming> out, std::chrono::milliseconds period,
                           std::shared_ptr<Stops> keep) {
    for (;;) {
        if (out.is_closed()) co_return;
        (void)out.try_send(PumpIncoming(PumpTick{}));  // a full channel already wakes the loop
        co_await async::sleep_for(period);
    }
}

}  // namespace

// A cancellation slot holds one handler at a time, so each coroutine needs a signal of its own.
struct SocketPump::Stops {
    asio::cancellation_signal reader;
    asio::cancellation_signal ticker;
};

SocketPump::SocketPump(asio::any_io_executor executor, std::shared_ptr<net::WebSocketClient> ws,
                       std::chrono::milliseconds period)
    : stops_(std::make_shared<Stops>()) {
    // The sender made here goes out of scope with the constructor, leaving only the helpers'
    // copies. That is what lets next report the end once both helpers are gone.
    auto [tx, rx] = async::make_channel<PumpIncoming>(64);
    incoming_ = std::move(rx);
    asio::co_spawn(executor, read_frames(std::move(ws), tx, stops_),
                   asio::bind_cancellation_slot(stops_->reader.slot(), asio::detached));
    asio::co_spawn(executor, tick(tx, period, stops_),
                   asio::bind_cancellation_slot(stops_->ticker.slot(), asio::detached));
}

// Emitting only asks the coroutines to stop; they may finish after the pump is gone, keeping Stops
// alive through their own pointer.
SocketPump::~SocketPump() {
    stops_->reader.emit(asio::cancellation_type::terminal);
    stops_->ticker.emit(asio::cancellation_type::terminal);
}

asio::awaitable<std::optional<PumpIncoming>> SocketPump::next() { co_return co_await incoming_.receive(); }

// End of stream is recognised by the wording of the error text, so a change to those messages
// would turn it into a plain failure.
ReadEnd classify_read_end(const Error& error) {
    if (error.code() == "websocket_closed") return ReadEnd::close_frame;
    const std::string text = error.full_text();
    if (text.find("End of file") != std::string::npos || text.find("stream truncated") != std::string::npos)
        return ReadEnd::end_of_stream;
    return ReadEnd::failure;
}

asio::awaitable<WriteOutcome> write_within(net::WebSocketClient& ws, std::string text, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto writing = ws.write_text(std::move(text));
    auto timer = async::sleep_for(limit);
    // Whichever side finishes first cancels the other. Index 0 is the write and index 1 the timer,
    // so the order of the operands decides the outcome below.
    auto done = co_await (std::move(writing) || std::move(timer));
    if (done.index() == 1) co_return WriteOutcome::timed_out;
    co_return std::get<0>(done).ok() ? WriteOutcome::done : WriteOutcome::failed;
}

std::string form_encode(std::string_view value) { return text::form_encode(value); }

// Undoes "+" and percent codes: "%41+b" gives "A b". One malformed code rejects the whole value,
// and the decoded bytes are not checked as UTF-8.
std::optional<std::string> form_decode(std::string_view value) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '+') {
            out.push_back(' ');
        } else if (value[i] == '%') {
            // Both hex digits must be present: "%41" passes with i = 0 and size 3, while "%4"
            // gives nothing.
            if (i + 2 >= value.size()) return std::nullopt;
            const int hi = hex(value[i + 1]), lo = hex(value[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

}  // namespace korvanel::connectors::tasks
