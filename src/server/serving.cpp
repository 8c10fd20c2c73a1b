// HTTP/1.1 and WebSocket serving of the router on the loopback listener.
// One coroutine per connection, on a strand of its own: read the header,
// pick the body limit of the routed path, read the body, answer, repeat.
//
// The connections are held under a limit that leaves descriptors for the
// rest of the program. Past it, the connection least in use is dropped to
// make room, in this order: one that has not sent a whole request header
// yet (a client dribbling its header, a page's unused preconnect), then one
// kept alive between requests, then one whose request body is still
// arriving, then one whose answer is not being read; within each, the one
// longest without progress first. A page's WebSocket goes only when nothing
// else can, the one longest unheard from first (a live page answers the
// pings). A connection whose handler is at work is never dropped: the
// client would lose the outcome of what it asked, a donation among them.
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.h"
#include "core/text.h"
#include "platform/open_files.h"
#include "server/batched_write_stream.h"
#include "server/refusals.h"
#include "server/router.h"
#include "server/server.h"

namespace korvanel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 60s;       // between requests on a kept-alive connection
constexpr auto kTransferTimeout = 120s;  // for one request body or one answer
// How much of a refused oversized body is read and dropped before the close.
constexpr std::size_t kLingerBytes = 64u * 1024u * 1024u;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// Descriptors left for everything else while the connections are at their
// limit: the database and its journals, log files, watched folders, the
// sources' own connections, files being read for an answer, the pipes of
// child processes. A quarter of the limit, at least 64 and at most 1,024.
constexpr std::uint64_t kLeastReserve = 64;
constexpr std::uint64_t kMostReserve = 1024;
// However high the open-file limit, more connections than this only cost
// memory: the dashboard, its overlay pages and OBS use a few dozen.
constexpr std::size_t kMostConnections = 8192;

std::size_t connections_for(std::uint64_t open_files) {
    const std::uint64_t reserve = std::clamp(open_files / 4, kLeastReserve, kMostReserve);
    const std::uint64_t room = open_files > reserve ? open_files - reserve : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 16, kMostConnections));
}

// An accept that fails for want of descriptors (or kernel memory) fails at
// once every time it is asked again; between two attempts the serving
// waits, twice as long each time, and the waiting client stays queued.
constexpr auto kFirstBackOff = 10ms;
constexpr auto kLongestBackOff = 1s;
// The warnings of a connection flood, at most this often.
constexpr auto kWarningInterval = 60s;

bool out_of_descriptors(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors ||  // EMFILE
           ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory;
}

// What a connection is doing; it decides which goes first past the limit.
enum class Phase : std::uint8_t {
    awaiting_first,  // accepted, no whole request header yet
    kept_alive,      // between two requests
    reading_body,    // a request body still arriving
    answering,       // the answer going out
    closing,         // a refused request's remains read and dropped
    page_socket,     // an upgraded WebSocket
    handling,        // a handler at work
};

// Lower goes first; -1 is never dropped. Indexed by Phase.
constexpr int kDropRank[] = {
    0,   // awaiting_first
    1,   // kept_alive
    2,   // reading_body
    3,   // answering
    0,   // closing
    4,   // page_socket
    -1,  // handling
};

int drop_rank(Phase phase) { return kDropRank[static_cast<std::size_t>(phase)]; }

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A connection's handlers run on a strand straight over the io_context's
// executor, and its streams know that type: with a type-erased executor
// every operation of Beast and Asio copied, queried and destroyed the
// erased strand, a tenth of the io workers' time with fifty pages open.
using ConnectionExecutor = asio::strand<asio::io_context::executor_type>;
using ConnectionSocket = asio::basic_stream_socket<tcp, ConnectionExecutor>;
using ConnectionStream = beast::basic_stream<tcp, ConnectionExecutor>;
using SocketStream = websocket::stream<BatchedWriteStream<ConnectionStream>>;

