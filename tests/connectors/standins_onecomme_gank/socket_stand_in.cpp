/*
 * Runs a loopback HTTP and WebSocket server, with or without TLS, as coroutines on one io thread.
 * accept_loop() starts serve_one() per connection, which does the TLS handshake if needed and
 * passes the stream to serve_stream(); there a request gets one HTTP answer or becomes a
 * WsSession. Session state is touched on the io thread alone, so the public calls that act on
 * sessions post their work there and return before it is done. State shared with test threads is
 * atomic or guarded by the mutex.
 */
#include "standins_onecomme_gank/socket_stand_in.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace korvanel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a dropped connection is an ordinary branch.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

// One upgraded socket: a reader (paused while pings must go unanswered)
// and a write queue drained one frame at a time.
struct Session {
    virtual ~Session() = default;
    virtual void push(std::string text) = 0;
    virtual void resume_reading() = 0;
    virtual void close() = 0;
};

}  // namespace

struct SocketStandIn::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    bool use_tls = false;
    tcp::acceptor acceptor{io};
    HttpHandler http;
    std::atomic<std::size_t> upgrades{0};
    mutable std::mutex mutex;
    std::string last_target;
    bool answer_pings = true;  // io thread only
    std::list<std::weak_ptr<Session>> sessions;  // io thread only
    std::function<std::vector<std::string>(const std::string&)> on_message;  // guarded by mutex
    std::thread thread;
};

namespace {

// Stream is the plain TCP or the TLS stream. The coroutines take a shared_ptr to the session, so
// it stays alive across their suspensions.
template <class Stream>
struct WsSession : Session, std::enable_shared_from_this<WsSession<Stream>> {
    WsSession(websocket::stream<Stream> s, SocketStandIn::Impl& i) : ws(std::move(s)), impl(i) {}
    websocket::stream<Stream> ws;
    SocketStandIn::Impl& impl;
    std::list<std::string> queue;
    bool writing = false;
    bool reading = false;
    bool closed = false;

    // A WebSocket stream allows one write at a time, so a push during a write just queues its text
    // and the running writer sends it afterwards.
    void push(std::string text) override {
        queue.push_back(std::move(text));
        if (!writing) asio::co_spawn(impl.io, write_all(this->shared_from_this()), asio::detached);
    }
    static asio::awaitable<void> write_all(std::shared_ptr<WsSession> self) {
        self->writing = true;
        while (!self->queue.empty() && !self->closed) {
            // Moved into a local because the buffer given to async_write does not own its bytes,
            // which must live until the write completes.
            std::string next = std::move(self->queue.front());
            self->queue.pop_front();
            self->ws.text(true);
            auto [ec, n] = co_await self->ws.async_write(asio::buffer(next), nothrow);
            // A failed write ends the session: what is left in the queue stays unsent, and
            // serve_stream() sees the flag and lets go.
            if (ec) self->closed = true;
        }
        self->writing = false;
    }
    void resume_reading() override {
        if (!reading && !closed) asio::co_spawn(impl.io, read_all(this->shared_from_this()), asio::detached);
    }
    static asio::awaitable<void> read_all(std::shared_ptr<WsSession> self) {
        self->reading = true;
        // Beast answers pings from inside a pending read, so leaving this loop is what makes them
        // go unanswered. The flag is tested between reads and so takes effect once the current
        // read ends.
        while (self->impl.answer_pings && !self->closed) {
            beast::flat_buffer buf;
            auto [ec, n] = co_await self->ws.async_read(buf, nothrow);
            if (ec) {
                self->closed = true;
                break;
            }
            if (!self->ws.got_text()) continue;
            std::function<std::vector<std::string>(const std::string&)> handler;
            {
                std::lock_guard lock(self->impl.mutex);
                // Copied so that the handler runs without the lock and may itself call
                // on_message() or last_upgrade_target(). It runs on the io thread, so a slow
                // handler holds up all sessions.
                handler = self->impl.on_message;
            }
            if (!handler) continue;
            for (auto& reply : handler(beast::buffers_to_string(buf.data()))) self->push(std::move(reply));
        }
        self->reading = false;
    }
    void close() override {
        if (closed) return;
        asio::co_spawn(impl.io, close_now(this->shared_from_this()), asio::detached);
    }
    static asio::awaitable<void> close_now(std::shared_ptr<WsSession> self) {
        // Sends the close frame and waits for the closing handshake; a failure is ignored because
        // the session counts as closed afterwards in both cases.
        co_await self->ws.async_close(websocket::close_code::normal, nothrow);  // closed either way
        self->closed = true;
    }
};

template <class Stream>
asio::awaitable<void> serve_stream(Stream stream, SocketStandIn::Impl& impl) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [rec, rn] = co_await http::async_read(stream, buffer, req, nothrow);
        if (rec) co_return;
        if (websocket::is_upgrade(req)) {
            // The TCP stream's own timeout must be off before a websocket stream takes it over, or
            // the two timers would conflict.
            beast::get_lowest_layer(stream).expires_never();
            websocket::stream<Stream> ws(std::move(stream));
            auto [aec] = co_await ws.async_accept(req, nothrow);
            if (aec) co_return;
            {
                // Stored before upgrades is raised, so a test that waits for the count does not
                // read the target of an earlier connection.
                std::lock_guard lock(impl.mutex);
                impl.last_target = std::string(req.target());
            }
            auto session = std::make_shared<WsSession<Stream>>(std::move(ws), impl);
            // Listed before the count is raised, so a push() made after wait_upgrades() reaches
            // this session. The pointer is weak; entries of ended sessions stay in the list and
            // are skipped when lock() yields null.
            impl.sessions.push_back(session);
            ++impl.upgrades;
            // If ping answers are already off, the read loop ends at once and the new session
            // starts out silent.
            session->resume_reading();
            // Keep the session alive while it reads or writes.
            for (;;) {
                // With reading paused and nothing to write, this coroutine holds the only strong
                // pointer; without the loop the session would be destroyed and its socket dropped.
                // The flag is checked every 50 ms.
                asio::steady_timer t(impl.io, std::chrono::milliseconds(50));
                co_await t.async_wait(nothrow);
                if (session->closed) co_return;
            }
        }
        const StandInHttpAnswer answer = impl.http ? impl.http(std::string(req.target())) : StandInHttpAnswer{404, ""};
        http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = answer.body;
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        res.prepare_payload();
        res.keep_alive(false);
        co_await http::async_write(stream, res, nothrow);
        co_return;
    }
}

