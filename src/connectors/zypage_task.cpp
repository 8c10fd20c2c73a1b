/*
 * Runs the ZyPage connector as two coroutines on one executor. run_task fills in the currency and
 * starts run_stream, which checks the page address, spawns the music-queue poller and then stays
 * in Stream, reconnecting until the sender closes. Stream reads server-sent events through
 * EventStream, cuts them into blocks, maps their records and sends events and cursors. Poller
 * fetches the queue at an interval, or sooner when a stream record signals a change. The two have
 * the message sender and the signal channel in common, and the closing of that channel ends the
 * poller.
 */
#include "connectors/zypage_task.h"

#include <algorithm>
#include <array>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "connectors/tasks/fields.h"
#include "connectors/tasks/kit.h"
#include "connectors/zypage.h"
#include "core/async/task.h"
#include "core/net/test_seam.h"
#include "core/text.h"
#include "core/time.h"

namespace korvanel::connectors::tasks::zypage {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace msg = runtime::connectors::message;
using asio::ip::tcp;
using runtime::connectors::ConnectorSender;

// Bounds the text Stream holds while it waits for the end of an event, so a server that never
// sends a separator cannot grow it without limit.
constexpr std::size_t kPendingLimit = 2 * 1024 * 1024;
constexpr std::size_t kZypageBodyLimit = 2 * 1024 * 1024;
// Completions hand back the error code as a value instead of throwing, which lets each step below
// turn a failure into a coded Error.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Texts used inside co_await expressions are named: g++ 12 fails on string
// literals there.
constexpr std::string_view kZypageConnecting = "connecting";
constexpr std::string_view kZypageReconnecting = "reconnecting";
constexpr std::string_view kZypageLive = "live";
constexpr std::string_view kZypageError = "error";
constexpr std::string_view kInvalidUrl = "invalid_zypage_overlay_url";

// Record kinds that announce a change of the music queue.
constexpr std::array<std::string_view, 4> kQueueWakeKinds{"add", "update", "donatemusicend", "donatemusicload"};


struct Origin {
    std::string host;
    std::uint16_t port = 443;
};
// "https://host[:port]" of the options.
std::optional<Origin> parse_origin(std::string_view origin) {
    constexpr std::string_view scheme = "https://";
    if (origin.substr(0, scheme.size()) != scheme) return std::nullopt;
    std::string_view rest = origin.substr(scheme.size());
    Origin out;
    const auto colon = rest.find(':');
    // Without a colon the position is npos and the whole rest becomes the host, with the port left
    // at 443.
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
        const int port = std::atoi(std::string(rest.substr(colon + 1)).c_str());
        if (port <= 0 || port > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(port);
    }
    if (out.host.empty()) return std::nullopt;
    return out;
}

// A streamed HTTPS GET: the body arrives chunk by chunk for as long as the
// server keeps it open. The connector HTTP client hands over whole bodies,
// which an endless event stream never has; this one keeps the client's rules
// (TLS with certificate and host name checks, the test seam, no redirects)
// and adds a read deadline, so a connection that went silent is noticed.
class EventStream {
public:
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;

