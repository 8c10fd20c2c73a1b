/*
 * Opens WebSocket connections over plain TCP or TLS and carries messages on them as coroutines. A
 * URL is split into a Target, its host is mapped or resolved, and the stream is built up in
 * layers: TCP, TLS for wss, then the HTTP upgrade. The finished stream lives in Impl, in a plain
 * or a secure slot, and the public calls pass it to templates written once for both stream types.
 * Those templates turn Boost error codes into Errors and share the open flag, close details and
 * pong count through Impl.
 */
#include "core/net/websocket_client.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/net/test_seam.h"
#include "core/net/tls_trust.h"

namespace korvanel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Larger messages are refused: no platform sends anything near this, and an
// unbounded read would let a peer exhaust memory.
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// connect() fills just one of plain and secure. The calls look at secure first and then use plain
// unchecked, so a client needs an Impl that holds a stream. The stream's pong callback refers to
// this object, which therefore has to stay at one heap address and change owner by unique_ptr.
struct WebSocketClient::Impl {
    // Members are destroyed in reverse order of declaration, so this has to stay above secure.
    std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> secure;
    std::atomic<std::uint64_t> pongs{0};
    WebSocketCloseInfo close_info;
    // Set at the end of connect(). A failed read, close() and abandon() clear it; a failed write
    // or ping leaves it as it was.
    bool open = false;
};

namespace {

using Awaitable = asio::awaitable<void>;
// Makes an operation hand back its error code as the first tuple element instead of throwing, so
// each step can pick its own Error.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Code of the cause that carries the HTTP status as text: ws_handshake writes it and
// refused_upgrade_status looks for it.
constexpr std::string_view kUpgradeStatusCode = "http_status";

Error ws_error(const char* code, const std::string& message, const boost::system::error_code& ec) {
    return Error(code, message).with_cause(Error("system_error", ec.message()));
}

struct Target {
    bool tls = false;
    std::string host;
    std::uint16_t port = 0;
    std::string path;  // path and query
};

Result<Target> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return Error("websocket_invalid_url", "not a URL");
    const auto& u = *parsed;
    Target t;
    const std::string scheme(u.scheme());
    if (scheme == "wss") t.tls = true;
    else if (scheme != "ws") return Error("websocket_invalid_url", "only ws and wss URLs are allowed");
    t.host = std::string(u.encoded_host_address());
    // The bare IPv6 address is what the address parser and the certificate check take;
    // ws_handshake puts the brackets back for the Host header.
    if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    if (t.host.empty()) return Error("websocket_invalid_url", "URL has no host");
    t.port = u.has_port() ? u.port_number() : (t.tls ? 443 : 80);
    // Boost.URL also gives 0 for a port that does not fit 16 bits, such as 70000, so that is
    // refused here too.
    if (t.port == 0) return Error("websocket_invalid_url", "URL has no usable port");
    t.path = std::string(u.encoded_path());
    if (t.path.empty()) t.path = "/";
    if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
    return t;
}

template <class Ws>
asio::awaitable<Status> ws_handshake(Ws& ws, WebSocketClient::Impl& impl, const Target& t, const HeaderList& headers,
                                     std::chrono::milliseconds timeout) {
    // The Host header names the port only when it is not the scheme's own: wss on 443 sends
    // "example.test", wss on 8443 sends "example.test:8443".
    const bool default_port = t.port == (t.tls ? 443 : 80);
    const bool v6 = t.host.find(':') != std::string::npos;
    const std::string host_header = (v6 ? "[" + t.host + "]" : t.host) + (default_port ? "" : ":" + std::to_string(t.port));
    // The stream keeps this callback, so it holds its own copy of the headers. set() replaces a
    // field of the same name: of two equal names in the list, the last one is sent.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [n, v] : headers) req.set(n, v);
    }));
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = timeout;
    // After the upgrade the stream neither times out nor pings by itself; a silent peer is noticed
    // only through the limit given to a read.
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    ws.read_message_max(kMaxMessageBytes);
    // Each message goes out as a single frame, whatever its size.
    ws.auto_fragment(false);
    // Beast calls this from inside a read, so a caller waiting for a pong has to keep a read
    // going.
    ws.control_callback([&impl](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++impl.pongs;
    });
    // The deadline from connect() ends here and the stream's own handshake_timeout takes over;
    // Beast asks that the two timers not run together.
    beast::get_lowest_layer(ws).expires_never();
    websocket::response_type answer;
    auto [ec] = co_await ws.async_handshake(answer, host_header, t.path, use_nothrow);
    if (ec == beast::error::timeout) co_return ws_error("websocket_timeout", "WebSocket upgrade timed out", ec);
    const unsigned status = answer.result_int();
    if (ec && status >= 100 && status <= 599 && status != 101) {
        // Callers name the status in their own error codes.
        co_return Error("websocket_upgrade_refused", "WebSocket upgrade answered with HTTP " + std::to_string(status))
            .with_cause(Error(std::string(kUpgradeStatusCode), std::to_string(status)));
    }
    // A 101 answer that Beast still rejects, for example for a wrong accept key, ends up here.
    if (ec) co_return ws_error("websocket_handshake_failed", "WebSocket upgrade failed", ec);
    co_return ok_status();
}

