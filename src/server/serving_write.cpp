// The answers as they go out: a whole body, a body streamed piece by piece
// from its source, or only the head (HEAD); and the linger after the last
// answer of a connection that closes with request bytes unread.
#include <array>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.h"
#include "server/guards.h"
#include "server/serving_parts.h"

namespace korvanel::server::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// How much of a refused oversized body is read and dropped before the close.
constexpr std::size_t kLingerBytes = 64u * 1024u * 1024u;

// The most an answer's head may hold. Every client of the program must read
// it whole: aiohttp takes at most 8,190 bytes in one field line and Node
// 16 KiB in a whole head, and Beast cannot write a field over 64 KiB at
// all. A list that can grow goes in a body, never in a header.
constexpr std::size_t kMostHeadBytes = 8 * 1024;
// What the writer adds to the handler's fields: the status line, Date,
// Content-Length and Connection.
constexpr std::size_t kWriterHeadBytes = 128;

// Why this answer's head cannot go out as it was built, or none: a field
// that is not a line of text (a line break would split the answer), or a
// head past what the clients read.
std::optional<std::string> head_fault(const Response& response) {
    std::size_t bytes = kWriterHeadBytes;
    const Header* largest = nullptr;
    for (const auto& h : response.headers) {
        if (h.name.empty() || !header_is_readable(h.name) || h.name.find_first_of(" \t:") != std::string::npos ||
            !header_is_readable(h.value)) {
            return "header " + h.name + " is not a line of text";
        }
        bytes += h.name.size() + h.value.size() + 4;  // ": " and the line end
        if (largest == nullptr || h.value.size() > largest->value.size()) largest = &h;
    }
    if (bytes <= kMostHeadBytes) return std::nullopt;
    return "head of " + std::to_string(bytes) + " bytes, the largest field " + largest->name + " of " +
           std::to_string(largest->value.size());
}

// The answer in place of one that cannot be written: the program's 500 in
// its words, logged as every internal failure is, so the client is never
// left with a connection closed on nothing.
Response unwritable(const Response& response, const std::string& fault) {
    Response instead = api_error_response(
        internal_error("an answer of status " + std::to_string(response.status) + " could not be written: " + fault));
    // The path is not known here: the headers every answer carries.
    apply_security_headers(instead, {});
    instead.set_header("cache-control", "no-store");
    return instead;
}

Awaitable<bool> write_streamed(Connection& c, Response& response, unsigned version, bool keep_alive) {
    auto source = std::move(response.body_stream);
    const std::uint64_t length = response.body_length.value_or(0);
    http::response<http::empty_body> out{static_cast<http::status>(response.status), version};
    for (const auto& h : response.headers) out.insert(h.name, h.value);
    out.set(http::field::date, http_date_now());
    out.set(http::field::content_length, std::to_string(length));
    out.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> head(out);
    beast::error_code ec;
    c.stream.expires_after(kTransferTimeout);
    co_await http::async_write_header(c.stream, head, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw beast::system_error(ec);
    std::uint64_t sent = 0;
    while (sent < length) {
        // The time limit counts each piece's write, not the whole body:
        // a media player reads a long body at its own pace.
        c.stream.expires_never();
        auto reading = source->next();
        auto piece = co_await std::move(reading);
        if (!piece.ok()) {
            log::debug("korvanel::server", "response body broke", {log::Field{"error", piece.error().code()}});
            co_return false;
        }
        if (!*piece || (*piece)->size() > length - sent) co_return false;
        if ((*piece)->empty()) continue;
        c.stream.expires_after(kTransferTimeout);
        co_await asio::async_write(c.stream, asio::buffer(**piece), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw beast::system_error(ec);
        sent += (*piece)->size();
        c.note_progress();
    }
    co_return true;
}

}  // namespace

Awaitable<bool> write_response(Connection& c, Response& response, unsigned version, bool keep_alive) {
    c.enter(Phase::answering);
    if (const auto fault = head_fault(response)) {
        const bool head_only = response.omit_body;
        response = unwritable(response, *fault);
        response.omit_body = head_only;
    }
    if (response.body_stream && !response.omit_body) {
        auto streaming = write_streamed(c, response, version, keep_alive);
        co_return co_await std::move(streaming);
    }
    beast::error_code ec;
    c.stream.expires_after(kTransferTimeout);
    if (response.omit_body) {
        http::response<http::empty_body> out{static_cast<http::status>(response.status), version};
        for (const auto& h : response.headers) out.insert(h.name, h.value);
        out.set(http::field::date, http_date_now());
        out.set(http::field::content_length,
                std::to_string(response.body_length ? *response.body_length : response.body.size()));
        out.keep_alive(keep_alive);
        co_await http::async_write(c.stream, out, asio::redirect_error(asio::use_awaitable, ec));
    } else {
        http::response<http::string_body> out{static_cast<http::status>(response.status), version};
        for (const auto& h : response.headers) out.insert(h.name, h.value);
        out.set(http::field::date, http_date_now());
        out.body() = std::move(response.body);
        out.keep_alive(keep_alive);
        out.prepare_payload();
        co_await http::async_write(c.stream, out, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) throw beast::system_error(ec);
    co_return true;
}

// Not an answer: the answer follows the body.
Awaitable<bool> write_continue(Connection& c) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    c.stream.expires_after(kTransferTimeout);
    co_await asio::async_write(c.stream, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Closing with unread request bytes makes TCP reset the connection, and
// the client loses the answer it was sent. Stop sending, then drop what
// the client still sends, bounded in time and bytes.
Awaitable<void> linger(Connection& c) {
    c.enter(Phase::closing);
    beast::error_code ignored;
    c.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    c.stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16384> sink;
    for (std::size_t drained = 0; drained < kLingerBytes;) {
        const std::size_t n =
            co_await c.stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ignored));
        if (ignored) break;
        drained += n;
    }
}

}  // namespace korvanel::server::serving
