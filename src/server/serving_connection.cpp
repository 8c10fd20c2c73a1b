// One connection's loop: its head read and checked, then either a route
// that reads its own body, or the ordinary request (the whole body read
// under the route's limit, handled, answered, or upgraded to a page socket),
// and again while the connection is kept alive. A client that waits for
// leave to send its body (Expect: 100-continue) gets it once the head has
// passed everything that reads only the head, or the refusal in its place.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/refusals.h"
#include "server/serving_parts.h"

namespace korvanel::server::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto kIdleTimeout = 60s;  // between requests on a kept-alive connection
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// A body that came in with its header is parsed from the buffer at once:
// an asynchronous read, with nothing left to wait for, would still pass
// through the scheduler again.
void parse_buffered_body(BodyParser& parser, beast::flat_buffer& buffer, beast::error_code& ec) {
    parser.eager(true);
    while (!parser.is_done() && buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) ec = {};
        if (ec || used == 0) break;
    }
}

// In the program's own error form, with the route's limit beside the
// sentence, so a page can say it in its words.
Awaitable<void> refuse_too_large(Connection& c, const BodyParser& parser, unsigned version, std::size_t limit) {
    ApiError too_large = api_error(413, std::string(refusals::kBodyTooLarge.code),
                                   std::string(refusals::kBodyTooLarge.sentence));
    too_large.details.push_back(ErrorDetail{"limitBytes", static_cast<std::int64_t>(limit)});
    Response refused = api_error_response(too_large);
    Request shape = to_request(parser.get(), std::nullopt);
    RouterImpl::finish(refused, shape);
    co_await write_response(c, refused, version, false);
    co_await linger(c);
}

// An answer that the head alone decided, for a client that waits for leave
// to send the body: it never sends it, and the connection closes.
Awaitable<void> answer_without_body(Connection& c, Response& answer, unsigned version) {
    co_await write_response(c, answer, version, false);
    co_await linger(c);
}

}  // namespace

Request to_request(const RequestMessage& message, std::optional<PeerAddress> peer) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // An absolute-form target ("http://host/path") still routes by its path.
    std::string_view target = request.target;
    if (!target.starts_with('/')) {
        const auto scheme = target.find("://");
        if (scheme != std::string_view::npos) {
            const auto slash = target.find('/', scheme + 3);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
    }
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    for (const auto& field : message) {
        request.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    request.body = message.body();
    request.peer = std::move(peer);
    request.websocket_upgrade = websocket::is_upgrade(message);
    return request;
}

Awaitable<void> run_connection(std::shared_ptr<Connection> connection, ConnectionNeeds needs) {
    auto& c = *connection;
    beast::flat_buffer buffer;
    RouterImpl* impl = &needs.router;
    for (bool first = true;; first = false) {
        if (needs.draining) co_return;
        // The first wait counts from the accept.
        if (!first) c.enter(Phase::kept_alive);
        c.stream.expires_after(kIdleTimeout);
        HeadParser head;
        head.header_limit(kHeaderLimit);
        // Beast refuses a Content-Length over its own default limit while
        // it reads the header, before we know the route; the route's limit
        // is applied below, where the refusal can still be answered.
        head.body_limit(boost::none);
        auto reading = read_request_head(c, buffer, head);
        if (!co_await std::move(reading)) co_return;

        const std::string target(head.get().target());
        std::string path = target.substr(0, target.find('?'));
        const std::size_t limit = impl->body_limit(path);
        const bool continue_asked = expects_continue(head);
        if (!head.upgrade() && impl->streams_body(path, std::string(head.get().method_string()))) {
            co_await serve_streamed(connection, needs, buffer, head, limit, continue_asked);
            if (!c.keep_open) co_return;
            continue;
        }
        // The header parser already saw the length; the body parser
        // checks the limit only while it reads chunks.
        const auto declared = head.content_length();
        const bool over_limit = declared && *declared > limit;
        BodyParser parser(std::move(head));
        parser.body_limit(limit);
        if (continue_asked && !over_limit) {
            // The guards and the route read only the head: a refusal of
            // theirs is the answer, and the body is never asked for.
            const Request shape = to_request(parser.get(), c.peer);
            if (auto answer = impl->answer_before_body(shape)) {
                co_await answer_without_body(c, *answer, parser.get().version());
                co_return;
            }
            // A client that started sending without waiting needs no leave.
            if (buffer.size() == 0) {
                auto leave = write_continue(c);
                if (!co_await std::move(leave)) co_return;
            }
        }
        beast::error_code ec;
        if (!over_limit) {
            parse_buffered_body(parser, buffer, ec);
            if (!ec && !parser.is_done()) {
                c.enter(Phase::reading_body);
                c.stream.expires_after(kTransferTimeout);
                co_await http::async_read(c.stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            }
        }
        const unsigned version = parser.get().version();
        if (over_limit || ec == http::error::body_limit) {
            co_await refuse_too_large(c, parser, version, limit);
            co_return;
        }
        if (ec) {
            if (is_malformed(ec)) co_await refuse_malformed(c, ec);
            co_return;
        }

        auto message = parser.release();
        Request request = to_request(message, c.peer);
        c.enter(Phase::handling);
        c.stream.expires_never();
        auto handling = impl->handle(std::move(request));
        Reply reply = co_await std::move(handling);

        if (auto* upgrade = std::get_if<WebSocketUpgrade>(&reply)) {
            co_await serve_page_socket(connection, message, *upgrade);
            co_return;
        }
        auto& response = std::get<Response>(reply);
        const bool keep_alive = message.keep_alive() && !needs.draining;
        const bool whole = co_await write_response(c, response, version, keep_alive);
        if (!keep_alive || !whole) co_return;
    }
}

}  // namespace korvanel::server::serving