template <class Ws>
asio::awaitable<Result<WebSocketMessage>> ws_read(Ws& ws, WebSocketClient::Impl& impl,
                                                  std::optional<std::chrono::milliseconds> limit) {
    beast::flat_buffer buffer;
    // The transport's deadline: when it passes, the read fails with a
    // timeout and the connection is finished.
    if (limit) beast::get_lowest_layer(ws).expires_after(*limit);
    auto [ec, n] = co_await ws.async_read(buffer, use_nothrow);
    // The deadline belongs to the stream and not to this read; left in place it would also end a
    // later read that has no limit.
    beast::get_lowest_layer(ws).expires_never();
    if (ec) {
        // No read error is treated as passing: after any of them the connection counts as over.
        impl.open = false;
        if (ec == websocket::error::closed) {
            // Only a close frame from the peer fills these; after any other failure close_info
            // keeps what it had.
            impl.close_info.code = static_cast<int>(ws.reason().code);
            impl.close_info.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
            co_return Error("websocket_closed", "the server closed the connection");
        }
        // Through the TLS layer an expired deadline can surface as an aborted
        // read; only a cancellation of this coroutine is a real abort.
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        const bool cancelled = state.cancelled() != asio::cancellation_type::none;
        // Thrown rather than returned, so a cancelled task unwinds instead of handling the abort
        // as an ordinary network error.
        if (ec == asio::error::operation_aborted && cancelled) throw boost::system::system_error(ec);
        if (limit && (ec == beast::error::timeout || ec == asio::error::operation_aborted)) {
            co_return Error("websocket_read_timeout", "no message within the time limit");
        }
        co_return ws_error("websocket_read_failed", "WebSocket read failed", ec);
    }
    WebSocketMessage m;
    // The stream remembers the type of the latest message only, so it is taken before another read
    // can start.
    m.binary = ws.got_binary();
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
}

// data is taken by value because the write only refers to its bytes, which must live in this
// coroutine's frame until the write ends. An aborted write is thrown; other failures come back as
// a Status.
template <class Ws>
asio::awaitable<Status> ws_write(Ws& ws, std::string data, bool binary) {
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data), use_nothrow);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return ws_error("websocket_write_failed", "WebSocket write failed", ec);
    co_return ok_status();
}

template <class Ws>
asio::awaitable<Status> ws_ping(Ws& ws, std::string payload) {
    // A control frame carries at most 125 bytes, so a payload of 200 is sent as its first 125.
    auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.substr(0, 125)), use_nothrow);
    if (ec) co_return ws_error("websocket_write_failed", "WebSocket ping failed", ec);
    co_return ok_status();
}

// The frame's 125 bytes include two for the code, so reason may be 123 bytes at most. The wait for
// the peer's close frame ends after five seconds.
template <class Ws>
asio::awaitable<Status> ws_close(Ws& ws, int code, std::string reason) {
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
    auto [ec] = co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), use_nothrow);
    beast::get_lowest_layer(ws).expires_never();
    // "closed" means that the closing handshake is already done, which is what the caller wanted.
    if (ec && ec != websocket::error::closed) co_return ws_error("websocket_write_failed", "WebSocket close failed", ec);
    co_return ok_status();
}

}  // namespace

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