    // Connected and past the response header; the status is for the caller.
    static asio::awaitable<Result<std::unique_ptr<EventStream>>> open(const Origin& origin, std::string target,
                                                                      std::chrono::milliseconds connect_limit) {
        auto ex = co_await asio::this_coro::executor;
        std::vector<tcp::endpoint> endpoints;
        // A mapped host skips the name lookup and connects to the given address and port. The TLS
        // name checks below still use origin.host, so the server there needs a certificate for the
        // original name.
        if (auto mapped = net::test_seam::lookup(origin.host, origin.port)) {
            boost::system::error_code aec;
            auto address = asio::ip::make_address(mapped->address, aec);
            if (aec) co_return Error::coded("zypage_stream_failed");
            endpoints.emplace_back(address, mapped->port);
        } else {
            tcp::resolver resolver(ex);
            auto [rec, results] = co_await resolver.async_resolve(origin.host, std::to_string(origin.port), use_nothrow);
            if (rec) co_return Error::coded("zypage_stream_failed");
            for (const auto& r : results) endpoints.push_back(r.endpoint());
        }

        // Plain new, because make_unique cannot reach the private constructor.
        auto self = std::unique_ptr<EventStream>(new EventStream());
        self->tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        self->tls_->set_default_verify_paths();
        if (auto pem = net::test_seam::extra_ca_pem()) {
            boost::system::error_code cec;
            self->tls_->add_certificate_authority(asio::buffer(*pem), cec);
        }
        self->tls_->set_verify_mode(asio::ssl::verify_peer);
        beast::tcp_stream tcp_stream(ex);
        // One deadline spans the connect, the TLS handshake, the request and the response header,
        // since it is not renewed between them. The name lookup above comes before it and is not
        // covered.
        tcp_stream.expires_after(connect_limit);
        auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, use_nothrow);
        if (cec) co_return Error::coded("zypage_stream_failed");
        self->stream_ = std::make_unique<TlsStream>(std::move(tcp_stream), *self->tls_);
        SSL* ssl = self->stream_->native_handle();
        // Both names must be set before the handshake. The first tells the server which
        // certificate to present; the second makes verification compare the certificate with the
        // host. verify_peer alone would accept a valid certificate issued for some other host.
        SSL_set_tlsext_host_name(ssl, origin.host.c_str());
        SSL_set1_host(ssl, origin.host.c_str());
        auto [hec] = co_await self->stream_->async_handshake(asio::ssl::stream_base::client, use_nothrow);
        if (hec) co_return Error::coded("zypage_stream_failed");

        http::request<http::empty_body> request{http::verb::get, target, 11};
        request.set(http::field::host, origin.host);
        request.set(http::field::user_agent, std::string(kConnectorUserAgent));
        request.set(http::field::accept, "text/event-stream");
        request.set(http::field::cache_control, "no-cache");
        auto [wec, wn] = co_await http::async_write(*self->stream_, request, use_nothrow);
        if (wec) co_return Error::coded("zypage_stream_failed");
        // The parser's default limit counts the body as a whole, so a stream that stays open long
        // enough would run into it.
        self->parser_.body_limit(boost::none);
        // This read may already pull the first body bytes into buffer_, so next() has to go on
        // with the same buffer and parser.
        auto [rec, rn] = co_await http::async_read_header(*self->stream_, self->buffer_, self->parser_, use_nothrow);
        if (rec) co_return Error::coded("zypage_stream_failed");
        // Lifts the connect deadline, which would otherwise cut off a healthy stream; next() sets
        // a fresh one for each read.
        beast::get_lowest_layer(*self->stream_).expires_never();
        co_return std::move(self);
    }

    unsigned status() const { return parser_.get().result_int(); }

    // The next piece of the body; nothing at its end.
    asio::awaitable<Result<std::optional<std::string>>> next(std::chrono::milliseconds idle_limit) {
        // A read can succeed without bringing body bytes, for instance when it consumed only chunk
        // framing. The loop then reads again, so a caller never gets an empty piece.
        for (;;) {
            if (parser_.is_done()) co_return std::optional<std::string>();
            auto& body = parser_.get().body();
            // Set anew before each read, because the parser advances the pointer and shrinks the
            // size as it fills the space.
            body.data = chunk_.data();
            body.size = chunk_.size();
            beast::get_lowest_layer(*stream_).expires_after(idle_limit);
            auto [ec, n] = co_await http::async_read_some(*stream_, buffer_, parser_, use_nothrow);
            beast::get_lowest_layer(*stream_).expires_never();
            // Means that chunk_ is full while more body follows. The bytes read so far are good
            // and are returned below.
            if (ec == http::error::need_buffer) ec = {};
            if (ec == beast::error::timeout) co_return Error::coded("zypage_stream_read_timeout");
            // A peer that drops the connection without the TLS closing message counts as the end
            // of the body too, like an orderly close.
            if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                co_return std::optional<std::string>();
            // Cancellation leaves as an exception, so it is not mistaken for a connection failure
            // that would be reported and retried.
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            if (ec) co_return Error::coded("zypage_stream_read_failed");
            // size now holds the space left over: with 65036 of 65536 bytes still free, 500 bytes
            // arrived.
            const std::size_t got = chunk_.size() - body.size;
            if (got > 0) co_return std::optional<std::string>(std::string(chunk_.data(), got));
        }
    }

private:
    EventStream() = default;
    // Declared before stream_ so that it is destroyed after the stream built on it.
    std::shared_ptr<asio::ssl::context> tls_;
    std::unique_ptr<TlsStream> stream_;
    beast::flat_buffer buffer_;
    http::response_parser<http::buffer_body> parser_;
    std::array<char, 65536> chunk_{};
};

