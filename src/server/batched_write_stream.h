// A stream layer under the server's WebSocket stream that gathers what is
// written while a send is under way and sends it as one write. Every frame
// Beast writes (messages, pongs, the closing handshake) and every frame the
// session framed itself passes through it in order, so the byte stream stays
// whole however reads and writes interleave; only the number of system
// calls changes. A write completes once its bytes are taken in; a page that
// reads too slowly fills the layer to its bound and further writes wait for
// room, as they would wait for the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace korvanel::server {

template <class NextLayer>
class BatchedWriteStream {
public:
    using next_layer_type = NextLayer;
    using executor_type = typename next_layer_type::executor_type;

    // Bytes gathered beyond which a write waits for the send under way.
    static constexpr std::size_t kRoom = 64 * 1024;

    explicit BatchedWriteStream(next_layer_type next)
        : next_(std::move(next)), state_(std::make_shared<State>(next_.get_executor())) {
        // Writes are tried at once and must never block the io thread.
        boost::beast::error_code ec;
        next_.socket().non_blocking(true, ec);
        if (ec) state_->failure = ec;
    }
    // A send under way refers to the stream's socket: it stays in place.
    BatchedWriteStream(BatchedWriteStream&&) = delete;
    ~BatchedWriteStream() {
        // Waiting writes and teardowns learn the stream is gone; a send under
        // way ends with the socket and keeps only the shared state alive.
        state_->gone = true;
        state_->progress.cancel();
    }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            WriteOp<Buffers>{state_, &next_, buffers}, token, next_);
    }

    // Waits until everything gathered has been sent (or sending failed).
    template <class Token>
    auto async_drain(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code)>(WaitOp<&drained>{state_}, token, next_);
    }

    // Bytes the caller framed itself may be gathered without waiting.
    bool has_room() const { return state_->gone || state_->failure || state_->gathered.size() < kRoom; }
    // Waits until bytes may be gathered again (or the stream failed).
    template <class Token>
    auto async_wait_room(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code)>(WaitOp<&roomy>{state_}, token, next_);
    }
    // Takes whole frames in behind everything written before, at once: no
    // operation to complete later. Only between whole frames of the stream
    // above, so the byte stream stays whole.
    boost::beast::error_code gather(std::string&& bytes) {
        if (state_->gone) return boost::asio::error::operation_aborted;
        if (state_->failure) return state_->failure;
        if (state_->gathered.empty()) {
            state_->gathered = std::move(bytes);
        } else {
            state_->gathered.append(bytes);
        }
        start_sending(state_, next_);
        return {};
    }

private:
    struct State {
        // Never expires: it only wakes by cancel, and a wait never resets
        // it, since resetting would cancel another waiter's wait.
        explicit State(const executor_type& executor)
            : progress(executor, std::chrono::steady_clock::time_point::max()) {}
        std::string gathered;
        std::string sending;  // the bytes of the send under way
        bool in_flight = false;
        bool gone = false;
        boost::beast::error_code failure;
        // Cancelled whenever a send ends: wakes writes waiting for room and
        // teardowns waiting for the last bytes.
        boost::asio::steady_timer progress;

        bool drained() const { return failure || (!in_flight && gathered.empty()); }
        void wait(auto&& self) { progress.async_wait(std::move(self)); }
    };

    static void start_sending(const std::shared_ptr<State>& state, next_layer_type& next) {
        if (state->in_flight || state->gone || state->failure || state->gathered.empty()) return;
        // Most sends fit in the socket's buffer at once: tried straight away
        // they need no wait in the reactor and no completion to run later.
        // Only what the socket did not take waits for it.
        boost::beast::error_code ec;
        const std::size_t sent = next.socket().write_some(boost::asio::buffer(state->gathered), ec);
        if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
            state->failure = ec;  // nothing waits: waits happen only while a send is under way
            return;
        }
        state->gathered.erase(0, sent);
        if (state->gathered.empty()) return;
        state->in_flight = true;
        state->sending.swap(state->gathered);
        boost::asio::async_write(
            next.socket(), boost::asio::buffer(state->sending),
            [state, &next](boost::beast::error_code ec, std::size_t) {
                state->in_flight = false;
                state->sending.clear();
                if (ec) state->failure = ec;
                state->progress.cancel();
                // `next` lives as long as the stream, which is not gone.
                if (!state->gone) start_sending(state, next);
            });
    }

    template <class Buffers>
    struct WriteOp {
        std::shared_ptr<State> state;
        next_layer_type* next;
        Buffers buffers;
        std::size_t taken = 0;
        bool done = false;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code = {}) {
            if (done) {
                if (state->gone) return self.complete(boost::asio::error::operation_aborted, 0);
                return self.complete(taken == 0 ? state->failure : boost::beast::error_code{}, taken);
            }
            if (!state->gone && !state->failure && state->gathered.size() >= kRoom) return state->wait(self);
            if (!state->gone && !state->failure) {
                const std::size_t size = boost::asio::buffer_size(buffers);
                const std::size_t start = state->gathered.size();
                state->gathered.resize(start + size);
                taken = boost::asio::buffer_copy(boost::asio::buffer(state->gathered.data() + start, size), buffers);
                start_sending(state, *next);
            }
            // Never completed inside the call that started it.
            done = true;
            boost::asio::post(std::move(self));
        }
    };

    // Completes once the state allows what the caller waits for (or the
    // stream failed or is gone); never inside the call that started it.
    template <bool (*Ready)(const State&)>
    struct WaitOp {
        std::shared_ptr<State> state;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code = {}) {
            if (state->gone) return self.complete(boost::asio::error::operation_aborted);
            if (!state->failure && !Ready(*state)) {
                started = true;
                return state->wait(self);
            }
            if (!started) {
                started = true;
                return boost::asio::post(std::move(self));
            }
            self.complete(state->failure);
        }
    };
    static bool drained(const State& state) { return state.drained(); }
    static bool roomy(const State& state) { return state.gathered.size() < kRoom; }

    next_layer_type next_;
    std::shared_ptr<State> state_;
};

// The closing handshake's last frame must leave before the socket is shut.
template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, BatchedWriteStream<NextLayer>& stream, Handler&& handler) {
    auto* next = &stream.next_layer();
    stream.async_drain(
        [role, next, handler = std::forward<Handler>(handler)](boost::beast::error_code ec) mutable {
            if (ec == boost::asio::error::operation_aborted) return handler(ec);
            // The socket's own teardown, found beside its type.
            using boost::beast::websocket::async_teardown;
            async_teardown(role, *next, std::move(handler));
        });
}

}  // namespace korvanel::server
