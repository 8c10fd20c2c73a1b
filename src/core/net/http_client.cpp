/*
 * Runs one HTTP request as a blocking libcurl transfer and offers the same transfer as a
 * coroutine. The URL is checked first, then the request's fields become curl options, and curl
 * calls back for header lines, body data and progress while it runs. Those callbacks share one
 * Transfer record, where they leave the response or the reason they stopped; after curl returns,
 * that record is read before curl's own result code. The coroutine form moves the blocking call to
 * the runtime's blocking pool, passes cancellation through an atomic flag and resumes on the
 * caller's executor.
 */
#include "core/net/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/io_runtime.h"
#include "core/net/test_seam.h"
#include "core/net/tls_trust.h"
#include "core/text.h"

namespace korvanel::net {

namespace asio = boost::asio;

namespace {

// Gives a view into the input, so the input must outlive it. CR and LF are stripped at the back
// only, because curl hands over header lines with their line ending.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Transfers may start on several threads at once; call_once lets one of them do the process-wide
// curl setup while the others wait for it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Maps curl's many result codes to the client's few error codes. An abort from on_progress reads
// as "http_cancelled" here, so a stall has to be recognised before this table is used.
struct CurlCodeMap {
    CURLcode code;
    const char* error;
};
// Anything not listed is "http_request_failed".
constexpr CurlCodeMap kCurlCodes[] = {
    {CURLE_OPERATION_TIMEDOUT, "http_timeout"},
    {CURLE_COULDNT_RESOLVE_HOST, "http_connect_failed"},
    {CURLE_COULDNT_RESOLVE_PROXY, "http_connect_failed"},
    {CURLE_COULDNT_CONNECT, "http_connect_failed"},
    {CURLE_SSL_CONNECT_ERROR, "http_tls_failed"},
    {CURLE_PEER_FAILED_VERIFICATION, "http_tls_failed"},
    {CURLE_SSL_CERTPROBLEM, "http_tls_failed"},
    {CURLE_SSL_CIPHER, "http_tls_failed"},
    {CURLE_SSL_CACERT_BADFILE, "http_tls_failed"},
    {CURLE_SSL_ISSUER_ERROR, "http_tls_failed"},
    {CURLE_URL_MALFORMAT, "http_invalid_url"},
    {CURLE_UNSUPPORTED_PROTOCOL, "http_invalid_url"},
    {CURLE_SEND_ERROR, "http_send_failed"},
    {CURLE_RECV_ERROR, "response_read_failed"},
    {CURLE_PARTIAL_FILE, "response_read_failed"},
    {CURLE_GOT_NOTHING, "response_read_failed"},
    {CURLE_BAD_CONTENT_ENCODING, "response_read_failed"},
    {CURLE_HTTP2, "response_read_failed"},
    {CURLE_HTTP2_STREAM, "response_read_failed"},
    {CURLE_ABORTED_BY_CALLBACK, "http_cancelled"},
    {CURLE_TOO_MANY_REDIRECTS, "http_request_failed"},
};

const char* error_code_for(CURLcode c) {
    for (const auto& m : kCurlCodes) {
        if (m.code == c) return m.error;
    }
    return "http_request_failed";
}

// State of one transfer, shared by perform_transfer and the curl callbacks through their user
// pointer. The request, the cancel flag and the handle are borrowed and must outlive the transfer.
// Everything here is used on the transfer's thread; the cancel flag is atomic because send() sets
// it from elsewhere.
struct Transfer {
    const HttpRequest* request = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    HttpResponse response;
    bool too_large = false;
    CURL* handle = nullptr;
    // Streaming: the head was handed over; the first callback error.
    bool head_reported = false;
    std::optional<Error> callback_error;
    // Inactivity: bytes seen at the last progress call and when they changed.
    curl_off_t last_received = 0;
    // Starts at construction, so the wait for the first byte counts towards the inactivity limit
    // too.
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    bool stalled = false;
};

// Compares numerically, so "::1" and "0:0::1" are the same peer.
bool same_address(const std::string& a, const std::string& b) {
    unsigned char x[16] = {0};
    unsigned char y[16] = {0};
    // Both texts must parse in the same family, and then 4 bytes are compared for IPv4 or 16 for
    // IPv6. Text that does not parse matches nothing, not even itself.
    for (int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, a.c_str(), x) == 1 && ::inet_pton(family, b.c_str(), y) == 1) {
            return std::memcmp(x, y, family == AF_INET ? 4 : 16) == 0;
        }
    }
    return false;
}

