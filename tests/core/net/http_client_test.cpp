/*
 * Runs the HTTP client against a local TLS server whose answers are chosen by request path. The
 * fixture starts that server, and environment variables point host names at it and name the
 * certificate authority to trust. Most tests send one request and check the response or the error
 * code. The later ones cover the coroutine form, cancelling and streamed bodies, where callbacks
 * take the data. Several depend on timing, so the delays in the routes and the limits in the tests
 * must be changed together.
 */
#include "core/net/http_client.h"

#include <optional>
#include <thread>

#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "net_fixture.h"

namespace korvanel::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::StandInRequest;
using testing::StandInResponse;

// Chooses the answer from the path alone. A number at the end of a path is the body length, so
// "/sized/101" gives 101 bytes; a path that matches nothing gets a 404.
StandInResponse route(const StandInRequest& r) {
    if (r.target == "/ok") return {200, {{"x-multi", "a"}, {"X-Multi", "b"}}, "hello"};
    if (r.target == "/redirect") return {302, {{"location", "/ok"}}, ""};
    // Sends back the method, body and user agent, so a test can see what really arrived. The inner
    // lambda gives "-" when the header is absent.
    if (r.target == "/echo") return {200, {}, r.method + " " + r.body + " ua=" + [&] {
        for (auto& [n, v] : r.headers) if (n == "user-agent") return v;
        return std::string("-");
    }()};
    if (r.target == "/stall") {
        StandInResponse s{200, {}, "late"};
        // Longer than the time limits set by the tests that use this path, so the client's own
        // limit has to end the wait.
        s.delay = 5s;
        return s;
    }
    if (r.target.rfind("/sized/", 0) == 0) {
        StandInResponse s{200, {}, std::string(std::stoul(r.target.substr(7)), 'x')};
        return s;
    }
    if (r.target.rfind("/chunked/", 0) == 0) {
        // The prefix "/chunked/" is nine characters, hence substr(9). With chunks of 10 bytes a
        // length of 25 is sent as 10, 10 and 5.
        StandInResponse s{200, {}, std::string(std::stoul(r.target.substr(9)), 'y')};
        s.chunked = true;
        s.chunk_size = 10;
        return s;
    }
    if (r.target == "/paced") {
        // 6 chunks, 500 ms apart: 3 s in all, never 2.5 s without a byte
        // (the quiet limit also covers the handshake, slow on a loaded machine).
        StandInResponse s{200, {}, std::string(60, 'p')};
        s.chunked = true;
        s.chunk_size = 10;
        s.chunk_delay = 500ms;
        return s;
    }
    if (r.target == "/lying-length") {
        StandInResponse s{200, {}, "short"};
        // Announces 100 bytes but has only 5 to send, so the body ends before the promised length.
        s.announced_length = 100;
        return s;
    }
    return {404, {}, "not found"};
}

class HttpClientTest : public TlsStandInTest {
protected:
    void SetUp() override { start(host(), route); }
    // Sends a GET-style request with a fresh client each time; the body limit is 1 MiB unless a
    // test passes its own.
    Result<HttpResponse> get(const std::string& path, std::size_t limit = 1 << 20) {
        HttpRequest req;
        req.url = base() + path;
        req.timeout = 3s;
        req.max_body_bytes = limit;
        return HttpClient().perform(std::move(req));
    }
};

TEST_F(HttpClientTest, SeamMapsTheHostToTheStandInAndTrustsItsCa) {
    auto r = get("/ok");
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    std::vector<std::string> repeated;
    for (const auto& [name, value] : r->headers) {
        // Both values are found although the server sent the second name as "X-Multi", so names
        // arrive in lower case. Repeated headers stay separate entries in the order sent.
        if (name == "x-multi") repeated.push_back(value);
    }
    EXPECT_EQ(repeated, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->header("Content-Length"), "5");
}

TEST_F(HttpClientTest, CertificateOfAnotherHostIsRefused) {
    // The stand-in's certificate names api.example.test; asking for another
    // name mapped to the same port must fail verification.
    ::setenv("KORVANEL_TEST_RESOLVE", ("other.example.test:" + std::to_string(server_->port()) + ":127.0.0.1").c_str(), 1);
    HttpRequest req;
    req.url = "https://other.example.test:" + std::to_string(server_->port()) + "/ok";
    req.timeout = 3s;
    auto r = HttpClient().perform(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "http_tls_failed");
}

