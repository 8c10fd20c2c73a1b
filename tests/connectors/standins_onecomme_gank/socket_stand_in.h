// A loopback server speaking like OneComme's local server (plain HTTP with
// /api/info and the push socket) or Gank's media-share endpoint (TLS
// WebSocket): it answers HTTP requests through a handler, keeps every
// upgraded socket, pushes text frames the test gives it, and can stop
// answering pings to play a connection that died silently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/test_ca.h"

namespace korvanel::testing {

struct StandInHttpAnswer {
    int status = 200;
    std::string body;
};

class SocketStandIn {
public:
    using HttpHandler = std::function<StandInHttpAnswer(const std::string& target)>;
    // TLS with `cert` when given, else plain.
    SocketStandIn(std::optional<LeafCertificate> cert, HttpHandler http);
    ~SocketStandIn();
    SocketStandIn(const SocketStandIn&) = delete;
    SocketStandIn& operator=(const SocketStandIn&) = delete;

    std::uint16_t port() const;
    // Sockets upgraded so far, and the target of the last upgrade.
    std::size_t upgrades() const;
    std::string last_upgrade_target() const;
    bool wait_upgrades(std::size_t count, std::chrono::milliseconds limit) const;
    // A text frame to every open socket.
    void push(const std::string& text);
    // false: sockets are no longer read, so pings go unanswered.
    void answer_pings(bool answer);
    // Every text frame a socket receives goes to `handler` (on the stand-in's
    // thread); the frames it returns are sent back on that socket, in order.
    using MessageHandler = std::function<std::vector<std::string>(const std::string& text)>;
    void on_message(MessageHandler handler);
    // Closes every open socket with a close frame.
    void close_all();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace korvanel::testing
