// What a route handler sees and answers. Handlers are coroutines on the
// shared io_context: they read their inputs from a parsed Request, run the
// guards of their route (check_route_guards) after the inputs, and answer a
// Response, an ApiError, or a WebSocket upgrade.
//
// A feature adds its routes by writing handler functions in its own file of
// this folder (one file per route group) and naming them in the route table
// (route_table.cpp); the table fixes the path, method, body limit, guards and
// the members of the runtime the handler reads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "server/server.h"

namespace korvanel::document {
struct Refusal;
}

namespace korvanel::server {

// Header lists keep every header in arrival order, repeats included: the host
// guard looks at each Host header, the other checks at the first of a name.
struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// First value of a header (ASCII case-insensitive name), or none.
const std::string* find_header(const Headers& headers, std::string_view name);
// Percent-decoding; none when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);
// A header value counts as text only when every byte is visible ASCII or a tab.
bool header_is_readable(std::string_view value);

// The peer of a connection: IPv4 in bytes 0..3 when !v6, else 16 bytes.
struct PeerAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    static std::optional<PeerAddress> parse(std::string_view text);
    std::string to_string() const;
};

struct RouteSpec;

// The body of a route that reads it itself while it arrives (uploads): the
// handler can refuse before a large body is in, and a body over the route's
// limit reaches the handler as a read error instead of the server's 413.
// Valid only while the handler runs; a body left unread closes the
// connection after the answer.
class RequestBodyStream {
public:
    virtual ~RequestBodyStream() = default;
    // The bytes received so far.
    virtual std::string_view received() const = 0;
    virtual bool complete() const = 0;
    // Receives more of the body. Errors: "request_body_timeout" (the
    // deadline passed; the connection stays usable for the answer),
    // "request_body_too_large" (more than the route's limit arrived),
    // "request_body_failed" (the client went away or sent a bad body).
    virtual Awaitable<Status> read_more(std::chrono::steady_clock::time_point deadline) = 0;
};

struct Request {
    std::string method;   // upper case as sent
    std::string target;   // the request target as sent
    std::string path;     // target up to "?" (not percent-decoded)
    std::string query;    // after "?", empty when none
    Headers headers;
    std::string body;
    std::optional<PeerAddress> peer;
    // Set instead of `body` for routes that stream their body.
    std::shared_ptr<RequestBodyStream> body_stream;
    // A valid WebSocket upgrade request (checked by the serving layer).
    bool websocket_upgrade = false;
    // The matched route and its path parameters (percent-decoded).
    const RouteSpec* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;

    const std::string* header(std::string_view name) const { return find_header(headers, name); }
    const std::string* param(std::string_view name) const;
    // One query member: none when absent; an error when repeated or undecodable.
    Result<std::optional<std::string>> query_value(std::string_view name) const;
};

// A response body sent while it is produced (a file served in pieces): the
// head goes out first with the length the handler fixed, then each piece as
// it comes. A source that fails, or ends before that length, breaks the
// transfer: the connection closes and the client sees a short body. The
// serving layer drops the source when the answer ends.
class ResponseBodyStream {
public:
    virtual ~ResponseBodyStream() = default;
    // The next piece; none once the source has nothing more to send.
    virtual Awaitable<Result<std::optional<std::string>>> next() = 0;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // HEAD answers keep the headers of the GET answer and drop the body.
    bool omit_body = false;
    // Set instead of `body` for a body sent in pieces, with its length; a
    // HEAD answer keeps the length and needs no stream.
    std::shared_ptr<ResponseBodyStream> body_stream;
    std::optional<std::uint64_t> body_length;