TEST_F(HttpClientTest, SeamCanMoveTheRealPortToTheStandInsPort) {
    // A platform's fixed https://host/ (port 443) reaching a stand-in on a free port.
    ::setenv("KORVANEL_TEST_RESOLVE", ("api.example.test:443:127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
    HttpRequest req;
    // The URL has no port and so means 443; the last part of the mapping sends the connection to
    // the server's real port, while the certificate is still checked against the host name.
    req.url = "https://api.example.test/ok";
    req.timeout = 3s;
    auto r = HttpClient().perform(req);
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(r->body, "hello");
}

TEST_F(HttpClientTest, UntrustedCaIsRefused) {
    ::unsetenv("KORVANEL_TEST_CA_FILE");
    // The host name still maps to the server, so the missing trust in its certificate authority is
    // the only thing that can fail.
    auto r = get("/ok");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "http_tls_failed");
}

TEST_F(HttpClientTest, RedirectIsHandedBackNotFollowed) {
    auto r = get("/redirect");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header("location"), "/ok");
    // A single request shows that the client did not go on to "/ok" by itself.
    EXPECT_EQ(server_->request_count(), 1u);
}

struct SizeCase {
    const char* path;
    std::size_t limit;
    const char* error;  // nullptr: accepted
};
class HttpBodyLimit : public HttpClientTest, public ::testing::WithParamInterface<SizeCase> {};
TEST_P(HttpBodyLimit, BodyAboveTheLimitFailsAndExactlyTheLimitPasses) {
    const auto c = GetParam();
    auto r = get(c.path, c.limit);
    if (c.error == nullptr) {
        ASSERT_TRUE(r.ok()) << r.error().full_text();
        // The limit doubles as the expected size, so an accepted row must ask for a body of
        // exactly that many bytes.
        EXPECT_EQ(r->body.size(), c.limit);
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), c.error);
    }
}
// A limit of 0 means that only an empty body passes, not that there is no limit. The
// "/lying-length" row sets its limit well above the announced 100 bytes, so the failure comes from
// the cut body and not from its size.
INSTANTIATE_TEST_SUITE_P(Table, HttpBodyLimit,
                         ::testing::Values(SizeCase{"/sized/100", 100, nullptr}, SizeCase{"/sized/101", 100, "response_too_large"},
                                           SizeCase{"/chunked/100", 100, nullptr},
                                           SizeCase{"/chunked/105", 100, "response_too_large"},
                                           SizeCase{"/sized/0", 0, nullptr}, SizeCase{"/sized/1", 0, "response_too_large"},
                                           SizeCase{"/lying-length", 1000, "response_read_failed"}));

TEST_F(HttpClientTest, StalledServerEndsInATimeout) {
    HttpRequest req;
    req.url = base() + "/stall";
    req.timeout = 300ms;
    auto r = HttpClient().perform(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "http_timeout");
}

TEST_F(HttpClientTest, MethodBodyAndUserAgentReachTheServer) {
    HttpRequest req;
    req.method = "PUT";
    req.url = base() + "/echo";
    req.body = "data";
    req.timeout = 3s;
    HttpClientOptions o;
    o.user_agent = "Korvanel/test";
    auto r = HttpClient(o).perform(req);
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(r->body, "PUT data ua=Korvanel/test");
}

struct UrlCase {
    const char* url;
    bool require_https;
};
class HttpUrlRefused : public ::testing::TestWithParam<UrlCase> {};
TEST_P(HttpUrlRefused, OnlyHttpAndHttpsAreSent) {
    HttpRequest req;
    req.url = GetParam().url;
    req.require_https = GetParam().require_https;
    auto r = HttpClient().perform(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "http_invalid_url");
}
// The last row is a proper http address and fails only because https is required; the others fail
// without that demand.
INSTANTIATE_TEST_SUITE_P(Table, HttpUrlRefused,
                         ::testing::Values(UrlCase{"ftp://127.0.0.1/x", false}, UrlCase{"file:///etc/passwd", false},
                                           UrlCase{"not a url", false}, UrlCase{"http://127.0.0.1:1/", true}));

