/*
 * Plays all the hosts of one service on a single port, picking the answer by Host header and path.
 * serve() runs per connection and handles one request; an upgrade stays in serve_socket() until
 * the socket ends. The answers form a chain: the login token opens the config request, which names
 * the channel, while the page names the script, whose key forms the socket path. Tests steer the
 * open socket through a command queue guarded by mutex_ and watch progress through atomic
 * counters.
 */
#include "standins/wescan_standin.h"

#include <thread>

namespace korvanel::connectors::standins {

const std::vector<std::string>& WescanStandIn::hosts() {
    static const std::vector<std::string> h{"api.wescan.vn", "stream.wescan.vn", "ws-mt1.pusher.com"};
    return h;
}

// server_ is declared last in the class, so the mutex and queue exist before a connection can call
// serve(), and they are destroyed after the server.
WescanStandIn::WescanStandIn(testing::TestCa& ca, std::vector<std::string> cert_names)
    : server_(std::make_unique<TlsServer>(ca.issue(cert_names), [this](Peer& p) { serve(p); })) {}

// The payload is dumped first and then placed as a string, so it is encoded twice: {"a":1} travels
// as "data":"{\"a\":1}" and the client must parse it a second time.
std::string WescanStandIn::notification(const Json& payload, const std::string& channel) {
    return write_sorted(Json{{"event", "notification"}, {"channel", channel}, {"data", payload.dump()}});
}

void WescanStandIn::command(Command c) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(c));
}
void WescanStandIn::push(std::string frame) { command({Command::push, std::move(frame)}); }
void WescanStandIn::push_masked(std::string frame) { command({Command::push_masked, std::move(frame)}); }
void WescanStandIn::close_socket() { command({Command::close, {}}); }
void WescanStandIn::stall_socket() { command({Command::stall, {}}); }

void WescanStandIn::serve(Peer& peer) {
    auto request = peer.read_request();
    if (!request) return;
    const std::string host = request->host();
    const std::string path = request->path();
    if (host == "api.wescan.vn" && request->method == "POST" && path == "/api/v1/users/login/anonymous") {
        ++logins;
        peer.respond(200, R"({"data":{"token":"anon-token-1"}})");
    } else if (host == "api.wescan.vn" && path.rfind("/api/v1/config/link/", 0) == 0) {
        // Counted before the token check, so refused requests raise configs too. The header must
        // equal the bare token, with no scheme word before it.
        ++configs;
        if (request->headers["authorization"] != "anon-token-1") {
            peer.respond(401, "{}");
            return;
        }
        peer.respond(200, write_sorted(Json{{"data", {{"socket_channel", kChannel}}}}));
    } else if (host == "stream.wescan.vn" && path.rfind("/donation/banner/", 0) == 0) {
        ++pages;
        peer.respond(200, R"(<html><head><script defer src="/js/app.4f2a9c.js"></script></head></html>)", "text/html");
    } else if (host == "stream.wescan.vn" && path == "/js/app.4f2a9c.js") {
        ++scripts;
        // The key must be the one the socket route below compares with, or the client's upgrade
        // gets a 404.
        peer.respond(200, std::string("var x=1;pusher:{api_key: '") + kKey + "', options: { cluster: 'mt1' }};",
                     "application/javascript");
    } else if (host == "ws-mt1.pusher.com" && path == std::string("/app/") + kKey) {
        serve_socket(peer, *request);
    } else {
        peer.respond(404, "{}");
    }
}

void WescanStandIn::serve_socket(Peer& peer, const Request& upgrade) {
    {
        // Commands left from an earlier connection are not for this one.
        std::lock_guard lock(mutex_);
        commands_.clear();
    }
    if (!peer.accept_websocket(upgrade)) return;
    // Raised after the queue was cleared: a test that waits for this count before pushing knows
    // its command belongs to this connection.
    ++sockets;
    // The timeout is read once per connection, so a new value takes effect at the next connect.
    const Json established{{"socket_id", "123.456"}, {"activity_timeout", activity_timeout.load()}};
    peer.send_text(write_sorted(Json{{"event", "pusher:connection_established"}, {"data", established.dump()}}));
    while (!peer.ended()) {
        // The short wait also sets the pace for commands: with a quiet client, a queued one is
        // picked up within about 20 ms.
        if (auto frame = peer.read_frame(std::chrono::milliseconds(20))) {
            if (frame->opcode == 8) {
                peer.send_frame(8, frame->payload);
                peer.finish();
                return;
            }
            auto message = parse_json(frame->payload);
            if (!message.ok() || !message->is_object()) continue;
            const std::string event = message->value("event", "");
            if (event == "pusher:subscribe") {
                ++subscribes;
                const std::string channel = (*message)["data"].value("channel", "");
                // With confirmation off the subscription is still counted, but the client gets no
                // answer to it.
                if (confirm_subscriptions) {
                    peer.send_text(write_sorted(
                        Json{{"event", "pusher_internal:subscription_succeeded"}, {"channel", channel}, {"data", "{}"}}));
                }
            } else if (event == "pusher:ping") {
                ++pusher_pings;
                peer.send_text(R"({"event":"pusher:pong","data":{}})");
            }
        }
        std::deque<Command> todo;
        {
            std::lock_guard lock(mutex_);
            // Swapped out under the lock and sent after it is released, so a slow write does not
            // block a test thread that is queuing.
            todo.swap(commands_);
        }
        for (auto& c : todo) {
            switch (c.kind) {
                case Command::push: peer.send_text(c.text); break;
                case Command::push_masked: peer.send_frame(1, c.text, true); break;
                // The close payload is the status code, high byte first: 0x03E8 is 1000, a normal
                // closure. Commands behind this one in the batch are dropped.
                case Command::close:
                    // A clean close: wait for the client's answering close frame.
                    peer.send_frame(8, std::string("\x03\xe8", 2));
                    // At most 50 reads of 20 ms, so about one second. Other frames that arrive
                    // meanwhile are discarded.
                    for (int i = 0; i < 50 && !peer.ended(); ++i) {
                        auto answer = peer.read_frame(std::chrono::milliseconds(20));
                        if (answer && answer->opcode == 8) break;
                    }
                    peer.finish();
                    return;
                case Command::stall: peer.stall(); return;
            }
        }
    }
}

}  // namespace korvanel::connectors::standins