// Passes at once when nothing is pinned. Otherwise the peer must equal one of the pinned
// addresses, and a peer that curl cannot name counts as a mismatch.
Status check_pinned_peer(CURL* handle, const HttpRequest& req) {
    if (req.pinned_addresses.empty()) return ok_status();
    char* peer = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer != nullptr) {
        const std::string connected(peer);
        for (const auto& a : req.pinned_addresses) {
            if (same_address(a, connected)) return ok_status();
        }
    }
    return Error("http_connect_failed", "HTTP request failed")
        .with_cause(Error("curl_error", "connected peer is not a checked address"));
}

bool report_head(Transfer& t) {
    if (t.head_reported) return true;
    // Set before the checks run, so the caller's callback cannot run twice. A later call returns
    // true even after a failure; callers rely on callback_error, which perform_transfer looks at
    // first.
    t.head_reported = true;
    // The peer is checked before the caller sees status or headers, since a streaming caller acts
    // on them while the transfer is still running.
    if (Status pinned = check_pinned_peer(t.handle, *t.request); !pinned.ok()) {
        t.callback_error = pinned.error();
        return false;
    }
    if (!t.request->on_response_head) return true;
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    Status s = t.request->on_response_head(status, t.response.headers);
    if (!s.ok()) {
        t.callback_error = s.error();
        return false;
    }
    return true;
}

// Returning a count other than n makes curl end the transfer with a write error. The real reason
// is therefore left in callback_error or too_large before returning 0.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->request->on_body_chunk) {
        if (!report_head(*t)) return 0;
        Status s = t->request->on_body_chunk(std::string_view(data, n));
        if (!s.ok()) {
            t->callback_error = s.error();
            return 0;
        }
        return n;
    }
    // Check before appending: a body of exactly the limit is accepted.
    if (n > t->request->max_body_bytes || t->response.body.size() > t->request->max_body_bytes - n) {
        t->too_large = true;
        return 0;
    }
    t->response.body.append(data, n);
    return n;
}

// Curl calls this once per header line, status line and closing blank line included. Lines without
// a colon are accepted and ignored. Names are lower-cased here, which HttpResponse::header depends
// on.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after 100 Continue, or a redirect hop): only the
        // last one's headers are reported.
        t->response.headers.clear();
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name = text::ascii_lower(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (name == "content-length") {
        unsigned long long announced = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
        // An announced length that is not a number or overflows is not refused here; on_body still
        // enforces the limit on the bytes that arrive. Streaming requests have no size limit, so
        // they skip this test.
        if (ec == std::errc() && !t->request->on_body_chunk && announced > t->request->max_body_bytes) {
            t->too_large = true;
            return 0;  // fail before reading any of the body
        }
    }
    t->response.headers.emplace_back(std::move(name), std::move(value));
    return n;
}

// A non-zero return aborts the transfer. Curl also calls this while no data moves, which is what
// lets a cancel or a stall be noticed on a silent connection.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel != nullptr && t->cancel->load()) return 1;
    if (const auto& limit = t->request->inactivity_timeout) {
        const auto now = std::chrono::steady_clock::now();
        // Compared for inequality rather than growth, so a counter that starts again also counts
        // as activity. With a 2000 ms limit, a call 2001 ms after the last change marks the
        // transfer as stalled.
        if (received != t->last_received) {
            t->last_received = received;
            t->last_activity = now;
        } else if (now - t->last_activity > *limit) {
            t->stalled = true;
            return 1;
        }
    }
    return 0;
}

// The cast holds only when libcurl is built on OpenSSL. The CA is added to the store of this
// transfer's context, and peer verification stays on.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void*) {
    detail::add_test_ca(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
    return CURLE_OK;
}

struct UrlParts {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
};

// Refuses a URL before any connection is made. The host and port it returns are the key under
// which perform_transfer pins addresses.
Result<UrlParts> check_url(const HttpRequest& req) {
    auto invalid = [&](const std::string& why) { return Error("http_invalid_url", why); };
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) return invalid("not a URL");
    // curl_url_get allocates its result, so the text is copied and freed here. An absent part and
    // a failed read both come back as an empty string.
    auto part = [&](CURLUPart p, unsigned flags) -> std::string {
        char* v = nullptr;
        if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK || v == nullptr) return {};
        std::string s(v);
        curl_free(v);
        return s;
    };
    UrlParts out;
    out.scheme = text::ascii_lower(part(CURLUPART_SCHEME, 0));
    if (out.scheme != "http" && out.scheme != "https") return invalid("only http and https URLs are allowed");
    if (req.require_https && out.scheme != "https") return invalid("only https URLs are allowed");
    out.host = part(CURLUPART_HOST, 0);
    if (out.host.empty()) return invalid("URL has no host");
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL has none: 443 for https, 80 for
    // http. Pin entries need a concrete port.
    const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    unsigned p = 0;
    std::from_chars(port.data(), port.data() + port.size(), p);
    out.port = static_cast<std::uint16_t>(p);
    return out;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append takes the old head and returns the head to keep, a new node when the list was