    // Replaces every header of that name.
    void set_header(std::string_view name, std::string value);
    const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

Response text_response(unsigned status, std::string body);
// The body and query readers' plain-text refusal, its sentence and detail,
// saying which refusal it is in a header the page keys its words on.
Response refusal_text_response(unsigned status, const document::Refusal& refusal, std::string_view detail = {});

// The Date of an answer (RFC 9110's IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point t);
// The same for now; the text is made once a second per thread.
const std::string& http_date_now();
Response json_response(const nlohmann::json& value, unsigned status = 200);
// For records whose members go out in their own order, never sorted.
Response ordered_json_response(const nlohmann::ordered_json& value);

// The one error value of every handler and guard.
struct ApiError {
    std::uint16_t status = 500;
    std::string code;
    std::string message;
    std::optional<std::uint64_t> retry_after_seconds;
    // Which refusal this is where `code` alone does not say ("invalid_request"
    // for every input error, one code for several sentences): the page finds
    // its words by it, never by the message's wording. Empty when `code` says
    // it all. The details are what the refusal names (which item, which field).
    std::string reason;
    std::vector<ErrorDetail> details;
};

ApiError api_error(std::uint16_t status, std::string code, std::string message);
ApiError bad_request(std::string message);
// A bad request that says which of the route's refusals it is.
ApiError bad_request(std::string_view reason, std::string message);
// A refusal of the route's own: its sentence, its code as the reason.
ApiError bad_request(const document::Refusal& refusal);
// The error's message, with its code as the reason (unless that code is only
// "invalid_request") and its details.
ApiError bad_request_from_error(const Error& error);
// The same reason and details on an answer of another status or code.
ApiError with_reason_of(ApiError answer, const Error& error);
// Logs the redacted text as "request failed" and answers the fixed sentence.
ApiError internal_error(const Error& error);
ApiError internal_error(std::string_view text);
Response api_error_response(const ApiError& error);
// 501 "feature_not_available": the route's feature has no state in this
// runtime (a runtime built without it, as some tests build one).
ApiError feature_not_available();

class WebSocketSession;

// A handler that accepts a WebSocket upgrade hands back the session to run on
// the upgraded connection, with its message and frame size limit.
struct WebSocketUpgrade {
    std::size_t max_message_bytes = 16 * 1024;
    std::function<Awaitable<void>(std::shared_ptr<WebSocketSession>)> run;
};

using Reply = std::variant<Response, ApiError, WebSocketUpgrade>;

struct ServerState;
using Handler = Awaitable<Reply> (*)(ServerState& state, Request& request);

// Checks that a handler runs itself, after reading its inputs, in the order
// of its route.
enum class Guard : std::uint8_t { loopback, admin_token, origin };

inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

// What a route's handler reads of the runtime, one bit per member. A runtime
// built without one (the engine alone, as some tests build it) answers the
// route with feature_not_available() instead of running the handler on a
// member that is not there.
enum class Need : std::uint32_t {
    nothing = 0,
    runtime = 1u << 0,
    store = 1u << 1,
    connector_supervision = 1u << 2,
    youtube_oauth = 1u << 3,
    youtube_web_account = 1u << 4,
    youtube_web_session = 1u << 5,
    throwing_sticker = 1u << 6,
    emote_wall = 1u << 7,
    music_engine = 1u << 8,
    music_audio = 1u << 9,
    music_denied_recordings = 1u << 10,
    music_transport = 1u << 11,
    music_settings_lock = 1u << 12,
    io = 1u << 13,
    support = 1u << 14,
    updater = 1u << 15,
    shutdown = 1u << 16,
    music_hotkey = 1u << 17,
};

constexpr Need operator|(Need a, Need b) {
    return static_cast<Need>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool has_need(Need set, Need one) {
    return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(one)) != 0;
}

struct RouteSpec {
    std::string_view path;    // pattern: "{id}" one segment, "{*file}" the rest
    std::string_view method;  // GET, PUT, POST or DELETE
    std::size_t body_limit;   // bytes; kDefaultBodyLimit unless the route has its own
    std::array<Guard, 3> guards;
    std::uint8_t guard_count;
    Handler handler;
    std::string_view owner;   // the feature whose handler answers
    bool streams_body = false;  // the handler reads the body through body_stream
    Need need = Need::nothing;  // checked after the guards
};

// Runs the route's guards in order, then checks its need; the first refusal
// is the answer. Handlers call it once, after reading their inputs: a body
// that does not read is refused before the token, and a missing member only
// after both.
std::optional<ApiError> check_route_guards(const ServerState& state, const Request& request);

// The framework's refusals of request readers: plain text, not ApiError.
struct JsonBodyOptions {
    // A request without a Content-Type counts as having no body.
    bool optional = false;
    // The body is a peer's text: read by parse_peer_body.
    bool peer_text = false;
};
// A body a peer posted (a platform's webhook, the OneComme bridge page): it
// must be UTF-8, as every request body must, and within it a lone surrogate
// escape, which JSON allows and no UTF-8 text can hold, costs only its
// character (parse_peer_json) instead of the request and the donation in it.
Result<nlohmann::json> parse_peer_body(const std::string& body, std::size_t max_depth = 64);
// Reads the body as JSON (415 without a JSON content type, 400 when it does
// not parse); none when the body is optional and absent.
std::variant<std::optional<nlohmann::json>, Response> read_json_body(const Request& request,
                                                                     JsonBodyOptions options = {});
// 422 for JSON that does not fit the handler's record; `detail` names the key path.
Response json_shape_refusal(std::string_view detail);
// 400 for a query that does not fit.
Response query_refusal(std::string_view detail);

// The upgraded connection of a WebSocket session. One reader and one writer
// at a time; messages are text frames.
class WebSocketSession {
public:
    virtual ~WebSocketSession() = default;
    struct Message {
        bool text = false;
        std::string data;
    };
    // The next data message; an error on close, end of stream, a read error
    // or a message over the limit.
    virtual Awaitable<Result<Message>> read() = 0;
    virtual Awaitable<Status> send_text(std::string text) = 0;
    // Each text its own message, in order, written as one burst where the
    // connection allows: a session catching up sends hundreds at once. The
    // texts are shared with other sessions, so they are not copied.
    virtual Awaitable<Status> send_texts(std::vector<std::shared_ptr<const std::string>> texts) = 0;
    virtual Awaitable<void> close() = 0;
    // A ping frame with an empty payload.
    virtual Awaitable<Status> send_ping() { co_return Error("websocket_ping_unsupported", "no ping on this session"); }
    // Pong frames seen so far (they arrive while a read waits).
    virtual std::uint64_t pongs_received() const { return 0; }
    // Drops the connection at once, without a close frame: a waiting read or
    // send fails. Safe from any coroutine on the session's executor.
    virtual void abort() {}
    const Request& request() const { return request_; }
    Request& request() { return request_; }
    // The connection's strand: helpers of the session (a reader) run on it.
    const boost::asio::any_io_executor& executor() const { return executor_; }

protected:
    Request request_;
    boost::asio::any_io_executor executor_;
};

}  // namespace korvanel::server