struct SseEvent {
    std::string name = "message";
    std::string data;
};

// Reads one block, already cut from the stream without its blank line, into a name and its data.
// Fields other than "event:" and "data:" are skipped, and a block without an "event:" line keeps
// the name "message". Two lines "data: a" and "data: b" give "a\nb".
SseEvent read_block(std::string_view block) {
    SseEvent event;
    std::vector<std::string_view> data_lines;
    bool any_data = false;
    std::string data;
    while (true) {
        const auto nl = block.find('\n');
        std::string_view line = block.substr(0, nl);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 6) == "event:") {
            event.name = text::trim_unicode(line.substr(6));
        } else if (line.substr(0, 5) == "data:") {
            std::string_view value = line.substr(5);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            // Asks whether a data line came before, not whether data is non-empty: an empty first
            // line followed by "data:x" must give "\nx".
            if (any_data) data += '\n';
            data += value;
            any_data = true;
        }
        if (nl == std::string_view::npos) break;
        block.remove_prefix(nl + 1);
    }
    event.data = std::move(data);
    return event;
}

// Lower-cases but keeps separators and digits, unlike normalize_kind, so the wake kinds are
// matched by their exact spelling apart from case.
std::optional<std::string> lower_kind(const Json& object) {
    auto kind = first_string_field(object, {"type", "kind"});
    if (!kind) return std::nullopt;
    return text::to_lower_full(*kind);
}

// Owns the stream side for the life of the task. cursor_ carries over from one connection to the
// next, while pending_ and initial_ belong to a single connection and are reset when one goes
// live.
class Stream {
public:
    Stream(std::string page_id, std::string currency, std::optional<std::string> cursor, ConnectorSender sender,
           async::Sender<QueueSignal> signals, ZypageOptions options)
        : page_id_(std::move(page_id)), currency_(std::move(currency)), cursor_(std::move(cursor)),
          sender_(std::move(sender)), signals_(std::move(signals)), options_(std::move(options)) {}