TEST_F(HttpClientTest, CancellingTheCallerStopsTheTransfer) {
    async::IoRuntime rt;
    HttpClient client(rt);
    HttpRequest req;
    req.url = base() + "/stall";
    // The client and request are passed as parameters, not captured. A coroutine keeps its
    // parameters in its own frame, while captures would die with the temporary lambda at the end
    // of this statement.
    auto task = async::spawn(rt.executor(), [](HttpClient client, HttpRequest req) -> asio::awaitable<void> {
        auto r = co_await client.send(std::move(req));
        (void)r;
    }(client, req));
    // Gives the transfer time to get under way, so that the abort meets a request in progress.
    std::this_thread::sleep_for(100ms);
    const auto started = std::chrono::steady_clock::now();
    task.abort();
    EXPECT_TRUE(rt.block_on(task.join(3s)).ok());
    // The server holds its answer for 5 s, so finishing within 3 s shows that the abort ended the
    // wait and not the response.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(HttpClientTest, CoroutineFormResumesWithTheResponse) {
    async::IoRuntime rt;
    HttpClient client(rt);
    HttpRequest req;
    req.url = base() + "/ok";
    req.timeout = 3s;
    auto r = rt.block_on(client.send(req));
    ASSERT_TRUE(r.ok()) << r.error().full_text();
    EXPECT_EQ(r->body, "hello");
}

// The streaming form hands the body over as it arrives; a per-read limit
// lets a long paced body through that a whole-transfer limit would cut.
TEST_F(HttpClientTest, StreamedBodyArrivesInPiecesUnderAPerReadLimit) {
    struct Case {
        const char* path;
        std::optional<std::chrono::milliseconds> whole;
        std::optional<std::chrono::milliseconds> per_read;
        const char* code;  // nullptr: success
        std::size_t bytes;
    };
    // The paced body takes about 3 s in all with gaps of 500 ms. It passes a 2500 ms limit between
    // reads and fails a 1500 ms limit on the whole transfer. The byte count is compared only in
    // rows that succeed.
    const Case cases[] = {
        {"/paced", std::nullopt, 2500ms, nullptr, 60},
        {"/paced", 1500ms, std::nullopt, "http_timeout", 0},
        {"/stall", std::nullopt, 700ms, "http_timeout", 0},
        {"/chunked/25", std::nullopt, 2500ms, nullptr, 25},
        {"/sized/0", std::nullopt, 2500ms, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HttpRequest req;
        req.url = base() + c.path;
        req.timeout = c.whole;
        req.inactivity_timeout = c.per_read;
        req.max_body_bytes = 1;  // not applied to a streamed body
        std::string received;
        int heads = 0;
        long status = 0;
        req.on_response_head = [&](long s, const HeaderList&) {
            ++heads;
            status = s;
            return ok_status();
        };
        req.on_body_chunk = [&](std::string_view chunk) {
            // The head callback must have run exactly once before any part of the body arrives.
            EXPECT_EQ(heads, 1);
            received.append(chunk);
            return ok_status();
        };
        auto r = HttpClient().perform(std::move(req));
        if (c.code == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error().full_text();
            EXPECT_EQ(heads, 1);
            EXPECT_EQ(status, 200);
            EXPECT_EQ(received.size(), c.bytes);
            // Streamed data goes to the callback alone and is not collected in the response as
            // well.
            EXPECT_TRUE(r->body.empty());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code(), c.code);
        }
    }
}

TEST_F(HttpClientTest, CallbackErrorStopsTheTransferAndIsTheResult) {
    // The first round refuses at the head, so no chunk may follow. The second accepts the head and
    // refuses the first chunk, so exactly one is seen.
    for (const bool in_head : {true, false}) {
        HttpRequest req;
        req.url = base() + "/paced";
        req.timeout = 5s;
        int chunks = 0;
        req.on_response_head = [&](long, const HeaderList&) {
            return in_head ? Status(Error("refused_head", "no")) : ok_status();
        };
        req.on_body_chunk = [&](std::string_view) {
            ++chunks;
            return Status(Error("refused_chunk", "no"));
        };
        const auto started = std::chrono::steady_clock::now();
        auto r = HttpClient().perform(std::move(req));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), in_head ? "refused_head" : "refused_chunk");
        EXPECT_EQ(chunks, in_head ? 0 : 1);
        // The full body would need about 3 s, so ending sooner shows that the transfer was dropped
        // and not read to its end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    }
}

}  // namespace
}  // namespace korvanel::net
