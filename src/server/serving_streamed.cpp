// A route that reads its own body (an upload): its handler runs with only
// the head in and pulls the body from the connection as it goes.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/serving_parts.h"

namespace korvanel::server::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The body of a streamed route, read from the connection on the handler's
// request. The handler runs on the connection's strand, so reads never
// overlap the serving loop's own use of the stream.
class StreamedBody final : public RequestBodyStream {
public:
    StreamedBody(std::shared_ptr<Connection> connection, beast::flat_buffer& buffer, BodyParser& parser,
                 std::size_t limit, bool continue_due)
        : connection_(std::move(connection)),
          buffer_(&buffer),
          parser_(&parser),
          limit_(limit),
          continue_due_(continue_due) {}

    std::string_view received() const override {
        return parser_ == nullptr ? std::string_view() : std::string_view(parser_->get().body());
    }
    bool complete() const override { return parser_ != nullptr && parser_->is_done(); }
    bool failed() const { return failed_; }
    void detach() { parser_ = nullptr; }

    Awaitable<Status> read_more(std::chrono::steady_clock::time_point deadline) override {
        if (parser_ == nullptr || failed_) co_return Error("request_body_failed", "the request body is not readable");
        if (parser_->is_done()) co_return ok_status();
        if (parser_->get().body().size() > limit_) co_return too_large();
        if (std::chrono::steady_clock::now() >= deadline) co_return timeout();
        if (continue_due_) {
            continue_due_ = false;
            // A client that waits for leave is not asked for a body the
            // route would refuse by its declared length alone.
            const auto declared = parser_->content_length();
            if (declared && *declared > limit_) co_return too_large();
            // One that started sending without waiting needs no leave.
            if (buffer_->size() == 0) {
                auto leave = write_continue(*connection_);
                if (!co_await std::move(leave)) {
                    failed_ = true;
                    co_return Error("request_body_failed", "the leave to send the body was not written");
                }
            }
        }
        auto& stream = connection_->stream;
        // A timer cancels the read instead of the stream's own expiry, which
        // would close the socket and lose the answer.
        asio::steady_timer timer(stream.get_executor());
        timer.expires_at(deadline);
        auto expired = std::make_shared<bool>(false);
        auto connection = connection_;
        timer.async_wait([connection, expired](const beast::error_code& ec) {
            if (ec) return;
            *expired = true;
            beast::error_code ignored;
            connection->stream.socket().cancel(ignored);
        });
        stream.expires_after(kTransferTimeout);
        beast::error_code ec;
        co_await http::async_read_some(stream, *buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
        timer.cancel();
        stream.expires_never();
        if (*expired) co_return timeout();
        if (ec == http::error::need_more) ec = {};
        if (ec) {
            failed_ = true;
            co_return Error("request_body_failed", ec.message());
        }
        if (parser_->get().body().size() > limit_) co_return too_large();
        co_return ok_status();
    }

private:
    Error too_large() {
        failed_ = true;
        return Error("request_body_too_large", "the request body is over the route's limit");
    }
    Error timeout() { return Error("request_body_timeout", "the request body did not arrive in time"); }

    std::shared_ptr<Connection> connection_;
    beast::flat_buffer* buffer_;
    BodyParser* parser_;
    std::size_t limit_;
    bool continue_due_;
    bool failed_ = false;
};

}  // namespace

// A body the handler leaves unread ends the connection after the answer.
Awaitable<void> serve_streamed(std::shared_ptr<Connection> connection, ConnectionNeeds needs,
                               beast::flat_buffer& buffer, HeadParser& head, std::size_t limit,
                               bool continue_asked) {
    auto& c = *connection;
    BodyParser parser(std::move(head));
    // The limit is the stream's own: the parser would refuse a declared
    // length at once, before the handler could answer in its words.
    parser.body_limit(boost::none);
    auto body = std::make_shared<StreamedBody>(connection, buffer, parser, limit, continue_asked);
    Request request = to_request(parser.get(), c.peer);
    request.body_stream = body;
    c.enter(Phase::handling);
    c.stream.expires_never();
    auto handling = needs.router.handle(std::move(request));
    Reply reply = co_await std::move(handling);
    body->detach();
    Response response = std::holds_alternative<Response>(reply) ? std::get<Response>(std::move(reply))
                                                                 : text_response(500, "internal error");
    const bool finished = parser.is_done() && !body->failed();
    const bool keep_alive = finished && parser.get().keep_alive() && !needs.draining;
    const bool whole = co_await write_response(c, response, parser.get().version(), keep_alive);
    c.keep_open = keep_alive && whole;
    if (!keep_alive && !finished) co_await linger(c);
}

}  // namespace korvanel::server::serving