    asio::awaitable<void> run() {
        const auto origin = parse_origin(options_.realtime_origin);
        // Each round is one connection attempt followed by a wait. If the origin did not parse, no
        // connection is tried and the round reports zypage_stream_failed. The loop ends when the
        // sender is closed, whether that is noticed after a connection or during the wait.
        for (std::uint32_t reconnects = 0;; reconnects = async::saturating_increment(reconnects)) {
            const std::string_view opening = reconnects == 0 ? kZypageConnecting : kZypageReconnecting;
            co_await report_status(sender_, kSource, opening, kStreamTransport);
            Error ended = Error::coded("zypage_stream_failed");
            if (origin) ended = co_await connection(*origin);
            if (sender_.is_closed()) co_return;
            std::optional<std::string> code(ended.code());
            co_await report_status(sender_, kSource, kZypageError, kStreamTransport, std::move(code));
            // A plain back-off: a long healthy connection does not shorten the next wait.
            const auto delay = async::backoff_delay(reconnects, options_.backoff_base, options_.backoff_base * 30);
            const auto waited = co_await sleep_unless_cancelled(sender_, delay);
            if (waited == WaitOutcome::channel_closed) co_return;
        }
    }

private:
    asio::awaitable<Error> connection(const Origin& origin) {
        const std::string target = "/ZYPAGE/Page/Donate/" + page_id_ + ".json";
        auto opened = co_await EventStream::open(origin, target, options_.connect_limit);
        if (!opened.ok()) co_return opened.error();
        auto stream = std::move(*opened);
        // Redirects land here as well: a 3xx answer ends the attempt with its status in the code,
        // as a 404 does.
        if (stream->status() < 200 || stream->status() > 299)
            co_return Error::coded("zypage_stream_http_" + std::to_string(stream->status()));
        co_await report_status(sender_, kSource, kZypageLive, kStreamTransport);
        // Half an event left over from the previous connection must not be joined to the first
        // bytes of this one.
        pending_.clear();
        initial_ = true;
        for (;;) {
            auto piece = co_await stream->next(options_.stream_idle_limit);
            if (!piece.ok()) co_return piece.error();
            // Even an orderly end is returned as an error, because run() treats every return from
            // here as a lost connection to be reported and reopened.
            if (!*piece) co_return Error::coded("zypage_stream_closed");
            if (sender_.is_closed()) co_return Error::coded("zypage_stream_closed");
            pending_ += **piece;
            // Checked before cutting: a chunk that completes an event but
            // brings the pending bytes over the bound still ends the stream.
            if (pending_.size() > kPendingLimit) {
                log_oversized_frame(kSource, pending_.size(), kPendingLimit);
                co_return Error::coded("zypage_stream_frame_too_large");
            }
            // A piece may hold several events, or only part of one. Complete blocks are handled in
            // order and the unfinished rest stays in pending_ for the next piece.
            while (auto block = find_event_boundary(pending_)) {
                auto ended = co_await handle_block(*block);
                // Leaves at once; blocks still waiting in pending_ are dropped with the
                // connection.
                if (ended) co_return *ended;
            }
        }
    }

    asio::awaitable<std::optional<Error>> handle_block(const std::string& block) {
        // A byte that is not UTF-8 costs its character (U+FFFD), never the
        // donation the block carries: the separators and field names are
        // ASCII, so the block still cuts and reads the same.
        SseEvent event = read_block(text::to_utf8_lossy(block));
        // Tests the text, not the JSON value: "data: null" is not empty and goes on to the checks
        // below.
        if (event.data.empty()) co_return std::nullopt;
        // These two names end the connection by returning an error, so run() reports for example
        // "zypage_stream_cancel" and reconnects after its wait.
        if (event.name == "auth_revoked" || event.name == "cancel") co_return Error::coded("zypage_stream_" + event.name);
        if (event.name == "keep-alive") co_return std::nullopt;
        auto parsed = parse_peer_json(event.data);
        if (!parsed.ok()) {
            // Unreadable JSON is logged with its text and then skipped; one bad event does not
            // cost the connection.
            std::optional<std::string> type(event.name + ":parse_error");
            co_await log_raw_frame(sender_, kSource, kStreamTransport, std::move(type), std::nullopt,
                                   Json(event.data), false);
            co_return std::nullopt;
        }
        co_await handle_event(event.name, *parsed);
        co_return std::nullopt;
    }

