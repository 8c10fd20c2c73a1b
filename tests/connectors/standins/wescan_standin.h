// WeScan as the connector meets it: the API host (anonymous login, banner
// config), the stream host (the banner page and its app script) and Pusher's
// WebSocket host, all on one loopback TLS port. The socket side answers the
// Pusher handshake and subscriptions by itself and takes scripted commands:
// push a frame, push a masked frame, close, or go silent.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "standins/tls_server.h"

namespace korvanel::connectors::standins {

class WescanStandIn {
public:
    static constexpr const char* kChannel = "banner-chan";
    static constexpr const char* kKey = "appkey12345";
    static const std::vector<std::string>& hosts();

    // `cert_names`: the names the certificate is issued for (the real hosts
    // unless a test wants a wrong-host certificate).
    WescanStandIn(testing::TestCa& ca, std::vector<std::string> cert_names = hosts());

    std::uint16_t port() const { return server_->port(); }
    std::string resolve_list() const { return server_->resolve_list(hosts()); }

    // A Pusher "notification" frame on `channel` carrying `payload` as JSON text.
    static std::string notification(const Json& payload, const std::string& channel = kChannel);

    void push(std::string frame);
    void push_masked(std::string frame);
    void close_socket();
    void stall_socket();

    std::atomic<int> logins{0}, configs{0}, pages{0}, scripts{0}, sockets{0}, subscribes{0}, pusher_pings{0};
    std::atomic<int> activity_timeout{120};
    std::atomic<bool> confirm_subscriptions{true};

private:
    struct Command {
        enum Kind { push, push_masked, close, stall } kind;
        std::string text;
    };
    void serve(Peer& peer);
    void serve_socket(Peer& peer, const Request& upgrade);
    void command(Command c);

    std::mutex mutex_;
    std::deque<Command> commands_;
    std::unique_ptr<TlsServer> server_;
};

}  // namespace korvanel::connectors::standins
