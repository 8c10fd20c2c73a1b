// HTTP/1.1 and WebSocket serving of the router on the loopback listener:
// the accept loop and the limit the connections are held under, with one
// coroutine per connection on a strand of its own (serving_connection.cpp;
// serving_parts.h names the rest).
//
// The connections are held under a limit that leaves descriptors for the
// rest of the program. Past it, the connection least in use is dropped to
// make room, in this order: one that has not sent a whole request header
// yet (a client dribbling its header, a page's unused preconnect), then one
// kept alive between requests, then one whose request body is still
// arriving, then one whose answer is not being read; within each, the one
// longest without progress first. A page's WebSocket goes only when nothing
// else can, the one longest unheard from first (a live page answers the
// pings). A connection whose handler is at work is never dropped: the
// client would lose the outcome of what it asked, a donation among them.
#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "platform/open_files.h"
#include "server/server.h"
#include "server/serving_parts.h"

namespace korvanel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using serving::Connection;
using serving::ConnectionExecutor;
using serving::ConnectionSocket;
using serving::Phase;

namespace {

// Descriptors left for everything else while the connections are at their
// limit: the database and its journals, log files, watched folders, the
// sources' own connections, files being read for an answer, the pipes of
// child processes. A quarter of the limit, at least 64 and at most 1,024.
constexpr std::uint64_t kLeastReserve = 64;
constexpr std::uint64_t kMostReserve = 1024;
// However high the open-file limit, more connections than this only cost
// memory: the dashboard, its overlay pages and OBS use a few dozen.
constexpr std::size_t kMostConnections = 8192;

std::size_t connections_for(std::uint64_t open_files) {
    const std::uint64_t reserve = std::clamp(open_files / 4, kLeastReserve, kMostReserve);
    const std::uint64_t room = open_files > reserve ? open_files - reserve : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 16, kMostConnections));
}

// An accept that fails for want of descriptors (or kernel memory) fails at
// once every time it is asked again; between two attempts the serving
// waits, twice as long each time, and the waiting client stays queued.
constexpr auto kFirstBackOff = 10ms;
constexpr auto kLongestBackOff = 1s;
// The warnings of a connection flood, at most this often.
constexpr auto kWarningInterval = 60s;

bool out_of_descriptors(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors ||  // EMFILE
           ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory;
}

// Lower goes first; -1 is never dropped. Indexed by Phase.
constexpr int kDropRank[] = {
    0,   // awaiting_first
    1,   // kept_alive
    2,   // reading_body
    3,   // answering
    0,   // closing
    4,   // page_socket
    -1,  // handling
};

int drop_rank(Phase phase) { return kDropRank[static_cast<std::size_t>(phase)]; }

template <class Socket>
std::optional<PeerAddress> peer_of(const Socket& socket) {
    beast::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    PeerAddress peer;
    const auto address = endpoint.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), peer.bytes.begin());
    } else {
        peer.v6 = true;
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), peer.bytes.begin());
    }
    return peer;
}

}  // namespace

struct ServingImpl : std::enable_shared_from_this<ServingImpl> {
    ServingImpl(asio::io_context& context, TcpAcceptor&& a, Router r, async::ShutdownSignal rx, std::size_t most)
        : io(&context),
          strand(asio::make_strand(a.get_executor())),
          acceptor(std::move(a)),
          back_off_timer(strand),
          router(std::move(r)),
          receiver(std::move(rx)),
          max_connections(most) {}

    asio::io_context* io;
    asio::strand<asio::any_io_executor> strand;
    TcpAcceptor acceptor;
    asio::steady_timer back_off_timer;  // on `strand`, like the acceptor
    Router router;
    async::ShutdownSignal receiver;
    const std::size_t max_connections;

    std::mutex mutex;
    std::set<std::shared_ptr<Connection>> connections;
    std::size_t dropping = 0;  // connections told to close that are not gone yet
    // The connections still waiting for their first request, oldest first:
    // the first to go, found without looking at the others. A connection
    // never returns to that phase, so what left it is popped for good.
    std::deque<std::weak_ptr<Connection>> awaiting_first;
    std::chrono::steady_clock::time_point limit_warned{}, descriptors_warned{};  // on `strand`
    bool accept_loop_done = false;
    std::atomic<bool> draining = false;
    Status outcome;

    bool finished() {
        std::lock_guard lock(mutex);
        return accept_loop_done && connections.empty();
    }

    void close_connections(bool idle_only) {
        std::vector<std::shared_ptr<Connection>> all;
        {
            std::lock_guard lock(mutex);
            all.assign(connections.begin(), connections.end());
        }
        for (auto& c : all) {
            asio::post(c->strand, [c, idle_only] {
                // Open sockets keep the drain waiting; overlay sockets never
                // end on their own, so they are closed with the idle ones.
                if (!idle_only || c->idle() || c->ws) c->close_socket();
            });
        }
    }

