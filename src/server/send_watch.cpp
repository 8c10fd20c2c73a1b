/*
 * Polls a SendWatch beside the session's sends and aborts the socket once when a send overruns;
 * the shared pointers keep both objects alive while the loop runs.
 */
#include "server/send_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http.h"

namespace korvanel::server {

namespace asio = boost::asio;

asio::awaitable<void> watch_sends(std::shared_ptr<WebSocketSession> socket, std::shared_ptr<SendWatch> watch) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!watch->finished) {
        timer.expires_after(std::chrono::milliseconds(100));
        // as_tuple hands back a wait error instead of throwing it.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // finished may have changed during the wait, so it is read again.
        if (!watch->finished && watch->sending && std::chrono::steady_clock::now() - watch->since > watch->limit) {
            socket->abort();
            co_return;
        }
    }
}

}  // namespace korvanel::server