    // Handles one parsed event in a fixed order: wake the poller, log the raw frame, deliver the
    // donation if it is new, then record the cursor. The frame is logged whether or not it maps to
    // a donation.
    asio::awaitable<void> handle_event(const std::string& name, const Json& data) {
        Json path = nullptr;
        Json record = nullptr;
        if (data.is_object()) {
            if (auto it = data.find("path"); it != data.end()) path = *it;
            if (auto it = data.find("data"); it != data.end()) record = *it;
        }
        if (record.is_object()) {
            // Looks at the record's own type, not at the one inside its "data", since a wrapper's
            // "add" is what announces the change.
            const auto kind = lower_kind(record);
            if (kind && std::find(kQueueWakeKinds.begin(), kQueueWakeKinds.end(), *kind) != kQueueWakeKinds.end())
                (void)signals_.try_send(QueueSignal{});  // a full channel already has a wake-up queued
        }
        // Used for the log label alone. Here the inner kind comes first because it says more than
        // the wrapper's: a first record wrapping a "donate" under event "put" is labelled
        // "put:initial:donate".
        std::optional<std::string> kind;
        if (record.is_object()) {
            if (auto inner = record.find("data"); inner != record.end() && inner->is_object())
                kind = first_string_field(*inner, {"type", "kind"});
            if (!kind) kind = first_string_field(record, {"type", "kind"});
        }
        std::string label = name;
        if (initial_) label += ":initial";
        if (kind) label += ":" + *kind;

        auto event = connectors::zypage::map_donation(record, currency_);
        std::optional<std::string> external_id;
        if (event) external_id = event->external_id;
        Json payload{{"sseEvent", name}, {"path", path}, {"data", record}};
        co_await log_raw_frame(sender_, kSource, kStreamTransport, std::move(label), external_id, std::move(payload),
                               event.has_value());
        if (event) {
            // Copied now because the event is moved into the message below, while the id is still
            // needed for the cursor.
            const std::string id = event->external_id;
            // The server's first record of each connection is its snapshot of
            // the latest donation: new only when it is not the one we last saw.
            const bool deliver = !initial_ || (cursor_ && *cursor_ != id);
            // With cursor "A", a snapshot "A" is held back and a snapshot "B" is delivered as a
            // donation missed while disconnected. With no cursor at all the snapshot is held back
            // too, since nothing shows whether it is new; it becomes the starting point for later
            // comparisons.
            if (deliver) {
                // Built before the send: g++ 12 mishandles a message made inside the co_await expression.
                runtime::connectors::ConnectorMessage message(
                    msg::Event{std::make_unique<runtime::MoneyEvent>(std::move(*event))});
                co_await send_message(sender_, std::move(message));
            }
            cursor_ = id;
            // Sent after the event, so the receiver does not get a cursor ahead of the donation it
            // stands for. It is sent for a held-back snapshot as well.
            runtime::connectors::ConnectorMessage cursor(msg::Cursor{std::string(kSource), id});
            co_await send_message(sender_, std::move(cursor));
            // For the first record connection() has just reported live, so a second status would
            // add nothing.
            if (!initial_) {
                co_await send_status(sender_, kSource, kZypageLive, kStreamTransport, std::nullopt, std::nullopt, 0, true);
            }
        }
        // Cleared by the first parsed event even if it held no donation. After an empty snapshot
        // the next donation is therefore delivered without being compared with the cursor.
        initial_ = false;
    }

    std::string page_id_;
    std::string currency_;
    // The external_id of the last donation mapped, delivered or not. It starts from the stored
    // cursor, and losing it on a reconnect would hide donations made in the gap.
    std::optional<std::string> cursor_;
    ConnectorSender sender_;
    async::Sender<QueueSignal> signals_;
    ZypageOptions options_;
    std::string pending_;
    bool initial_ = true;
};

// ---- The music-queue poller ----------------------------------------------

class Poller {
public:
    Poller(std::string page_id, std::string currency, ConnectorSender sender, async::IoRuntime& io,
           ZypageOptions options)
        : page_id_(std::move(page_id)), currency_(std::move(currency)), sender_(std::move(sender)),
          http_(http_user_agent_client(io)), options_(std::move(options)) {}