// Each stage returns its own error code at the first failure, and the local impl or stream then
// drops the socket. Arguments are taken by value because the coroutine outlives the caller's
// temporaries while it is suspended.
asio::awaitable<Result<std::unique_ptr<WebSocketClient>>> WebSocketClient::connect(std::string url, HeaderList headers,
                                                                                   std::chrono::milliseconds timeout) {
    auto parsed = parse_target(url);
    if (!parsed) co_return parsed.error();
    const Target t = *parsed;
    auto ex = co_await asio::this_coro::executor;

    // Resolve: the test seam's map first (test builds only), then DNS.
    std::vector<tcp::endpoint> endpoints;
    // Only the endpoint changes: t.host keeps the real name for SNI, the certificate check and the
    // Host header. A mapped address has to be an IP literal, as it is not resolved.
    if (auto mapped = test_seam::lookup(t.host, t.port)) {
        boost::system::error_code aec;
        auto addr = asio::ip::make_address(mapped->address, aec);
        if (aec) co_return ws_error("websocket_connect_failed", "bad test address", aec);
        endpoints.emplace_back(addr, mapped->port);
    } else {
        tcp::resolver resolver(ex);
        auto [rec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), use_nothrow);
        if (rec) co_return ws_error("websocket_connect_failed", "cannot resolve the host", rec);
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }

    auto impl = std::make_unique<Impl>();
    beast::tcp_stream stream(ex);
    // One deadline for the TCP connect and the TLS handshake together: it moves along with the
    // stream and is not renewed between them.
    stream.expires_after(timeout);
    // Tries the endpoints in order until one accepts, so a host with a dead first address can
    // still be reached.
    auto [cec, ep] = co_await stream.async_connect(endpoints, use_nothrow);
    if (cec) {
        if (cec == beast::error::timeout) co_return ws_error("websocket_timeout", "connect timed out", cec);
        co_return ws_error("websocket_connect_failed", "cannot connect", cec);
    }

    if (!t.tls) {
        impl->plain = std::make_unique<PlainWs>(std::move(stream));
        auto s = co_await ws_handshake(*impl->plain, *impl, t, headers, timeout);
        if (!s.ok()) co_return s.error();
    } else {
        impl->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        impl->tls->set_default_verify_paths();
        detail::add_test_ca(SSL_CTX_get_cert_store(impl->tls->native_handle()));
        // An SSL object copies the verify mode from its context when it is created, so this has to
        // come before the stream is built.
        impl->tls->set_verify_mode(asio::ssl::verify_peer);
        impl->secure = std::make_unique<TlsWs>(std::move(stream), *impl->tls);
        SSL* ssl = impl->secure->next_layer().native_handle();
        // The address is parsed only to learn whether the host is an IP literal: SNI carries names
        // only, and a literal is checked against the certificate's IP entries instead. Both have
        // to be set before the handshake.
        boost::system::error_code ipec;
        asio::ip::make_address(t.host, ipec);
        if (ipec) {
            // A host name: send it as SNI and make OpenSSL check it against
            // the certificate during verification.
            SSL_set_tlsext_host_name(ssl, t.host.c_str());
            SSL_set1_host(ssl, t.host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
        }
        auto [hec] = co_await impl->secure->next_layer().async_handshake(asio::ssl::stream_base::client, use_nothrow);
        if (hec) {
            if (hec == beast::error::timeout) co_return ws_error("websocket_timeout", "TLS handshake timed out", hec);
            co_return ws_error("websocket_tls_failed", "TLS handshake or certificate check failed", hec);
        }
        auto s = co_await ws_handshake(*impl->secure, *impl, t, headers, timeout);
        if (!s.ok()) co_return s.error();
    }
    impl->open = true;
    co_return std::make_unique<WebSocketClient>(std::move(impl));
}

// Closes the TCP socket underneath, with no TLS shutdown either. The error is ignored, so a second
// call does no harm.
void WebSocketClient::abandon() {
    boost::system::error_code ignored;
    if (impl_->secure) beast::get_lowest_layer(*impl_->secure).socket().close(ignored);
    else if (impl_->plain) beast::get_lowest_layer(*impl_->plain).socket().close(ignored);
    impl_->open = false;
}

void WebSocketClient::set_message_limit(std::size_t bytes) {
    // A larger wish is cut to the program's ceiling: 64 MiB becomes 16 MiB.
    const std::size_t limit = std::min(bytes, kMaxMessageBytes);
    if (impl_->secure) impl_->secure->read_message_max(limit);
    else if (impl_->plain) impl_->plain->read_message_max(limit);
}

asio::awaitable<Result<WebSocketMessage>> WebSocketClient::read(std::optional<std::chrono::milliseconds> limit) {
    if (impl_->secure) co_return co_await ws_read(*impl_->secure, *impl_, limit);
    co_return co_await ws_read(*impl_->plain, *impl_, limit);
}

asio::awaitable<Status> WebSocketClient::write_text(std::string text) {
    if (impl_->secure) co_return co_await ws_write(*impl_->secure, std::move(text), false);
    co_return co_await ws_write(*impl_->plain, std::move(text), false);
}

asio::awaitable<Status> WebSocketClient::ping(std::string payload) {
    if (impl_->secure) co_return co_await ws_ping(*impl_->secure, std::move(payload));
    co_return co_await ws_ping(*impl_->plain, std::move(payload));
}

asio::awaitable<Status> WebSocketClient::close(int code, std::string reason) {
    // Cleared before the handshake, so is_open() is already false during the wait and stays so if
    // the close fails.
    impl_->open = false;
    if (impl_->secure) co_return co_await ws_close(*impl_->secure, code, std::move(reason));
    co_return co_await ws_close(*impl_->plain, code, std::move(reason));
}

std::uint64_t WebSocketClient::pongs_received() const { return impl_->pongs.load(); }
const WebSocketCloseInfo& WebSocketClient::close_info() const { return impl_->close_info; }
bool WebSocketClient::is_open() const { return impl_->open; }

// Reads back the status that ws_handshake stored as the cause's text, so "404" gives 404. Any
// other code, a missing cause or a character that is not a digit gives none.
std::optional<std::uint16_t> refused_upgrade_status(const Error& error) {
    if (error.code() != "websocket_upgrade_refused") return std::nullopt;
    const Error* cause = error.cause();
    if (cause == nullptr || cause->code() != kUpgradeStatusCode) return std::nullopt;
    unsigned value = 0;
    for (char c : cause->message()) {
        // Testing before the multiplication lets four digits through at most, so the value stays
        // within 9999 and fits the 16-bit result.
        if (c < '0' || c > '9' || value > 999) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace korvanel::net