// empty. Ownership is released for the call and taken back from its result.
void append(Slist& list, const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); }

// The callbacks hold pointers to locals, and curl copies neither the lists nor the body. The
// request, Transfer and lists must therefore stay alive until curl_easy_perform returns.
Result<HttpResponse> perform_transfer(const HttpRequest& req, const HttpClientOptions& options,
                                      const std::atomic<bool>* cancel) {
    global_init();
    KV_TRY(const auto url, check_url(req));
    (void)url;  // checked for its refusals; libcurl parses it again itself

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return Error("http_request_failed", "cannot create a transfer");
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.request = &req;
    t.cancel = cancel;
    t.handle = c;

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for timeouts, which would affect the whole process while
    // transfers run on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https-only request must not be redirected down to plain http.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.require_https ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    // Curl reads -1 as unlimited redirects, so negative values are raised to 0, which allows none.
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, std::max(req.max_redirects, 0L));
    if (!req.use_env_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");  // "" also ignores *_proxy variables
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    // Curl reads 0 as no limit, so a timeout of 0 ms or less becomes 1 ms and still expires.
    if (req.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(req.timeout->count(), 1)));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default; without this, on_progress would never run and neither
    // cancellation nor the inactivity limit would work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    Slist resolve;
    // CONNECT_TO rather than RESOLVE: it can change the port too, while the
    // TLS name check and the Host header keep the real host. Every mapping,
    // not only the first URL's: a redirect to another mapped host must reach
    // its stand-in too.
    for (const auto& entry : test_seam::resolve_entries()) {
        const bool v6 = entry.address.find(':') != std::string::npos;
        // A target port of 0 means the original port is kept. IPv6 needs brackets because colons
        // separate the fields: host h, port 443, address ::1 and target 8443 give
        // "h:443:[::1]:8443".
        const std::uint16_t to = entry.target_port != 0 ? entry.target_port : entry.port;
        append(resolve, entry.host + ":" + std::to_string(entry.port) + ":" +
                            (v6 ? "[" + entry.address + "]" : entry.address) + ":" + std::to_string(to));
    }
    if (resolve.get() != nullptr) curl_easy_setopt(c, CURLOPT_CONNECT_TO, resolve.get());
    Slist pins;
    if (!req.pinned_addresses.empty()) {
        // One entry lists all pinned addresses, separated by commas, so curl can try another if
        // one does not connect. It replaces name resolution for this host and port; the peer is
        // still compared afterwards.
        std::string line = url.host + ":" + std::to_string(url.port) + ":";
        for (std::size_t i = 0; i < req.pinned_addresses.size(); ++i) {
            const std::string& a = req.pinned_addresses[i];
            if (i > 0) line += ",";
            line += a.find(':') != std::string::npos ? "[" + a + "]" : a;
        }
        append(pins, line);
        curl_easy_setopt(c, CURLOPT_RESOLVE, pins.get());
    }
    if (test_seam::extra_ca_pem()) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    }

    const std::string method = req.method.empty() ? "GET" : req.method;
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || !req.body.empty()) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        // The explicit size lets a body contain zero bytes; without it curl would measure the text
        // up to the first one.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    Slist headers;
    append(headers, "Expect:");  // no 100-continue round trip
    bool has_user_agent = false;
    auto add_header = [&](const std::string& name, const std::string& value) {
        if (text::ascii_lower(name) == "user-agent") has_user_agent = true;
        // "Name;" is curl's form for a header with an empty value.
        append(headers, value.empty() ? name + ";" : name + ": " + value);
    };
    for (const auto& [n, v] : req.headers) add_header(n, v);
    for (const auto& [n, v] : options.default_headers) {
        // A request header replaces a default of the same name, whatever the case. Repeated names
        // within either list are all sent.
        const bool overridden = std::any_of(req.headers.begin(), req.headers.end(),
                                            [&](const auto& h) { return text::ascii_iequals(h.first, n); });
        if (!overridden) add_header(n, v);
    }
    // A User-Agent header in either list wins, then the request's user_agent, then the client's.
    // With none of them, no such header is sent.
    const std::string& ua = !req.user_agent.empty() ? req.user_agent : options.user_agent;
    if (!has_user_agent && !ua.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, ua.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl_easy_perform(c);
    // The callbacks' own reasons come before rc, because curl reports only that a callback stopped
    // it. A stall, for example, arrives as CURLE_ABORTED_BY_CALLBACK and would otherwise become
    // "http_cancelled".
    if (t.callback_error) return std::move(*t.callback_error);
    if (t.stalled) {
        return Error("http_timeout", "HTTP request failed")
            .with_cause(Error("curl_error", "no data received for " +
                                                std::to_string(req.inactivity_timeout->count()) + " ms"));
    }
    if (t.too_large) {
        return Error("response_too_large", "response body is larger than " + std::to_string(req.max_body_bytes) + " bytes");
    }
    if (rc != CURLE_OK) {
        // The error buffer holds the more specific text but may stay empty, in which case curl's
        // general text for the code is used.
        const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
        return Error(error_code_for(rc), "HTTP request failed").with_cause(Error("curl_error", detail));
    }
    // For a collected body this is the first peer check, made before the response is handed to the
    // caller.
    KV_TRY_STATUS(check_pinned_peer(c, req));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    // With an empty body on_body never ran, so the head is reported now. If it was reported
    // earlier, this does nothing.
    if (req.on_body_chunk && !report_head(t)) return std::move(*t.callback_error);
    return std::move(t.response);
}

}  // namespace