    // Fetches once straight away, then after each wait. The wait ends with a signal or after
    // poll_interval, whichever comes first, and the other one is cancelled.
    asio::awaitable<void> run(async::Receiver<QueueSignal> signals) {
        using namespace asio::experimental::awaitable_operators;
        for (;;) {
            auto failed = co_await cycle();
            co_await after_cycle(failed);
            if (sender_.is_closed()) co_return;
            auto signal = signals.receive();
            auto timer = async::sleep_for(options_.poll_interval);
            auto woke = co_await (std::move(signal) || std::move(timer));
            if (woke.index() == 0) {
                if (!std::get<0>(woke)) co_return;  // the stream task is gone
                // Drains the signals that piled up, so a burst of stream records costs one fetch
                // instead of one each.
                while (signals.try_receive()) {
                }
            } else if (signals.channel()->is_closed() && signals.channel()->size() == 0) {
                // The timer can win although the channel has closed meanwhile. Without this check
                // the poller would fetch once more before it noticed that the stream is gone.
                co_return;
            }
        }
    }

private:
    // One fetch of the queue: nothing on success, otherwise a failure code for after_cycle. The
    // shop id is read from the donation page first and then kept, so later cycles go directly to
    // the queue; while it is missing, each cycle tries the page again.
    asio::awaitable<std::optional<std::string>> cycle() {
        if (!shop_id_) {
            net::HttpRequest page;
            page.url = options_.web_origin + "/donate-music/" + page_id_;
            page.headers = {{"accept", "text/html"}, {"cache-control", "no-cache, no-store"}, {"pragma", "no-cache"}};
            page.timeout = options_.queue_request_limit;
            auto answer = co_await http_.send(std::move(page), kZypageBodyLimit);
            if (!answer.ok()) {
                const auto& code = answer.error().code();
                // Separates an answer whose body was too large or broke off, reported as invalid,
                // from a request that failed in some other way.
                const bool body_fault = code == "response_too_large" || code == "response_read_failed";
                co_return std::string(body_fault ? "zypage_music_page_invalid" : "zypage_music_page_failed");
            }
            if (answer->status < 200 || answer->status > 299)
                co_return "zypage_music_page_http_" + std::to_string(answer->status);
            if (!text::is_valid_utf8(answer->body)) co_return std::string("zypage_music_page_invalid");
            shop_id_ = find_shop_id(answer->body);
            if (!shop_id_) co_return std::string("zypage_music_shop_id_missing");
        }

        net::HttpRequest queue;
        // The id needs no escaping because find_shop_id returns digits only. The changing "v"
        // makes each address different, so a cache that ignores the headers has no stored answer
        // to give.
        queue.url = options_.web_origin + "/api/get_data_by_id?table=shop&data=donate%2Cinfo&id=" + *shop_id_ +
                    "&v=" + std::to_string(time::to_unix_millis(time::now_utc()));
        queue.headers = {{"cache-control", "no-cache, no-store"}, {"pragma", "no-cache"}};
        queue.timeout = options_.queue_request_limit;
        auto answer = co_await http_.send(std::move(queue), kZypageBodyLimit);
        if (!answer.ok()) {
            const auto& code = answer.error().code();
            const bool body_fault = code == "response_too_large" || code == "response_read_failed";
            co_return std::string(body_fault ? "zypage_music_queue_invalid" : "zypage_music_queue_failed");
        }
        if (answer->status < 200 || answer->status > 299)
            co_return "zypage_music_queue_http_" + std::to_string(answer->status);
        auto parsed = parse_peer_json(answer->body);
        if (!parsed.ok()) co_return std::string("zypage_music_queue_invalid");
        auto contents = connectors::zypage::read_queue_response(*parsed, currency_);
        if (!contents) co_return std::string("zypage_music_queue_shape_invalid");

        // Empty before the first good answer, so the currency is logged once at the start and
        // afterwards only when it changes.
        if (contents->shop_currency != reported_currency_) {
            std::optional<std::string> type("music_queue:currency");
            Json payload = Json::object();
            payload["currency"] = contents->shop_currency;
            co_await log_raw_frame(sender_, kSource, kQueueTransport, std::move(type), std::nullopt,
                                   std::move(payload), false);
            reported_currency_ = contents->shop_currency;
        }
        for (const Json& entry : contents->entries) co_await take_entry(entry, contents->shop_currency);
        co_return std::nullopt;
    }

