// A loopback TLS server for the connector tests that can speak plain
// HTTP/1.1 answers, a streamed (chunked) body and the server side of a
// WebSocket, one thread per connection. Each platform's stand-in is a
// handler that drives a Peer: read the request, answer, push scripted
// frames, close or stall, exactly as the real hosts might.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/test_ca.h"

namespace korvanel::connectors::standins {

struct Request {
    std::string method;
    std::string target;  // path and query
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string host() const;  // the Host header without a port
    std::string path() const;  // the target without its query
};

struct Frame {
    int opcode = 1;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string payload;
};

class Peer {
public:
    Peer(int fd, void* ssl, const std::atomic<bool>& stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}
    std::optional<Request> read_request(std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool write(std::string_view bytes);
    bool respond(int status, std::string_view body, std::string_view content_type = "application/json");
    // A chunked answer: the head now, then chunk() per piece.
    bool start_chunked(int status, std::string_view content_type);
    bool chunk(std::string_view piece);
    bool end_chunked();

    // The 101 answer to a WebSocket upgrade request.
    bool accept_websocket(const Request& request);
    // The next client frame (unmasked for the caller); nothing on timeout or
    // when the connection ended (ended() tells which).
    std::optional<Frame> read_frame(std::chrono::milliseconds limit);
    bool send_frame(int opcode, std::string_view payload, bool masked = false);
    bool send_text(std::string_view text) { return send_frame(1, text); }
    bool ended() const { return ended_; }
    // Waits for the stand-in to stop (a stalled peer that never answers).
    void stall();
    // Sends TLS close_notify and waits (bounded) for the client to close, so
    // the client sees an orderly end rather than a reset.
    void finish();
    // Waits up to `limit` for the client, noticing when it went away.
    void idle(std::chrono::milliseconds limit) { (void)fill(limit); }

private:
    bool fill(std::chrono::milliseconds limit);
    std::optional<std::string> take(std::size_t n, std::chrono::milliseconds limit);

    int fd_;
    void* ssl_;
    const std::atomic<bool>& stopping_;
    std::string in_;
    bool ended_ = false;
};

class TlsServer {
public:
    using Handler = std::function<void(Peer&)>;
    TlsServer(const testing::LeafCertificate& cert, Handler handler);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "host:port:127.0.0.1,..." for the test seam.
    std::string resolve_list(const std::vector<std::string>& hosts) const;
    // Cuts every open connection (the listener stays).
    void drop_connections();

private:
    void accept_loop();

    Handler handler_;
    void* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace korvanel::connectors::standins