    void close_acceptor() {
        asio::post(strand, [self = shared_from_this()] {
            beast::error_code ec;
            self->acceptor.close(ec);
            self->back_off_timer.cancel();
        });
    }

    void stop_accepting() {
        draining = true;
        close_acceptor();
        close_connections(true);
    }

    void stop_now() {
        draining = true;
        close_acceptor();
        close_connections(false);
    }

    // Under `mutex`: the connection least in use (the order at the top of
    // this file), or none when every one is at work. One closing after a
    // refused request is passed over for the oldest that never sent a whole
    // header: it is gone within seconds anyway.
    std::shared_ptr<Connection> least_needed() {
        if (auto oldest = oldest_awaiting_first(true)) return oldest;
        std::shared_ptr<Connection> best;
        int best_rank = 0;
        std::int64_t best_at = 0;
        for (const auto& c : connections) {
            if (c->dropped) continue;
            const int rank = drop_rank(c->phase.load(std::memory_order_relaxed));
            if (rank < 0) continue;
            const std::int64_t at = c->progress_at.load(std::memory_order_relaxed);
            if (!best || rank < best_rank || (rank == best_rank && at < best_at)) {
                best = c;
                best_rank = rank;
                best_at = at;
            }
        }
        return best;
    }

    // Under `mutex`: the front of `awaiting_first` once what left that phase
    // (or, when asked, is on its way out) is popped.
    std::shared_ptr<Connection> oldest_awaiting_first(bool skip_dropped) {
        while (!awaiting_first.empty()) {
            auto oldest = awaiting_first.front().lock();
            if (oldest && !oldest->gone && oldest->phase.load(std::memory_order_relaxed) == Phase::awaiting_first &&
                !(skip_dropped && oldest->dropped)) {
                return oldest;
            }
            awaiting_first.pop_front();
        }
        return nullptr;
    }

    // Under `mutex`: closes it on its own strand, unless it moved on since
    // it was picked (a request came in, a handler took it up, its page was
    // heard from); the next newcomer then picks again.
    void drop(const std::shared_ptr<Connection>& c) {
        c->dropped = true;
        ++dropping;
        const Phase picked_in = c->phase.load(std::memory_order_relaxed);
        const std::int64_t picked_at = c->progress_at.load(std::memory_order_relaxed);
        asio::post(c->strand, [self = shared_from_this(), c, picked_in, picked_at] {
            if (c->phase.load(std::memory_order_relaxed) == picked_in &&
                c->progress_at.load(std::memory_order_relaxed) == picked_at) {
                c->close_socket();
                return;
            }
            std::lock_guard lock(self->mutex);
            if (c->dropped && !c->gone) {
                c->dropped = false;
                --self->dropping;
            }
        });
    }

    // Drops the least needed connection unless one is on its way out
    // already (its descriptor is about to be free); false when none goes.
    bool drop_least_needed() {
        std::lock_guard lock(mutex);
        if (dropping > 0) return false;
        auto victim = least_needed();
        if (victim) drop(victim);
        return victim != nullptr;
    }

    enum class Room { free, made, none };
    // Room for one more connection.
    Room make_room() {
        std::lock_guard lock(mutex);
        if (connections.size() - dropping < max_connections) return Room::free;
        auto victim = least_needed();
        if (!victim) return Room::none;
        drop(victim);
        return Room::made;
    }

    bool due(std::chrono::steady_clock::time_point& last) {
        const auto now = std::chrono::steady_clock::now();
        if (last != std::chrono::steady_clock::time_point{} && now - last < kWarningInterval) return false;
        last = now;
        return true;
    }

    ConnectionExecutor connection_executor() { return asio::make_strand(*io); }

