// The local HTTP server's front door: the start-up sequence builds the router
// once and serves it on the loopback listener it bound itself.
//
//   KV_TRY(auto built, co_await server::build_router(token, runtime, signal));
//   KV_TRY(auto serving, server::serve(std::move(acceptor), built.router, signal));
//   ... wait for the signal ...
//   serving.stop_accepting();               // the signal does this by itself too
//   if (!co_await serving.wait_finished(3s)) serving.stop_now();
//
// Beast and Asio stay out of this header: the acceptor and the awaitable are
// only declared, so the shell's files compile without the networking headers
// until they need them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/async/shutdown.h"
#include "core/async/task.h"
#include "core/error.h"

namespace boost::asio {
class any_io_executor;
template <typename Protocol, typename Executor>
class basic_socket_acceptor;
template <typename T, typename Executor>
class awaitable;
namespace ip {
class tcp;
}
}  // namespace boost::asio

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::server {

using TcpAcceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, boost::asio::any_io_executor>;
template <typename T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

struct RouterImpl;

// The route table with its shared state. Copies share one table.
class Router {
public:
    Router() = default;
    explicit Router(std::shared_ptr<RouterImpl> impl) : impl_(std::move(impl)) {}
    RouterImpl* impl() const { return impl_.get(); }
    explicit operator bool() const { return impl_ != nullptr; }

private:
    std::shared_ptr<RouterImpl> impl_;
};

struct BuiltRouter {
    Router router;
    // The font and media folder watcher; the caller aborts it at shutdown.
    async::TaskHandle background;
};

// Builds the router: loads the font catalogue (its failure fails the build),
// assembles the shared state and starts the folder watcher.
Awaitable<Result<BuiltRouter>> build_router(std::string control_token,
                                            std::shared_ptr<runtime::AppRuntime> runtime,
                                            async::ShutdownSignal shutdown_sender);

struct ServingImpl;

// A running HTTP/1.1 + WebSocket server on one bound listener.
class HttpServing {
public:
    HttpServing();
    explicit HttpServing(std::shared_ptr<ServingImpl> impl);
    HttpServing(HttpServing&&) noexcept;
    HttpServing& operator=(HttpServing&&) noexcept;
    ~HttpServing();  // does not stop serving; call stop_now() for that

    // No new connection is accepted after this; requests in progress finish
    // and idle keep-alive connections close after their current request.
    void stop_accepting();
    // Closes the listener and every remaining connection at once.
    void stop_now();
    // Resolves when accepting has stopped and the last connection has closed,
    // or after `limit` has passed: true when finished, false on the limit.
    Awaitable<bool> wait_finished(std::chrono::milliseconds limit);
    // The serving's own error (the accept loop failed), else success.
    Status outcome() const;

private:
    std::shared_ptr<ServingImpl> impl_;
};

// Starts serving `router` on the bound `acceptor` (it must be listening).
// Accepting stops by itself once `shutdown_receiver` is raised. Every request
// carries its connection's peer address. The connections are held under what
// the process's open-file limit leaves room for (serving.cpp says which go
// first past it).
Result<HttpServing> serve(TcpAcceptor&& acceptor, Router router, async::ShutdownSignal shutdown_receiver);

}  // namespace korvanel::server