// The lookup name is lower-cased to match the stored names, so callers may use any case. The
// result is a copy of the first match.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string key = text::ascii_lower(name);
    for (const auto& [n, v] : headers) {
        if (n == key) return v;
    }
    return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
// Keeps a pointer and does not own the runtime, which must still exist whenever send() runs.
HttpClient::HttpClient(async::IoRuntime& runtime, HttpClientOptions options)
    : runtime_(&runtime), options_(std::move(options)) {}

// Passes no cancel flag, so only a timeout, a limit or a callback error can end the transfer
// early.
Result<HttpResponse> HttpClient::perform(HttpRequest request) const {
    return perform_transfer(request, options_, nullptr);
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
    if (runtime_ == nullptr) co_return Error("http_no_runtime", "this client has no runtime to run on");
    // Shared by the coroutine, the cancellation handler and the pool task, so it lives until the
    // last of them is done. It has its own copy of the options, so the transfer does not read the
    // client.
    struct Job {
        HttpRequest request;
        HttpClientOptions options;
        std::atomic<bool> cancel{false};
        std::optional<Result<HttpResponse>> result;
    };
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    job->options = options_;
    auto ex = co_await asio::this_coro::executor;
    auto pool = runtime_->blocking_executor();
    // Named, not a temporary (see io_runtime.h on g++ 12).
    auto initiation = [job, ex, pool](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            // Only sets the flag; the transfer sees it at its next progress call, and the
            // coroutine resumes after curl has returned.
            slot.assign([job](asio::cancellation_type) { job->cancel.store(true); });
        }
        // Tracked work keeps the caller's execution context from running out of work and stopping
        // while the transfer is still on the pool.
        asio::any_io_executor target =
            asio::prefer(asio::get_associated_executor(handler, ex), asio::execution::outstanding_work.tracked);
        asio::post(pool, [job, target, h = std::move(handler)]() mutable {
            job->result.emplace(perform_transfer(job->request, job->options, &job->cancel));
            // Completion is posted back so that the coroutine resumes on its own executor, not on
            // a pool thread. The cancellation slot is cleared there too, before the handler is
            // used up.
            asio::post(target, [job, h = std::move(h)]() mutable {
                asio::get_associated_cancellation_slot(h).clear();
                // Cancellation wins even if the transfer had already succeeded: the co_await
                // throws and the stored result is dropped.
                const auto ec = job->cancel.load() ? boost::system::error_code(asio::error::operation_aborted)
                                                   : boost::system::error_code();
                std::move(h)(ec);
            });
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(initiation,
                                                                                                  asio::use_awaitable);
    // Reached only without cancellation. The pool task fills result before it posts the
    // completion, so it holds a value here.
    co_return std::move(*job->result);
}

}  // namespace korvanel::net