    Awaitable<void> accept_loop() {
        auto self = shared_from_this();
        auto back_off = std::chrono::milliseconds(kFirstBackOff);
        // The last accept failed for want of descriptors. The kernel takes
        // the descriptor before it looks at the queue, so that failure comes
        // whether or not a client waits: the next attempt waits for one.
        bool starved = false;
        for (;;) {
            beast::error_code ec;
            if (starved) {
                co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                if (ec || draining) break;
            }
            // No temporaries with destructors inside a co_await expression:
            // g++ 12 can destroy them twice (here: the strand's executor).
            ConnectionSocket socket(connection_executor());
            co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (draining || ec == asio::error::operation_aborted) break;
                if (ec == asio::error::connection_aborted) continue;
                if (!out_of_descriptors(ec)) {
                    std::lock_guard lock(mutex);
                    outcome = Error("http_accept_failed", ec.message());
                    break;
                }
                // Passing, but asked again at once it fails again at once.
                // A client waits when the failure follows a wait for one:
                // free a descriptor for it, and ask again only after a pause.
                const bool dropped_one = starved && drop_least_needed();
                starved = true;
                if (due(descriptors_warned)) {
                    log::warn("korvanel::server", "out of descriptors; new connections wait",
                              {log::Field{"error", ec.message()}, log::Field{"dropped", dropped_one ? "yes" : "no"}});
                }
                back_off_timer.expires_after(back_off);
                beast::error_code waited;
                co_await back_off_timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
                back_off = std::min(back_off * 2, std::chrono::milliseconds(kLongestBackOff));
                continue;
            }
            starved = false;
            back_off = kFirstBackOff;
            if (draining) break;
            auto connection = std::make_shared<Connection>(std::move(socket));
            connection->peer = peer_of(connection->stream.socket());
            const Room room = make_room();
            if (room != Room::free && due(limit_warned)) {
                log::warn("korvanel::server",
                          room == Room::made ? "connection limit reached; dropping the connections least in use"
                                             : "connection limit reached; every connection is at work",
                          {log::num("limit", static_cast<long long>(max_connections))});
            }
            if (room == Room::none) {
                // Nothing can give way: the newcomer is the one turned away.
                connection->close_socket();
                continue;
            }
            {
                std::lock_guard lock(mutex);
                connections.insert(connection);
                // Popped here too, so the queue holds little more than the
                // connections really waiting (each for 60 s at the most).
                oldest_awaiting_first(false);
                awaiting_first.push_back(connection);
            }
            asio::co_spawn(connection->strand, serve_connection(connection), asio::detached);
        }
        std::lock_guard lock(mutex);
        accept_loop_done = true;
    }

    Awaitable<void> watch_signal() {
        auto self = shared_from_this();
        co_await receiver.wait();
        if (receiver.is_raised()) stop_accepting();
    }

    Awaitable<void> serve_connection(std::shared_ptr<Connection> connection) {
        auto self = shared_from_this();
        const serving::ConnectionNeeds needs{*router.impl(), draining};
        try {
            co_await serving::run_connection(connection, needs);
        } catch (const beast::system_error& e) {
            // The client went away or stopped reading: nobody is left to tell.
            log::debug("korvanel::server", "connection ended", {log::Field{"error", e.what()}});
        } catch (const std::exception& e) {
            log::warn("korvanel::server", "connection ended by a failure of the program",
                      {log::Field{"error", e.what()}});
        }
        connection->close_socket();
        std::lock_guard lock(mutex);
        if (connections.erase(connection) != 0) {
            connection->gone = true;
            if (connection->dropped) --dropping;
        }
    }
};

HttpServing::HttpServing() = default;
HttpServing::HttpServing(std::shared_ptr<ServingImpl> impl) : impl_(std::move(impl)) {}
HttpServing::HttpServing(HttpServing&&) noexcept = default;
HttpServing& HttpServing::operator=(HttpServing&&) noexcept = default;
HttpServing::~HttpServing() = default;

void HttpServing::stop_accepting() {
    if (impl_) impl_->stop_accepting();
}

void HttpServing::stop_now() {
    if (impl_) impl_->stop_now();
}

Awaitable<bool> HttpServing::wait_finished(std::chrono::milliseconds limit) {
    if (!impl_) co_return true;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!impl_->finished()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

Status HttpServing::outcome() const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->mutex);
    return impl_->outcome;
}

Result<HttpServing> serve(TcpAcceptor&& acceptor, Router router, async::ShutdownSignal shutdown_receiver) {
    if (!router) return Error("router_missing", "serve needs a built router");
    if (!acceptor.is_open()) return Error("listener_closed", "the dashboard listener is not open");
    // Connections get strands of the io_context itself (see ConnectionExecutor).
    const auto executor = acceptor.get_executor();
    const auto* plain = executor.target<asio::io_context::executor_type>();
    if (plain == nullptr) return Error("listener_not_on_io_context", "the dashboard listener must run on an io_context");
    // Read now: the start-up has raised the limit before it serves.
    const auto files = platform::open_file_limit();
    const std::size_t most = connections_for(files.ok() ? files->soft : 1024);
    auto impl = std::make_shared<ServingImpl>(plain->context(), std::move(acceptor), std::move(router),
                                              std::move(shutdown_receiver), most);
    asio::co_spawn(impl->strand, impl->accept_loop(), asio::detached);
    if (impl->receiver) asio::co_spawn(impl->strand, impl->watch_signal(), asio::detached);
    return HttpServing(impl);
}

}  // namespace korvanel::server