struct Connection {
    explicit Connection(ConnectionSocket socket) : strand(socket.get_executor()), stream(std::move(socket)) {}
    // Kept apart from the stream: an upgrade moves the stream into `ws`.
    asio::any_io_executor strand;
    ConnectionStream stream;
    std::unique_ptr<SocketStream> ws;
    // Set on the strand, read by the accept loop when it picks what to drop.
    std::atomic<Phase> phase{Phase::awaiting_first};
    // When the connection last moved: its phase began, a piece of its answer
    // left, or its page was heard from.
    std::atomic<std::int64_t> progress_at{steady_ns()};
    // Under the serving's mutex: told to close to make room; out of the
    // serving's set (it may live on a moment in its last handler).
    bool dropped = false;
    bool gone = false;
    bool keep_open = true;  // false once a streamed request ended the connection
    // Asked of the socket once: a connection's peer never changes, and the
    // question is a system call for every request of a keep-alive client.
    std::optional<PeerAddress> peer;

    void enter(Phase next) {
        progress_at.store(steady_ns(), std::memory_order_relaxed);
        phase.store(next, std::memory_order_relaxed);
    }
    void note_progress() { progress_at.store(steady_ns(), std::memory_order_relaxed); }
    bool idle() const {
        const Phase now = phase.load(std::memory_order_relaxed);
        return now == Phase::awaiting_first || now == Phase::kept_alive;
    }

    void close_socket() {
        beast::error_code ec;
        if (ws) {
            beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(*ws).socket().close(ec);
        } else {
            stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            stream.socket().close(ec);
        }
    }
};

// A server's frames are never masked and this server agrees to no
// extension (no compression), so a text message is its bytes behind a
// header of two to ten bytes, sent whole as one frame.
constexpr std::size_t kMaxFrameHeader = 10;

void append_text_frame(std::string& out, std::string_view text) {
    const std::uint64_t size = text.size();
    out.push_back(static_cast<char>(0x81));  // final frame, text
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    out.append(text);
}

class BeastWebSocketSession final : public WebSocketSession {
public:
    explicit BeastWebSocketSession(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
        executor_ = connection_->strand;
        // The callback lives in the stream the connection owns.
        connection_->ws->control_callback(
            [pongs = pongs_, heard = connection_.get()](websocket::frame_type kind, beast::string_view) {
                heard->note_progress();
                if (kind == websocket::frame_type::pong) pongs->fetch_add(1, std::memory_order_relaxed);
            });
    }

    Awaitable<Result<Message>> read() override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        co_await connection_->ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Error("websocket_closed", ec.message());
        connection_->note_progress();
        co_return Message{connection_->ws->got_text(), beast::buffers_to_string(buffer.data())};
    }

    Awaitable<Status> send_text(std::string text) override {
        std::string frame;
        frame.reserve(text.size() + kMaxFrameHeader);
        append_text_frame(frame, text);
        co_return co_await send_frames(std::move(frame));
    }

    Awaitable<Status> send_texts(std::vector<std::shared_ptr<const std::string>> texts) override {
        // A burst leaves in one write and wakes the page once. Framed here
        // rather than by Beast's write operation per message: each of those
        // went through the io workers' queue two or three times, and with
        // fifty pages woken by every donation that queue's lock was where
        // the workers met.
        std::size_t bytes = 0;
        for (const auto& text : texts) bytes += text->size() + kMaxFrameHeader;
        std::string frames;
        frames.reserve(bytes);
        for (const auto& text : texts) append_text_frame(frames, *text);
        co_return co_await send_frames(std::move(frames));
    }

    Awaitable<void> close() override {
        beast::error_code ec;
        if (connection_->ws->is_open()) {
            co_await connection_->ws->async_close(websocket::close_code::normal,
                                                  asio::redirect_error(asio::use_awaitable, ec));
        }
        connection_->close_socket();
    }

    Awaitable<Status> send_ping() override {
        beast::error_code ec;
        co_await connection_->ws->async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Error("websocket_send_failed", ec.message());
        co_return Status{};
    }

    std::uint64_t pongs_received() const override { return pongs_->load(std::memory_order_relaxed); }

    void abort() override { connection_->close_socket(); }