    asio::awaitable<void> take_entry(const Json& entry, const std::string& shop_currency) {
        auto event = connectors::zypage::map_rest_donation(entry, shop_currency);
        // An entry that does not map, for example because its amount is unreadable, may still have
        // an id. It is then logged once under that id instead of being treated as invalid.
        std::optional<std::string> id = event ? std::optional<std::string>(event->external_id)
                                              : connectors::zypage::music_item_id(entry);
        Json payload{{"shopCurrency", shop_currency}, {"item", entry}};
        if (!id) {
            // An entry that can never get an id stays in the queue for as
            // long as the shop keeps it; report it once, not every 2 seconds.
            if (invalid_seen_.remember(json_digest(entry))) {
                std::optional<std::string> type("music_queue:invalid_item");
                co_await log_raw_frame(sender_, kSource, kQueueTransport, std::move(type), std::nullopt,
                                       std::move(payload), false);
            }
            co_return;
        }
        // The queue returns the same entries cycle after cycle, so an id already remembered ends
        // here. It is remembered before anything is sent and whether or not the entry mapped, so a
        // later copy with the same id is not tried again.
        if (!seen_.remember(*id)) co_return;
        // Replaces the bare entry with the payload, which also holds the shop currency. It is a
        // copy because the payload itself is still to be logged.
        if (event) event->raw = payload;
        std::optional<std::string> type("music_queue:item");
        co_await log_raw_frame(sender_, kSource, kQueueTransport, std::move(type), id, std::move(payload),
                               event.has_value());
        if (event) {
            runtime::connectors::ConnectorMessage message(
                msg::EnrichmentEvent{std::make_unique<runtime::MoneyEvent>(std::move(*event))});
            co_await send_message(sender_, std::move(message));
            co_await send_status(sender_, kSource, kZypageLive, kQueueTransport, std::nullopt, std::nullopt, 0, true);
        }
    }

    // A failure repeated cycle after cycle is reported once.
    asio::awaitable<void> after_cycle(const std::optional<std::string>& failed) {
        // Forgetting the failure after a good cycle lets the same one be reported again if it
        // returns. Cycles ending in A, A, success, A report A twice.
        if (!failed) {
            last_failure_.reset();
            co_return;
        }
        if (last_failure_ == failed) co_return;
        last_failure_ = failed;
        std::optional<std::string> type("music_queue:error");
        Json payload = Json::object();
        payload["error"] = *failed;
        co_await log_raw_frame(sender_, kSource, kQueueTransport, std::move(type), std::nullopt, std::move(payload),
                               false);
    }

    std::string page_id_;
    std::string currency_;
    ConnectorSender sender_;
    ConnectorHttpClient http_;
    ZypageOptions options_;
    // Set once the page has yielded it and not refreshed afterwards.
    std::optional<std::string> shop_id_;
    SeenIdCache seen_{SeenIdCache::kSmall};
    // Separate from seen_, so digests of unusable entries take no room from the ids of real ones.
    SeenIdCache invalid_seen_{SeenIdCache::kSmall};
    std::optional<std::string> reported_currency_;
    std::optional<std::string> last_failure_;
};

}  // namespace

// Cuts the first complete event off the front of pending and returns it without its separator, or
// leaves pending untouched when none is complete. From "data: 1\n\nda" it returns "data: 1" and
// leaves "da".
std::optional<std::string> find_event_boundary(std::string& pending) {
    if (pending.size() < 2) return std::nullopt;
    const auto crlf = pending.find("\r\n\r\n");
    const auto lf = pending.find("\n\n");
    // npos is the largest value, so the minimum picks the earlier separator and is npos only when
    // neither was found.
    std::size_t at = std::min(crlf, lf);
    if (at == std::string::npos) return std::nullopt;
    // The two searches cannot match at the same position, so equality with crlf settles which
    // separator to erase.
    const std::size_t separator = at == crlf ? 4 : 2;
    std::string block = pending.substr(0, at);
    pending.erase(0, at + separator);
    return block;
}

