// A request head read from the connection and checked before any body is
// read: what the parser could not read, the framings the program will not
// guess a body's length from and the expectations it cannot meet are
// answered here and end the connection.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.h"
#include "server/serving_parts.h"

namespace korvanel::server::serving {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A request head whose body's length the program will not guess at (RFC
// 9112 §6, and the folded lines of §5.2), or an HTTP/1.1 head that names no
// host (§3.2, which asks for 400). The parser frames some of these
// its own way: a Transfer-Encoding that does not end in chunked, for one,
// leaves it reading no body, and the body is then served as the next
// request. Browsers never send them; a local process can. Each is answered
// before any body is read, and the connection closes without parsing what
// follows the head. Where the RFC lets a server choose, the choice is to
// refuse. So is an expectation other than 100-continue (RFC 9110 §10.1.1
// offers 417): its client may be waiting for something never coming.
enum class Framing : std::uint8_t {
    folded_line,
    length_and_coding,
    coding_in_http10,
    not_chunked,
    unknown_coding,
    repeated_length,
    bad_length,
    missing_host,
    unknown_expectation,
};

struct FramingRefusal {
    std::uint16_t status;
    std::string_view code;
    std::string_view message;
};

// Indexed by Framing.
constexpr FramingRefusal kFramingRefusals[] = {
    {400, "obsolete_line_folding", "Header không được gập dòng (obs-fold); hãy gửi mỗi header trên một dòng."},
    {400, "transfer_encoding_with_content_length", "Yêu cầu không được có cả Transfer-Encoding lẫn Content-Length."},
    {400, "transfer_encoding_in_http10", "Yêu cầu HTTP/1.0 không được có Transfer-Encoding."},
    {400, "transfer_encoding_not_chunked", "Transfer-Encoding phải kết thúc bằng chunked và chỉ dùng chunked một lần."},
    {501, "transfer_coding_not_implemented", "Korvanel chỉ nhận Transfer-Encoding chunked."},
    {400, "content_length_repeated", "Yêu cầu chỉ được có một Content-Length với một giá trị."},
    {400, "content_length_invalid", "Content-Length của yêu cầu không hợp lệ."},
    {400, "host_missing", "Yêu cầu HTTP/1.1 phải có header Host."},
    {417, "expectation_unsupported", "Korvanel chỉ đáp ứng Expect: 100-continue."},
};

static_assert(std::size(kFramingRefusals) == static_cast<std::size_t>(Framing::unknown_expectation) + 1);

const FramingRefusal& refusal_of(Framing fault) { return kFramingRefusals[static_cast<std::size_t>(fault)]; }

// A field line continued on the next line after a space or tab. The parser
// joins such a line into one value, so only the bytes show it. A fold never
// spans two of the parser's takes: it takes a field only once it has seen
// the byte after the field's line end.
bool has_folded_line(std::string_view bytes) {
    for (auto at = bytes.find('\n'); at != std::string_view::npos && at + 1 < bytes.size();
         at = bytes.find('\n', at + 1)) {
        if (bytes[at + 1] == ' ' || bytes[at + 1] == '\t') return true;
    }
    return false;
}

// Each member of the comma-separated lists in every `name` field of a head,
// in order, without its surrounding white space; empty members of a list are
// allowed and mean nothing, so they are passed over.
template <class Visit>
void for_each_member(const http::fields& fields, http::field name, Visit visit) {
    const auto [from, to] = fields.equal_range(name);
    for (auto field = from; field != to; ++field) {
        std::string_view rest = field->value();
        while (true) {
            const auto comma = rest.find(',');
            std::string_view member = rest.substr(0, comma);
            while (!member.empty() && (member.front() == ' ' || member.front() == '\t')) member.remove_prefix(1);
            while (!member.empty() && (member.back() == ' ' || member.back() == '\t')) member.remove_suffix(1);
            if (!member.empty()) visit(member);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
}

// The Transfer-Encoding fields of a request, read as one list. Only chunked
// alone is taken: it must be the final coding and applied once (else the
// length cannot be read), and the program decodes no other coding.
std::optional<Framing> coding_fault(const http::fields& fields) {
    std::string_view last;
    bool chunked_before = false;
    bool other_before = false;
    for_each_member(fields, http::field::transfer_encoding, [&](std::string_view coding) {
        if (!last.empty()) (text::ascii_iequals(last, "chunked") ? chunked_before : other_before) = true;
        last = coding;
    });
    if (!text::ascii_iequals(last, "chunked") || chunked_before) return Framing::not_chunked;
    if (other_before) return Framing::unknown_coding;
    return std::nullopt;
}

// The Expect fields of a request, read as one list. 100-continue (in any
// case) is the one expectation HTTP defines; with parameters, or any other
// member, it is one the program does not know.
struct Expectations {
    bool continue_asked = false;
    bool unknown = false;
};

Expectations expectations_of(const http::fields& fields) {
    Expectations asked;
    for_each_member(fields, http::field::expect, [&](std::string_view member) {
        (text::ascii_iequals(member, "100-continue") ? asked.continue_asked : asked.unknown) = true;
    });
    return asked;
}

// A head the parser took whole, and whether one of its lines was folded.
std::optional<Framing> length_fault(const http::request_header<>& head, bool folded) {
    if (folded) return Framing::folded_line;
    // An HTTP/1.0 peer may leave it out; its host then passes the guards.
    if (head.version() >= 11 && head.count(http::field::host) == 0) return Framing::missing_host;
    const std::size_t lengths = head.count(http::field::content_length);
    if (head.count(http::field::transfer_encoding) != 0) {
        if (lengths != 0) return Framing::length_and_coding;
        // An HTTP/1.0 peer may have passed a chunked body on unread.
        if (head.version() < 11) return Framing::coding_in_http10;
        return coding_fault(head);
    }
    if (lengths == 0) return std::nullopt;
    // The parser read the one value as a number; "5, 5" it takes as 5.
    if (lengths > 1 || head[http::field::content_length].find(',') != std::string_view::npos) {
        return Framing::repeated_length;
    }
    return std::nullopt;
}

std::optional<Framing> framing_fault(const http::request_header<>& head, bool folded) {
    if (const auto fault = length_fault(head, folded)) return fault;
    if (expectations_of(head).unknown) return Framing::unknown_expectation;
    return std::nullopt;
}

// The framing faults that the parser refuses itself while it reads the
// head, told apart by the fields it had taken before the one it refused.
std::optional<Framing> framing_fault(const beast::error_code& ec, const http::request_header<>& head) {
    if (ec == http::error::multiple_content_length) return Framing::repeated_length;
    if (ec == http::error::bad_content_length) {
        // A Content-Length after a list that ended in chunked, or no number.
        return head.count(http::field::transfer_encoding) != 0 ? Framing::length_and_coding : Framing::bad_length;
    }
    if (ec == http::error::bad_transfer_encoding) {
        // A coding after a Content-Length, or after a list that ended in chunked.
        return head.count(http::field::content_length) != 0 ? Framing::length_and_coding : Framing::not_chunked;
    }
    return std::nullopt;
}

// Refused for its framing: the program's error body, and nothing after
// the head is read as a request.
Awaitable<void> refuse_framing(Connection& c, Framing fault, const http::request_header<>& head) {
    const FramingRefusal& why = refusal_of(fault);
    Response refused = api_error_response(api_error(why.status, std::string(why.code), std::string(why.message)));
    Request shape;
    shape.method = std::string(head.method_string());
    const std::string_view target = head.target();
    shape.path = std::string(target.substr(0, target.find('?')));
    RouterImpl::finish(refused, shape);
    co_await write_response(c, refused, 11, false);
    co_await linger(c);
}

}  // namespace

// RFC 9110 §10.1.1: an HTTP/1.0 peer's 100-continue is ignored, and a
// request without a body has nothing to wait for.
bool expects_continue(const HeadParser& head) {
    if (head.get().version() < 11 || !expectations_of(head.get()).continue_asked) return false;
    return head.chunked() || head.content_length().value_or(0) > 0;
}

// A request the parser could not read, as opposed to a client that went
// away or took too long (nobody is left to answer then).
bool is_malformed(const beast::error_code& ec) {
    if (ec.category() != beast::http::make_error_code(http::error::bad_method).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::short_read;
}

// The client learns why instead of seeing the connection vanish.
Awaitable<void> refuse_malformed(Connection& c, const beast::error_code& ec) {
    Response refused = ec == http::error::header_limit ? text_response(431, "Request header fields too large")
                                                       : text_response(400, "Bad request: " + ec.message());
    RouterImpl::finish(refused, Request{});
    co_await write_response(c, refused, 11, false);
    co_await linger(c);
}

// http::async_read_header's loop, with each piece the parser takes looked
// at before it leaves the buffer for a folded line; then the framing.
Awaitable<bool> read_request_head(Connection& c, beast::flat_buffer& buffer, HeadParser& head) {
    beast::error_code ec;
    bool folded = false;
    for (;;) {
        if (buffer.size() > 0) {
            const auto bytes = buffer.data();
            const std::size_t used = head.put(bytes, ec);
            folded = folded || has_folded_line({static_cast<const char*>(bytes.data()), used});
            buffer.consume(used);
            if (ec != http::error::need_more) break;
            ec = {};
        }
        const std::size_t got = co_await c.stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(got);
        if (ec == asio::error::eof) {
            ec = head.got_some() ? http::error::partial_message : http::error::end_of_stream;
            break;
        }
        if (ec) break;
    }
    if (ec) {
        if (const auto fault = framing_fault(ec, head.get())) {
            co_await refuse_framing(c, *fault, head.get());
        } else if (is_malformed(ec)) {
            co_await refuse_malformed(c, ec);
        }
        co_return false;
    }
    if (const auto fault = framing_fault(head.get(), folded)) {
        co_await refuse_framing(c, *fault, head.get());
        co_return false;
    }
    co_return true;
}

}  // namespace korvanel::server::serving