private:
    // Whole frames go into the write layer between Beast's own frames (its
    // pongs and the closing handshake), which pass through the same layer
    // in order; a page that reads too slowly makes the burst wait for room.
    Awaitable<Status> send_frames(std::string frames) {
        auto& ws = *connection_->ws;
        auto& layer = ws.next_layer();
        beast::error_code ec;
        while (ws.is_open() && !layer.has_room()) {
            co_await layer.async_wait_room(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return Error("websocket_send_failed", ec.message());
        }
        // Nothing follows a closing handshake begun by either side.
        if (!ws.is_open()) co_return Error("websocket_send_failed", beast::error_code(websocket::error::closed).message());
        ec = layer.gather(std::move(frames));
        if (ec) co_return Error("websocket_send_failed", ec.message());
        co_return Status{};
    }

    std::shared_ptr<Connection> connection_;
    std::shared_ptr<std::atomic<std::uint64_t>> pongs_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

template <class Socket>
std::optional<PeerAddress> peer_of(const Socket& socket) {
    beast::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    PeerAddress peer;
    const auto address = endpoint.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), peer.bytes.begin());
    } else {
        peer.v6 = true;
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), peer.bytes.begin());
    }
    return peer;
}

Request to_request(const http::request<http::string_body>& message, std::optional<PeerAddress> peer) {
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

// A request the parser could not read, as opposed to a client that went
// away or took too long (nobody is left to answer then).
bool is_malformed(const beast::error_code& ec) {
    if (ec.category() != beast::http::make_error_code(http::error::bad_method).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::short_read;
}

// A request head whose body's length the program will not guess at (RFC
// 9112 §6, and the folded lines of §5.2). The parser frames some of these
// its own way: a Transfer-Encoding that does not end in chunked, for one,
// leaves it reading no body, and the body is then served as the next
// request. Browsers never send them; a local process can. Each is answered
// before any body is read, and the connection closes without parsing what
// follows the head. Where the RFC lets a server choose, the choice is to
// refuse.
enum class Framing : std::uint8_t {
    folded_line,
    length_and_coding,
    coding_in_http10,
    not_chunked,
    unknown_coding,
    repeated_length,
    bad_length,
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
};

static_assert(std::size(kFramingRefusals) == static_cast<std::size_t>(Framing::bad_length) + 1);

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

// The Transfer-Encoding fields of a request, read as one list. Only chunked
// alone is taken: it must be the final coding and applied once (else the
// length cannot be read), and the program decodes no other coding.
std::optional<Framing> coding_fault(const http::fields& fields) {
    std::string_view last;
    bool chunked_before = false;
    bool other_before = false;
    const auto [from, to] = fields.equal_range(http::field::transfer_encoding);
    for (auto field = from; field != to; ++field) {
        std::string_view rest = field->value();
        while (true) {
            const auto comma = rest.find(',');
            std::string_view coding = rest.substr(0, comma);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            // Empty elements of a list are allowed and mean nothing.
            if (!coding.empty()) {
                if (!last.empty()) (text::ascii_iequals(last, "chunked") ? chunked_before : other_before) = true;
                last = coding;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!text::ascii_iequals(last, "chunked") || chunked_before) return Framing::not_chunked;
    if (other_before) return Framing::unknown_coding;
    return std::nullopt;
}

// A head the parser took whole, and whether one of its lines was folded.
std::optional<Framing> framing_fault(const http::request_header<>& head, bool folded) {
    if (folded) return Framing::folded_line;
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

}  // namespace

// The body of a streamed route, read from the connection on the handler's
// request. The handler runs on the connection's strand, so reads never
// overlap the serving loop's own use of the stream.
class StreamedBody final : public RequestBodyStream {
public:
    StreamedBody(std::shared_ptr<Connection> connection, beast::flat_buffer& buffer,
                 http::request_parser<http::string_body>& parser, std::size_t limit)
        : connection_(std::move(connection)), buffer_(&buffer), parser_(&parser), limit_(limit) {}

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
    http::request_parser<http::string_body>* parser_;
    std::size_t limit_;
    bool failed_ = false;
};

struct ServingImpl : std::enable_shared_from_this<ServingImpl> {
    ServingImpl(asio::io_context& context, TcpAcceptor&& a, Router r, async::ShutdownSignal rx, std::size_t most)
        : io(&context),
          strand(asio::make_strand(a.get_executor())),
          acceptor(std::move(a)),
          back_off_timer(strand),
          router(std::move(r)),
          receiver(std::move(rx)),
          max_connections(most) {}

    asio::io_context* io;
    asio::strand<asio::any_io_executor> strand;
    TcpAcceptor acceptor;
    asio::steady_timer back_off_timer;  // on `strand`, like the acceptor
    Router router;
    async::ShutdownSignal receiver;
    const std::size_t max_connections;

    std::mutex mutex;
    std::set<std::shared_ptr<Connection>> connections;
    std::size_t dropping = 0;  // connections told to close that are not gone yet
    // The connections still waiting for their first request, oldest first:
    // the first to go, found without looking at the others. A connection
    // never returns to that phase, so what left it is popped for good.
    std::deque<std::weak_ptr<Connection>> awaiting_first;
    std::chrono::steady_clock::time_point limit_warned{}, descriptors_warned{};  // on `strand`
    bool accept_loop_done = false;
    std::atomic<bool> draining = false;
    Status outcome;

    bool finished() {
        std::lock_guard lock(mutex);
        return accept_loop_done && connections.empty();
    }

    void close_connections(bool idle_only) {
        std::vector<std::shared_ptr<Connection>> all;
        {
            std::lock_guard lock(mutex);
            all.assign(connections.begin(), connections.end());
        }
        for (auto& c : all) {
            asio::post(c->strand, [c, idle_only] {
                // Open sockets keep the drain waiting; overlay sockets never
                // end on their own, so they are closed with the idle ones.
                if (!idle_only || c->idle() || c->ws) c->close_socket();
            });
        }
    }

    void close_acceptor() {
        asio::post(strand, [self = shared_from_this()] {
            beast::error_code ec;
            self->acceptor.close(ec);
            self->back_off_timer.cancel();
        });
    }

    void stop_accepting() {
        draining = true;
        close_acceptor();
        close_connections(true);
    }

    void stop_now() {
        draining = true;
        close_acceptor();
        close_connections(false);
    }

    // Under `mutex`: the connection least in use (the order at the top of
    // this file), or none when every one is at work. One closing after a
    // refused request is passed over for the oldest that never sent a whole
    // header: it is gone within seconds anyway.
    std::shared_ptr<Connection> least_needed() {
        if (auto oldest = oldest_awaiting_first(true)) return oldest;
        std::shared_ptr<Connection> best;
        int best_rank = 0;
        std::int64_t best_at = 0;
        for (const auto& c : connections) {
            if (c->dropped) continue;
            const int rank = drop_rank(c->phase.load(std::memory_order_relaxed));
            if (rank < 0) continue;
            const std::int64_t at = c->progress_at.load(std::memory_order_relaxed);
            if (!best || rank < best_rank || (rank == best_rank && at < best_at)) {
                best = c;
                best_rank = rank;
                best_at = at;
            }
        }
        return best;
    }

    // Under `mutex`: the front of `awaiting_first` once what left that phase
    // (or, when asked, is on its way out) is popped.
    std::shared_ptr<Connection> oldest_awaiting_first(bool skip_dropped) {
        while (!awaiting_first.empty()) {
            auto oldest = awaiting_first.front().lock();
            if (oldest && !oldest->gone && oldest->phase.load(std::memory_order_relaxed) == Phase::awaiting_first &&
                !(skip_dropped && oldest->dropped)) {
                return oldest;
            }
            awaiting_first.pop_front();
        }
        return nullptr;
    }

    // Under `mutex`: closes it on its own strand, unless it moved on since
    // it was picked (a request came in, a handler took it up, its page was
    // heard from); the next newcomer then picks again.
    void drop(const std::shared_ptr<Connection>& c) {
        c->dropped = true;
        ++dropping;
        const Phase picked_in = c->phase.load(std::memory_order_relaxed);
        const std::int64_t picked_at = c->progress_at.load(std::memory_order_relaxed);
        asio::post(c->strand, [self = shared_from_this(), c, picked_in, picked_at] {
            if (c->phase.load(std::memory_order_relaxed) == picked_in &&
                c->progress_at.load(std::memory_order_relaxed) == picked_at) {
                c->close_socket();
                return;
            }
            std::lock_guard lock(self->mutex);
            if (c->dropped && !c->gone) {
                c->dropped = false;
                --self->dropping;
            }
        });
    }

    // Drops the least needed connection unless one is on its way out
    // already (its descriptor is about to be free); false when none goes.
    bool drop_least_needed() {
        std::lock_guard lock(mutex);
        if (dropping > 0) return false;
        auto victim = least_needed();
        if (victim) drop(victim);
        return victim != nullptr;
    }

    enum class Room { free, made, none };
    // Room for one more connection.
    Room make_room() {
        std::lock_guard lock(mutex);
        if (connections.size() - dropping < max_connections) return Room::free;
        auto victim = least_needed();
        if (!victim) return Room::none;
        drop(victim);
        return Room::made;
    }

    bool due(std::chrono::steady_clock::time_point& last) {
        const auto now = std::chrono::steady_clock::now();
        if (last != std::chrono::steady_clock::time_point{} && now - last < kWarningInterval) return false;
        last = now;
        return true;
    }

    ConnectionExecutor connection_executor() { return asio::make_strand(*io); }

    Awaitable<void> accept_loop() {
        auto self = shared_from_this();
        auto back_off = std::chrono::milliseconds(kFirstBackOff);
        // The last accept failed for want of descriptors. The kernel takes
        // the descriptor before it looks at the queue, so that failure comes
        // whether or not a client waits: the next attempt waits for one.
        bool starved = false;
        for (;;) {
            beast::error_code ec;
            if (starved) {
                co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                if (ec || draining) break;
            }
            // No temporaries with destructors inside a co_await expression:
            // g++ 12 can destroy them twice (here: the strand's executor).
            ConnectionSocket socket(connection_executor());
            co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (draining || ec == asio::error::operation_aborted) break;
                if (ec == asio::error::connection_aborted) continue;
                if (!out_of_descriptors(ec)) {
                    std::lock_guard lock(mutex);
                    outcome = Error("http_accept_failed", ec.message());
                    break;
                }
                // Passing, but asked again at once it fails again at once.
                // A client waits when the failure follows a wait for one:
                // free a descriptor for it, and ask again only after a pause.
                const bool dropped_one = starved && drop_least_needed();
                starved = true;
                if (due(descriptors_warned)) {
                    log::warn("korvanel::server", "out of descriptors; new connections wait",
                              {log::Field{"error", ec.message()}, log::Field{"dropped", dropped_one ? "yes" : "no"}});
                }
                back_off_timer.expires_after(back_off);
                beast::error_code waited;
                co_await back_off_timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
                back_off = std::min(back_off * 2, std::chrono::milliseconds(kLongestBackOff));
                continue;
            }
            starved = false;
            back_off = kFirstBackOff;
            if (draining) break;
            auto connection = std::make_shared<Connection>(std::move(socket));
            connection->peer = peer_of(connection->stream.socket());
            const Room room = make_room();
            if (room != Room::free && due(limit_warned)) {
                log::warn("korvanel::server",
                          room == Room::made ? "connection limit reached; dropping the connections least in use"
                                             : "connection limit reached; every connection is at work",
                          {log::num("limit", static_cast<long long>(max_connections))});
            }
            if (room == Room::none) {
                // Nothing can give way: the newcomer is the one turned away.
                connection->close_socket();
                continue;
            }
            {
                std::lock_guard lock(mutex);
                connections.insert(connection);
                // Popped here too, so the queue holds little more than the
                // connections really waiting (each for 60 s at the most).
                oldest_awaiting_first(false);
                awaiting_first.push_back(connection);
            }
            asio::co_spawn(connection->strand, serve_connection(connection), asio::detached);
        }
        std::lock_guard lock(mutex);
        accept_loop_done = true;
    }

    Awaitable<void> watch_signal() {
        auto self = shared_from_this();
        co_await receiver.wait();
        if (receiver.is_raised()) stop_accepting();
    }

    Awaitable<void> serve_connection(std::shared_ptr<Connection> connection) {
        auto self = shared_from_this();
        try {
            co_await run_connection(connection);
        } catch (const std::exception& e) {
            log::debug("korvanel::server", "connection ended", {log::Field{"error", e.what()}});
        }
        connection->close_socket();
        std::lock_guard lock(mutex);
        if (connections.erase(connection) != 0) {
            connection->gone = true;
            if (connection->dropped) --dropping;
        }
    }

    // True when the whole answer went out; a streamed body that broke or
    // ended short leaves the connection unusable for another request.
    Awaitable<bool> write(Connection& c, Response& response, unsigned version, bool keep_alive) {
        c.enter(Phase::answering);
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

    // Closing with unread request bytes makes TCP reset the connection, and
    // the client loses the answer it was sent. Stop sending, then drop what
    // the client still sends, bounded in time and bytes.
    static Awaitable<void> linger(Connection& c) {
        c.enter(Phase::closing);
        beast::error_code ignored;
        c.stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        c.stream.expires_after(std::chrono::seconds(2));
        std::array<char, 16384> sink;
        for (std::size_t drained = 0; drained < kLingerBytes;) {
            const std::size_t n = co_await c.stream.async_read_some(asio::buffer(sink),
                                                                   asio::redirect_error(asio::use_awaitable, ignored));
            if (ignored) break;
            drained += n;
        }
    }

    // One request of a route that reads its own body: the handler runs with
    // only the header in, pulling the body through the stream; a body it
    // leaves unread ends the connection after the answer.
    Awaitable<void> serve_streamed(std::shared_ptr<Connection> connection, beast::flat_buffer& buffer,
                                   http::request_parser<http::empty_body>& head, std::size_t limit) {
        auto& c = *connection;
        http::request_parser<http::string_body> parser(std::move(head));
        // The limit is the stream's own: the parser would refuse a declared
        // length at once, before the handler could answer in its words.
        parser.body_limit(boost::none);
        auto body = std::make_shared<StreamedBody>(connection, buffer, parser, limit);
        Request request = to_request(parser.get(), c.peer);
        request.body_stream = body;
        c.enter(Phase::handling);
        c.stream.expires_never();
        auto handling = router.impl()->handle(std::move(request));
        Reply reply = co_await std::move(handling);
        body->detach();
        Response response = std::holds_alternative<Response>(reply) ? std::get<Response>(std::move(reply))
                                                                     : text_response(500, "internal error");
        const bool finished = parser.is_done() && !body->failed();
        const bool keep_alive = finished && parser.get().keep_alive() && !draining;
        const bool whole = co_await write(c, response, parser.get().version(), keep_alive);
        c.keep_open = keep_alive && whole;
        if (!keep_alive && !finished) co_await linger(c);
    }

    // A request the parser refused is answered before the close, so the
    // client learns why instead of seeing the connection vanish.
    Awaitable<void> refuse_malformed(Connection& c, const beast::error_code& ec) {
        Response refused = ec == http::error::header_limit
                               ? text_response(431, "Request header fields too large")
                               : text_response(400, "Bad request: " + ec.message());
        RouterImpl::finish(refused, Request{});
        co_await write(c, refused, 11, false);
        co_await linger(c);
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
        co_await write(c, refused, 11, false);
        co_await linger(c);
    }

    // http::async_read_header's loop, with each piece the parser takes
    // looked at before it leaves the buffer: true when a line was folded.
    static Awaitable<bool> read_head(ConnectionStream& stream, beast::flat_buffer& buffer,
                                     http::request_parser<http::empty_body>& head, beast::error_code& ec) {
        bool folded = false;
        for (;;) {
            if (buffer.size() > 0) {
                const auto bytes = buffer.data();
                const std::size_t used = head.put(bytes, ec);
                folded = folded || has_folded_line({static_cast<const char*>(bytes.data()), used});
                buffer.consume(used);
                if (ec != http::error::need_more) co_return folded;
                ec = {};
            }
            const std::size_t got = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                                                    asio::redirect_error(asio::use_awaitable, ec));
            buffer.commit(got);
            if (ec == asio::error::eof) {
                ec = head.got_some() ? http::error::partial_message : http::error::end_of_stream;
                co_return folded;
            }
            if (ec) co_return folded;
        }
    }

    Awaitable<void> run_connection(std::shared_ptr<Connection> connection) {
        auto& c = *connection;
        beast::flat_buffer buffer;
        auto* impl = router.impl();
        for (bool first = true;; first = false) {
            if (draining) co_return;
            // The first wait counts from the accept.
            if (!first) c.enter(Phase::kept_alive);
            c.stream.expires_after(kIdleTimeout);
            http::request_parser<http::empty_body> head;
            head.header_limit(kHeaderLimit);
            // Beast refuses a Content-Length over its own default limit while
            // it reads the header, before we know the route; the route's limit
            // is applied below, where the refusal can still be answered.
            head.body_limit(boost::none);
            beast::error_code ec;
            auto reading = read_head(c.stream, buffer, head, ec);
            const bool folded = co_await std::move(reading);
            if (ec) {
                if (const auto fault = framing_fault(ec, head.get())) {
                    co_await refuse_framing(c, *fault, head.get());
                } else if (is_malformed(ec)) {
                    co_await refuse_malformed(c, ec);
                }
                co_return;
            }
            if (const auto fault = framing_fault(head.get(), folded)) {
                co_await refuse_framing(c, *fault, head.get());
                co_return;
            }

            const std::string target(head.get().target());
            std::string path = target.substr(0, target.find('?'));
            const std::size_t limit = impl->body_limit(path);
            if (!head.upgrade() && impl->streams_body(path, std::string(head.get().method_string()))) {
                co_await serve_streamed(connection, buffer, head, limit);
                if (!c.keep_open) co_return;
                continue;
            }
            // The header parser already saw the length; the body parser
            // checks the limit only while it reads chunks.
            const auto declared = head.content_length();
            http::request_parser<http::string_body> parser(std::move(head));
            parser.body_limit(limit);
            if (!(declared && *declared > limit)) {
                // A body that came in with its header is parsed from the
                // buffer at once: an asynchronous read, with nothing left to
                // wait for, would still pass through the scheduler again.
                parser.eager(true);
                while (!parser.is_done() && buffer.size() > 0) {
                    const std::size_t used = parser.put(buffer.data(), ec);
                    buffer.consume(used);
                    if (ec == http::error::need_more) ec = {};
                    if (ec || used == 0) break;
                }
                if (!ec && !parser.is_done()) {
                    c.enter(Phase::reading_body);
                    c.stream.expires_after(kTransferTimeout);
                    co_await http::async_read(c.stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                }
            }
            const unsigned version = parser.get().version();
            if ((declared && *declared > limit) || ec == http::error::body_limit) {
                Response refused = text_response(413, std::string(refusals::kBodyTooLarge));
                Request shape = to_request(parser.get(), std::nullopt);
                RouterImpl::finish(refused, shape);
                co_await write(c, refused, version, false);
                co_await linger(c);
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
                c.enter(Phase::answering);
                c.ws = std::make_unique<SocketStream>(std::move(c.stream));
                auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
                c.ws->set_option(timeouts);
                // On the upgrade's answer as on every other, refusals included.
                c.ws->set_option(websocket::stream_base::decorator(
                    [](websocket::response_type& answer) { answer.set(http::field::date, http_date_now()); }));
                c.ws->read_message_max(upgrade->max_message_bytes);
                // Realtime messages are small and must leave at once; bursts
                // are grouped explicitly (send_texts), not by Nagle's wait
                // for the page's delayed acknowledgement.
                beast::error_code unset;
                beast::get_lowest_layer(*c.ws).socket().set_option(tcp::no_delay(true), unset);
                co_await c.ws->async_accept(message, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return;
                c.enter(Phase::page_socket);
                auto session = std::make_shared<BeastWebSocketSession>(connection);
                session->request() = to_request(message, c.peer);
                auto session_run = upgrade->run(session);
                co_await std::move(session_run);
                co_await session->close();
                co_return;
            }
            auto& response = std::get<Response>(reply);
            const bool keep_alive = message.keep_alive() && !draining;
            const bool whole = co_await write(c, response, version, keep_alive);
            if (!keep_alive || !whole) co_return;
        }
    }
};

HttpServing::HttpServing() = default;
HttpServing::HttpServing(std::shared_ptr<ServingImpl> impl) : impl_(std::move(impl)) {}
HttpServing::HttpServing(HttpServing&&) noexcept = default;
HttpServing& HttpServing::operator=(HttpServing&&) noexcept = default;
HttpServing::~HttpServing() = default;

void HttpServing::stop_accepting() {
    if (impl_) impl_->stop_accepting();
}

void HttpServing::stop_now() {
    if (impl_) impl_->stop_now();
}

Awaitable<bool> HttpServing::wait_finished(std::chrono::milliseconds limit) {
    if (!impl_) co_return true;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!impl_->finished()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

Status HttpServing::outcome() const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->mutex);
    return impl_->outcome;
}

Result<HttpServing> serve(TcpAcceptor&& acceptor, Router router, async::ShutdownSignal shutdown_receiver) {
    if (!router) return Error("router_missing", "serve needs a built router");
    if (!acceptor.is_open()) return Error("listener_closed", "the dashboard listener is not open");
    // Connections get strands of the io_context itself (see ConnectionExecutor).
    const auto executor = acceptor.get_executor();
    const auto* plain = executor.target<asio::io_context::executor_type>();
    if (plain == nullptr) return Error("listener_not_on_io_context", "the dashboard listener must run on an io_context");
    // Read now: the start-up has raised the limit before it serves.
    const auto files = platform::open_file_limit();
    const std::size_t most = connections_for(files.ok() ? files->soft : 1024);
    auto impl = std::make_shared<ServingImpl>(plain->context(), std::move(acceptor), std::move(router),
                                              std::move(shutdown_receiver), most);
    asio::co_spawn(impl->strand, impl->accept_loop(), asio::detached);
    if (impl->receiver) asio::co_spawn(impl->strand, impl->watch_signal(), asio::detached);
    return HttpServing(impl);
}

}  // namespace korvanel::server
