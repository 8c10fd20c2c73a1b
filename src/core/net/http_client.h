// The program's HTTP client, on libcurl. Each call is one blocking transfer
// run on the blocking pool; send() is the coroutine form.
//
//   net::HttpClient client(runtime);
//   net::HttpRequest req{.method = "GET", .url = "https://api.example/..."};
//   req.timeout = std::chrono::seconds(2);
//   KV_TRY(auto resp, co_await client.send(std::move(req)));   // in a Result coroutine
//
// Fixed rules, whatever the request says: only http and https; TLS peer and
// host verification always on; no environment proxy unless asked for;
// redirects not followed unless asked for (a 3xx reaches the caller as is);
// the test seam (test builds only) maps hosts to loopback and adds its CA.
//
// Error codes: "http_invalid_url", "http_timeout", "http_connect_failed",
// "http_tls_failed", "http_send_failed", "response_too_large",
// "response_read_failed", "http_cancelled", "http_request_failed".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace korvanel::async {
class IoRuntime;
}

namespace korvanel::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::string body;
    // Whole transfer; nullopt: no overall limit.
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::milliseconds connect_timeout{10000};
    // A body above this fails with "response_too_large" (an announced
    // Content-Length above it fails before the body is read); exactly this
    // many bytes is accepted.
    std::size_t max_body_bytes = 8 * 1024 * 1024;
    bool follow_redirects = false;  // at most max_redirects hops, http/https only
    long max_redirects = 5;
    bool use_env_proxy = false;
    bool require_https = false;  // refuse http:// with "http_invalid_url"
    std::string user_agent;      // empty: none sent
    // Numeric addresses the caller resolved and checked itself: the URL's
    // host connects only to these (the TLS name stays the host), and a
    // transfer whose connected peer is none of them fails with
    // "http_connect_failed" before its head or body reaches the caller.
    std::vector<std::string> pinned_addresses;

    // Streaming instead of collecting: with on_body_chunk set, the body goes
    // to it chunk by chunk as it arrives (HttpResponse::body stays empty and
    // max_body_bytes does not apply). on_response_head runs once before the
    // first chunk, or after the transfer when the body is empty, with the
    // final status and headers. An error from either stops the transfer and
    // is the call's result. Both run on the thread of the transfer.
    std::function<Status(long status, const HeaderList& headers)> on_response_head;
    std::function<Status(std::string_view chunk)> on_body_chunk;
    // The longest wait for the next byte of the response, counted from the
    // start of the request and from each byte received; its end fails with
    // "http_timeout". A long body on a slow link passes as long as bytes keep
    // arriving, which a whole-transfer timeout cannot allow.
    std::optional<std::chrono::milliseconds> inactivity_timeout;
};

struct HttpResponse {
    long status = 0;
    HeaderList headers;  // names lower-cased, in arrival order, repeats kept
    std::string body;

    // The first value of `name` (lower-case), if present.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientOptions {
    // Defaults merged into every request that does not set its own.
    std::string user_agent;
    HeaderList default_headers;
};

class HttpClient {
public:
    // Blocking use only (perform()); send() then fails with "http_no_runtime".
    explicit HttpClient(HttpClientOptions options = {});
    explicit HttpClient(async::IoRuntime& runtime, HttpClientOptions options = {});

    // One blocking transfer on the calling thread.
    Result<HttpResponse> perform(HttpRequest request) const;

    // The same on the blocking pool, resuming on the caller's executor.
    // Cancelling the calling coroutine stops the transfer promptly and makes
    // this co_await throw operation_aborted.
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

private:
    async::IoRuntime* runtime_ = nullptr;
    HttpClientOptions options_;
};

}  // namespace korvanel::net