std::optional<std::string> find_shop_id(std::string_view page) {
    // shop_id in any letter case, optionally quoted, a colon with optional
    // white space around it, an optional quote, then the digits.
    const std::string lowered = text::ascii_lower(page);
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    const auto quote = [](char c) { return c == '"' || c == '\''; };
    // Positions found in the lowered copy are used on the page itself, which relies on lowering
    // ASCII letters leaving the length unchanged. The loop passes over mentions that are not
    // followed by a colon and a number.
    for (auto at = lowered.find("shop_id"); at != std::string::npos; at = lowered.find("shop_id", at + 1)) {
        // 7 is the length of "shop_id". In the text "shop_id":"123", quotes included, the name
        // starts at 1, the closing quote is at 8, the colon at 9 and the digits run from 11 to 13.
        std::size_t i = at + 7;
        if (i < page.size() && quote(page[i])) ++i;
        while (i < page.size() && space(page[i])) ++i;
        if (i >= page.size() || page[i] != ':') continue;
        ++i;
        while (i < page.size() && space(page[i])) ++i;
        if (i < page.size() && quote(page[i])) ++i;
        std::size_t j = i;
        while (j < page.size() && page[j] >= '0' && page[j] <= '9') ++j;
        // A value without digits, such as null, is not accepted and the search goes on to the next
        // mention.
        if (j > i) return std::string(page.substr(i, j - i));
    }
    return std::nullopt;
}

// Takes its arguments by value because it is spawned detached and may outlive the caller's locals.
// The poller lives in this coroutine's frame.
asio::awaitable<void> run_music_queue(std::string page_id, std::string default_currency, ConnectorSender sender,
                                      async::Receiver<QueueSignal> signals, async::IoRuntime& io,
                                      ZypageOptions options) {
    Poller poller(std::move(page_id), std::move(default_currency), std::move(sender), io, std::move(options));
    co_await poller.run(std::move(signals));
}

asio::awaitable<void> run_stream(std::string url, std::string default_currency,
                                 std::optional<std::string> stored_cursor, ConnectorSender sender,
                                 async::IoRuntime& io, ZypageOptions options) {
    auto page_id = connectors::zypage::parse_overlay_url(url);
    // A bad address cannot mend itself, so it is reported once and the task ends, with no retry
    // and no poller started.
    if (!page_id) {
        std::optional<std::string> code(kInvalidUrl);
        co_await report_status(sender, kSource, kZypageError, kStreamTransport, std::move(code));
        co_return;
    }
    auto [signal_tx, signal_rx] = async::make_channel<QueueSignal>(kQueueSignalCapacity);
    // The poller lives beside the stream: it ends at its next wait once this
    // task (and with it the only signal sender) is gone.
    auto ex = co_await asio::this_coro::executor;
    // Copies the page id, currency, sender and options, and so must come before the Stream below,
    // which moves them away.
    asio::co_spawn(ex, run_music_queue(*page_id, default_currency, sender, std::move(signal_rx), io, options),
                   asio::detached);
    // Takes over the sending end of the signal channel, so the channel closes when this object is
    // destroyed.
    Stream stream(std::move(*page_id), std::move(default_currency), std::move(stored_cursor), std::move(sender),
                  std::move(signal_tx), std::move(options));
    co_await stream.run();
}

asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch) {
    std::string currency = launch.zypage_currency.empty() ? std::string("VND") : launch.zypage_currency;
    // Named first: g++ 12 destroys a by-value argument built inside a
    // co_await expression twice (here the default options and their texts).
    auto running = run_stream(std::move(launch.url), std::move(currency), std::move(launch.cursor),
                              std::move(launch.sender), *launch.io);
    co_await std::move(running);
}

// Makes run_task available under the name kSource; it has to be called before a task of that name
// is launched.
void register_zypage() { runtime::connectors::register_task_factory(std::string(kSource), &run_task); }

}  // namespace korvanel::connectors::tasks::zypage