asio::awaitable<void> serve_one(tcp::socket socket, SocketStandIn::Impl& impl) {
    if (!impl.use_tls) {
        co_await serve_stream(beast::tcp_stream(std::move(socket)), impl);
        co_return;
    }
    // The handshake runs in the connection's own coroutine, so a client that is slow here does not
    // keep others from being accepted.
    TlsStream stream(std::move(socket), impl.tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (hec) co_return;
    co_await serve_stream(std::move(stream), impl);
}

asio::awaitable<void> accept_loop(SocketStandIn::Impl& impl) {
    for (;;) {
        auto [ec, socket] = co_await impl.acceptor.async_accept(nothrow);
        if (ec) co_return;
        asio::co_spawn(impl.io, serve_one(std::move(socket), impl), asio::detached);
    }
}

}  // namespace

SocketStandIn::SocketStandIn(std::optional<LeafCertificate> cert, HttpHandler http) : impl_(std::make_shared<Impl>()) {
    impl_->http = std::move(http);
    if (cert) {
        impl_->use_tls = true;
        impl_->tls.use_certificate_chain(asio::buffer(cert->cert_pem));
        impl_->tls.use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which port() reads back. The socket is listening
    // before the constructor returns, so a client can connect right away.
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    // Spawned before the thread starts, because run() returns at once when the io_context has no
    // work.
    asio::co_spawn(impl_->io, accept_loop(*impl_), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

SocketStandIn::~SocketStandIn() {
    // Stopping abandons pending operations, so open sockets get no close frame. The join then
    // makes sure no coroutine is still running when the destructor returns.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t SocketStandIn::port() const { return impl_->acceptor.local_endpoint().port(); }
std::size_t SocketStandIn::upgrades() const { return impl_->upgrades; }
std::string SocketStandIn::last_upgrade_target() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_target;
}

// The count is the total since the start, not the sockets now open: to see a client reconnect
// after its first socket, wait for 2.
bool SocketStandIn::wait_upgrades(std::size_t count, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (impl_->upgrades < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Goes to the sessions open when the posted work runs; a socket upgraded later does not get the
// text.
void SocketStandIn::push(const std::string& text) {
    asio::post(impl_->io, [impl = impl_, text] {
        for (auto& weak : impl->sessions)
            if (auto s = weak.lock()) s->push(text);
    });
}

// Replaces the handler for open sessions too, from their next text message on. An empty handler
// turns replies off.
void SocketStandIn::on_message(MessageHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->on_message = std::move(handler);
}

// The acceptor keeps running, so clients can reconnect afterwards.
void SocketStandIn::close_all() {
    asio::post(impl_->io, [impl = impl_] {
        for (auto& weak : impl->sessions)
            if (auto s = weak.lock()) s->close();
    });
}

void SocketStandIn::answer_pings(bool answer) {
    asio::post(impl_->io, [impl = impl_, answer] {
        // Set before the sessions resume, since the read loop tests the flag first and would
        // otherwise end at once. Sessions that are still reading ignore the resume.
        impl->answer_pings = answer;
        if (!answer) return;
        for (auto& weak : impl->sessions)
            if (auto s = weak.lock()) s->resume_reading();
    });
}

}  // namespace korvanel::testing
