// WebSocket client (ws and wss) as coroutines, on Beast.
//
//   KV_TRY(auto ws, co_await net::WebSocketClient::connect(url, headers, 10s));
//   co_await ws->write_text("...");
//   KV_TRY(auto msg, co_await ws->read(std::chrono::seconds(30)));
//
// wss verifies the peer chain and the host name, and sends SNI; the test
// seam's map and CA apply as for HTTP. Frames from the server must be
// unmasked (Beast refuses masked ones). Messages above 16 MiB are refused, or
// above a lower limit a connection sets for itself.
//
// One read and one write may be outstanding at once, from coroutines on the
// same strand (one task). A read whose time limit passes closes the
// connection: treat "websocket_read_timeout" as the end of it.
//
// Error codes: "websocket_invalid_url", "websocket_connect_failed",
// "websocket_tls_failed", "websocket_handshake_failed",
// "websocket_upgrade_refused" (the server answered the upgrade with another
// HTTP status; refused_upgrade_status gives it), "websocket_timeout",
// "websocket_read_timeout", "websocket_closed", "websocket_read_failed",
// "websocket_write_failed".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/net/http_client.h"

namespace korvanel::net {

struct WebSocketMessage {
    bool binary = false;
    std::string data;
};

struct WebSocketCloseInfo {
    int code = 0;  // 0: no close frame (the connection just ended)
    std::string reason;
};

class WebSocketClient {
public:
    struct Impl;
    explicit WebSocketClient(std::unique_ptr<Impl> impl);
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Resolves, connects, does TLS (wss) and the upgrade within `timeout`,
    // on the calling coroutine's executor. `headers` go with the upgrade
    // request (for example Origin, User-Agent).
    static boost::asio::awaitable<Result<std::unique_ptr<WebSocketClient>>> connect(
        std::string url, HeaderList headers, std::chrono::milliseconds timeout);

    // The next data message; a close from the peer is "websocket_closed"
    // (close_info() then holds its code). Pings are answered by themselves.
    boost::asio::awaitable<Result<WebSocketMessage>> read(
        std::optional<std::chrono::milliseconds> limit = std::nullopt);
    boost::asio::awaitable<Status> write_text(std::string text);
    boost::asio::awaitable<Status> ping(std::string payload = {});
    // Sends a close frame and waits (bounded) for the peer's.
    boost::asio::awaitable<Status> close(int code = 1000, std::string reason = {});

    // Drops the connection at once, without a close frame: a pending read
    // ends with "websocket_read_failed". Call it from the connection's strand.
    void abandon();
    // Refuses messages above `bytes` from now on (16 MiB unless set).
    void set_message_limit(std::size_t bytes);

    // Counts pong frames received (answers to ping()).
    std::uint64_t pongs_received() const;
    const WebSocketCloseInfo& close_info() const;
    bool is_open() const;

private:
    std::unique_ptr<Impl> impl_;
};

// The HTTP status of a "websocket_upgrade_refused" error; none for any other.
std::optional<std::uint16_t> refused_upgrade_status(const Error& error);

}  // namespace korvanel::net
