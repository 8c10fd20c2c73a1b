// A watch beside an overlay socket's sends: a page that stops reading holds
// a send for ever, and the session must not hold its place with it.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvanel::server {

class WebSocketSession;

// The session marks each send; the watch checks every 100 ms and, once a
// send has run longer than `limit`, drops the connection, which fails the
// send. `finished` ends the watch.
struct SendWatch {
    explicit SendWatch(std::chrono::steady_clock::duration send_limit) : limit(send_limit) {}
    std::chrono::steady_clock::duration limit;
    bool sending = false;
    std::chrono::steady_clock::time_point since{};
    bool finished = false;
};

boost::asio::awaitable<void> watch_sends(std::shared_ptr<WebSocketSession> socket, std::shared_ptr<SendWatch> watch);

}  // namespace korvanel::server
