/*
 * Runs the Streamlabs alert-box socket: each attempt asks the widget-info endpoint for a socket
 * address, checks and rebuilds that address, connects, and then pumps frames until the socket ends
 * or the channel closes. Frames go through the heartbeat state machine first, and those that carry
 * events become raw frames, money events and status messages. Failures travel as short code
 * strings up to the reconnect loop, which reports them, waits and tries again. Everything the loop
 * sends passes through a local channel to a relay that copies each status to the sources switched
 * on. That relay relies on an event arriving before the status that refers to it.
 */
#include "connectors/streamlabs_task.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "connectors/socketio.h"
#include "connectors/socketio_pump.h"
#include "connectors/streamlabs.h"
#include "connectors/streamlabs_chat.h"
#include "connectors/tasks/fields.h"
#include "connectors/tasks/kit.h"
#include "core/async/io_runtime.h"
#include "runtime/membership_backfill.h"
#include "core/async/task.h"
#include "core/net/websocket_client.h"
#include "core/text.h"
#include "runtime/connectors/addresses.h"

namespace korvanel::connectors::tasks::streamlabs {

namespace asio = boost::asio;
namespace msg = runtime::connectors::message;
namespace sio = streamlabs_socket;
using runtime::connectors::ConnectorMessage;
using runtime::connectors::ConnectorSender;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
constexpr std::size_t kFrameLimit = 2 * 1024 * 1024;
// Tried in this order; a key whose value is unusable does not stop the search, so a later key can
// still supply the version.
constexpr std::string_view kEioKeys[] = {"eio", "engineIoVersion", "engine_io_version"};
constexpr std::string_view kStreamlabsTransportError = "streamlabs_socket_transport_error";
constexpr std::string_view kProducerRequired = "streamlabs_widget_producer_required";

// ASCII digits with at most one leading "+", at most 255.
std::optional<std::uint8_t> small_number(std::string_view text) {
    // Only one sign is removed: "+4" gives 4, while "++4" still holds a "+" and fails the digit
    // check. A lone "+" becomes empty and is refused as well.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || !text::all_ascii_digits(text)) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the sum cannot overflow however long the text is: "256"
        // stops at its third digit, while "0004" passes as 4.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

// Lets through only 3 and 4. Any other number counts as no answer, so the caller goes on to its
// next source instead of failing.
std::optional<std::uint8_t> revision(std::optional<std::uint8_t> number) {
    if (number && (*number == 3 || *number == 4)) return number;
    return std::nullopt;
}

std::optional<std::uint8_t> version_member(const Json& object) {
    for (std::string_view key : kEioKeys) {
        const auto it = object.find(key);
        if (auto found = engine_io_version_from_value(it == object.end() ? nullptr : &*it)) return found;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> engine_io_version_from_value(const Json* value) {
    if (value == nullptr) return std::nullopt;
    // A signed integer is accepted when it is not negative; a floating-point 4.0 is not an integer
    // here and falls through to nullopt.
    if (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
        const auto v = value->get<std::uint64_t>();
        // The range test has to come before the narrowing: 260 cast to eight bits would be 4 and
        // pass as a valid version.
        return v < 256 ? revision(static_cast<std::uint8_t>(v)) : std::nullopt;
    }
    if (value->is_string()) return revision(small_number(text::trim_unicode(value->get_ref<const std::string&>())));
    return std::nullopt;
}

// Returns any number from 0 to 255, not just a supported version; socket_request_url passes the
// result through revision.
std::optional<std::uint8_t> parse_eio_query_value(std::optional<std::pair<std::string, std::string>> pair) {
    if (!pair) return std::nullopt;
    return small_number(pair->second);
}

// A version found earlier wins unchanged, which lets the caller chain the lookups from the
// strongest source to the weakest.
std::optional<std::uint8_t> engine_io_version_from_info(std::optional<std::uint8_t> earlier, const Json& widget_info) {
    if (earlier) return earlier;
    if (!widget_info.is_object()) return std::nullopt;
    return version_member(widget_info);
}

// Same rule as engine_io_version_from_info, but the keys are looked up one level down, in the
// "settings" object.
std::optional<std::uint8_t> engine_io_version_from_settings(std::optional<std::uint8_t> earlier,
                                                            const Json& widget_info) {
    if (earlier) return earlier;
    if (!widget_info.is_object()) return std::nullopt;
    const auto it = widget_info.find("settings");
    if (it == widget_info.end() || !it->is_object()) return std::nullopt;
    return version_member(*it);
}

namespace {

struct QueryPair {
    std::string key;
    std::string value;
};
// Splits a query into decoded pairs. A missing or empty query gives an empty list, while nullopt
// means that some key or value could not be decoded, so callers must keep the two apart. For
// example "a=1&&b" gives (a, 1) and (b, empty), because empty pieces are skipped.
std::optional<std::vector<QueryPair>> query_pairs(const std::optional<std::string>& query) {
    std::vector<QueryPair> out;
    if (!query || query->empty()) return out;
    std::string_view rest = *query;
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (!pair.empty()) {
            // Only the first "=" separates, so "x=1=2" has the value "1=2".
            const auto eq = pair.find('=');
            auto key = form_decode(pair.substr(0, eq));
            auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
            if (!key || !value) return std::nullopt;
            out.push_back({std::move(*key), std::move(*value)});
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}


// Picks a type label out of an argument that could not be expanded. Text over 64 characters, or
// with anything but ASCII letters, digits, ".", "-" and "_", gives nullopt, and the caller then
// uses "invalid_event".
std::optional<std::string> argument_type_text(const Json& argument) {
    if (!argument.is_object()) return std::nullopt;
    auto t = first_string_field(argument, {"type", "event_type", "eventType"});
    if (!t || t->size() > 64) return std::nullopt;
    const bool clean = std::all_of(t->begin(), t->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
    if (!clean) return std::nullopt;
    return t;
}

// The last flag is true just when the caller also sends a money event made from the same payload.
ConnectorMessage raw(std::string_view transport, std::optional<std::string> event_type,
                     std::optional<std::string> external_id, Json payload, bool normalized) {
    return ConnectorMessage(msg::RawFrame{std::string(kSource), std::string(transport), std::move(event_type),
                                          std::move(external_id), std::move(payload), normalized});
}

// The widget-info answer of one attempt.
struct AttemptFailure {
    std::string code;
    // Set when the widget-info answer is outside 200 to 299, or when a refused socket upgrade
    // carried a status; the other failures leave it empty.
    std::optional<std::uint16_t> http_status;
};

// Drives one open socket from connection to end. The step methods share a convention: nullopt
// means carry on, and a string is the code the connection ended with. The launch, sender and
// options are held by reference, so they must outlive the loop; run keeps them in its own
// coroutine frame while it awaits this one.
class SocketLoop {
public:
    SocketLoop(std::shared_ptr<net::WebSocketClient> ws, int version, std::string transport,
               const runtime::connectors::SocketLaunch& launch, const ConnectorSender& sender,
               const StreamlabsOptions& options)
        : ws_(std::move(ws)), transport_(std::move(transport)), launch_(launch), sender_(sender), options_(options),
          state_(sio::HeartbeatState::opened(version, Clock::now())) {}

    // nullopt: stopped (the channel closed); otherwise the code it ended with.
    asio::awaitable<std::optional<std::string>> run() {
        auto ex = co_await asio::this_coro::executor;
        SocketPump pump(ex, ws_, options_.tick);
        for (;;) {
            auto incoming = co_await pump.next();
            // Tested before the incoming item, so a channel that closed while waiting ends as a
            // quiet stop and not as a transport error.
            if (sender_.is_closed()) co_return std::nullopt;
            if (!incoming) co_return std::string(kStreamlabsTransportError);
            std::optional<std::string> ended;
            if (std::holds_alternative<PumpTick>(*incoming)) {
                ended = co_await on_tick();
            } else {
                ended = co_await on_frame(std::get<0>(*incoming));
            }
            if (ended) co_return ended;
        }
    }

private:
    asio::awaitable<std::optional<std::string>> on_tick() {
        // A timeout takes precedence over a pending heartbeat write: once the state has timed out,
        // nothing more is written.
        auto check = sio::timeout_error_code(state_, Clock::now());
        if (check.error) co_return check.error;
        if (check.write) co_return co_await write(std::move(*check.write));
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<std::string>> write(std::string text) {
        auto outcome = co_await write_within(*ws_, std::move(text), options_.write_limit);
        if (outcome == WriteOutcome::timed_out) co_return std::string("streamlabs_socket_write_timeout");
        if (outcome == WriteOutcome::failed) co_return std::string(kStreamlabsTransportError);
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<std::string>> on_frame(Result<net::WebSocketMessage>& received) {
        if (!received.ok()) {
            // A read that ended without a failure is still an end of the connection; the joined
            // flag decides whether it is reported as closed after or before the handshake.
            if (classify_read_end(received.error()) == ReadEnd::failure) co_return std::string(kStreamlabsTransportError);
            co_return std::string(state_.joined ? "streamlabs_socket_closed"
                                                : "streamlabs_socket_closed_before_handshake");
        }
        // A frame of exactly the limit is accepted; one byte more ends the connection, and the
        // size is logged first.
        if (received->data.size() > kFrameLimit) {
            log_oversized_frame(kSource, received->data.size(), kFrameLimit);
            co_return std::string(kStreamlabsTransportError);
        }
        // Binary frames are handled as text from here on, so their bytes must be valid UTF-8.
        if (received->binary && !text::is_valid_utf8(received->data))
            co_return std::string("streamlabs_socket_invalid_frame");
        const std::string& text = received->data;
        auto outcome = sio::handle_text(state_, text, launch_.forward_youtube, Clock::now());
        if (outcome.error) co_return outcome.error;
        // The protocol reply goes out before anything is reported. If it fails, the loop ends and
        // neither the "live" status nor the events of this frame are sent.
        if (outcome.write) {
            auto failed = co_await write(std::move(*outcome.write));
            if (failed) co_return failed;
        }
        if (outcome.live) co_await report_status(sender_, kSource, "live", transport_);
        if (outcome.event_frame) {
            // Parses the whole frame text a second time, now for its events; handle_text above
            // only advanced the connection state.
            auto messages = socket_event_messages(text, transport_, launch_.forward_youtube, launch_.forward_streamlabs);
            for (auto& m : messages) co_await send_message(sender_, std::move(m));
        }
        // Comes after the event messages, so the frame that stops the connection is still
        // reported. The close races a timer of write_limit, and index 1 means that the timer
        // finished first. A completed close returns the code that run reports as "waiting" instead
        // of "error".
        if (outcome.stop_promoted) {
            using namespace asio::experimental::awaitable_operators;
            auto closing = ws_->close(1000);
            auto timer = async::sleep_for(options_.write_limit);
            auto done = co_await (std::move(closing) || std::move(timer));
            if (done.index() == 1) co_return std::string("streamlabs_socket_write_timeout");
            if (!std::get<0>(done).ok()) co_return std::string(kStreamlabsTransportError);
            co_return std::string(kProducerRequired);
        }
        co_return std::nullopt;
    }

    std::shared_ptr<net::WebSocketClient> ws_;
    std::string transport_;
    const runtime::connectors::SocketLaunch& launch_;
    const ConnectorSender& sender_;
    const StreamlabsOptions& options_;
    sio::HeartbeatState state_;
};

// The failure codes of this client are its own fixed texts (a few end in an
// HTTP status), never outside text: they go out as they are, because the
// free-text redaction would take a code with digits for a token.
asio::awaitable<void> send_code_status(const ConnectorSender& sender, std::string_view status,
                                       std::string_view transport, std::string error,
                                       std::optional<std::uint16_t> http_status, std::uint32_t attempt) {
    // Only lower-case letters, digits and "_" count as a code, for example
    // "streamlabs_socket_http_403". Text with a space, a capital or a colon, and empty text too,
    // takes the send_status path instead.
    const bool own_code = !error.empty() && std::all_of(error.begin(), error.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!own_code) {
        co_await send_status(sender, kSource, status, transport, std::move(error), http_status, attempt, false);
        co_return;
    }
    msg::Status s;
    s.source = std::string(kSource);
    s.status = std::string(status);
    s.transport = std::string(transport);
    s.error = std::move(error);
    s.http_status = http_status;
    s.attempt = attempt;
    ConnectorMessage message(std::move(s));
    co_await send_message(sender, std::move(message));
}

}  // namespace

// Turns the widget-info answer into a checked socket address and an Engine.IO version. The scheme
// must be wss or https, the host must be the Streamlabs domain or a subdomain of it, and IPv6
// hosts, user info and fragments are refused. Any failed check gives nullopt, which run reports as
// a missing socket.
std::optional<SocketRequest> socket_request_url(const Json& info, std::uint16_t socket_port) {
    if (!info.is_object()) return std::nullopt;
    // The contains test is needed because reading an absent key of a const Json object with [] is
    // undefined.
    auto path = json_value_text(info.contains("path") ? &info["path"] : nullptr);
    if (!path) return std::nullopt;
    auto url = runtime::connectors::parse_url(*path);
    if (!url || (url->scheme != "wss" && url->scheme != "https")) return std::nullopt;
    const std::string domain = std::string(runtime::connectors::kStreamlabsHost);
    // The dot in front of the domain matters: without it, a host that merely ends in the same
    // letters would match. The size test also demands at least one character before that dot.
    const bool on_domain = url->host == domain || (url->host.size() > domain.size() + 1 &&
                                                   url->host.ends_with("." + domain));
    if (!on_domain || url->ipv6 || !url->userinfo.empty() || url->fragment) return std::nullopt;
    // An address without a port is accepted; a port that is written out must equal the expected
    // one.
    if (url->port && *url->port != socket_port) return std::nullopt;
    url->scheme = "wss";
    auto pairs = query_pairs(url->query);
    if (!pairs) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> eio;
    // Only the first EIO key counts, in any letter case, even when its value is unusable.
    for (auto& p : *pairs) {
        if (!text::ascii_iequals(p.key, "EIO")) continue;
        eio.emplace(std::move(p.key), std::move(p.value));
        break;
    }
    // The order of trust is the query, then the top level of the info, then its "settings", then
    // 4. With "EIO=5" in the query, revision drops the 5 and the info is asked; if that holds
    // "eio": "3", the result is 3.
    std::optional<std::uint8_t> version = revision(parse_eio_query_value(std::move(eio)));
    version = engine_io_version_from_info(version, info);
    version = engine_io_version_from_settings(version, info);
    return SocketRequest{url->to_string(), version.value_or(4)};
}

// Rebuilds the address for the WebSocket transport. Other query pairs are kept in order and
// encoded again, while EIO and transport are replaced: "a=1&EIO=4&transport=polling" at version 3
// becomes "a=1&EIO=3&transport=websocket". Dropping the old pairs keeps either key from appearing
// twice.
std::optional<std::string> socket_url(const SocketRequest& request) {
    auto url = runtime::connectors::parse_url(request.url);
    if (!url) return std::nullopt;
    auto pairs = query_pairs(url->query);
    if (!pairs) return std::nullopt;
    std::string query;
    for (const auto& p : *pairs) {
        if (text::ascii_iequals(p.key, "EIO") || text::ascii_iequals(p.key, "transport")) continue;
        query += form_encode(p.key) + "=" + form_encode(p.value) + "&";
    }
    query += "EIO=" + std::to_string(request.version) + "&transport=websocket";
    // The path of the incoming address is discarded, whatever it was.
    url->path = "/socket.io/";
    url->query = std::move(query);
    url->fragment.reset();
    return url->to_string();
}

// Writes the status into the code for two kinds of failure: the HTTP error code with 404 becomes
// "streamlabs_widget_info_http_404". A status outside 100 to 599 is left out and the code stays as
// it came.
std::string widget_info_error(std::string_view error_code, std::optional<std::uint16_t> http_status) {
    const bool in_range = http_status && *http_status >= 100 && *http_status <= 599;
    if (in_range && error_code == "streamlabs_widget_info_http_error")
        return "streamlabs_widget_info_http_" + std::to_string(*http_status);
    if (in_range && error_code == kStreamlabsTransportError) return "streamlabs_socket_http_" + std::to_string(*http_status);
    return std::string(error_code);
}

// Converts one socket frame into messages, in sending order. A promotion notice is added first and
// does not end the work, as the same frame may hold events too. Each argument then yields gift
// alerts, raw frames and, for a forwarded source, a money event followed by a "live" status.
std::vector<ConnectorMessage> socket_event_messages(std::string_view text, std::string_view transport,
                                                    bool forward_youtube, bool forward_streamlabs) {
    std::vector<ConnectorMessage> out;
    const bool promoted = connectors::streamlabs::is_promotion_message(text);
    if (promoted) {
        out.push_back(raw(transport, std::string("widget_promoted"), std::nullopt,
                          Json{{"packet", "widget_promotion"}, {"bytes", text.size()}}, false));
    }
    std::vector<Json> arguments;
    bool event_like = false;
    // A frame can hold several pieces, so the arguments of all parsed packets are gathered before
    // any of them is expanded.
    for (std::string_view piece : sio::pieces(text)) {
        event_like = event_like || (piece.size() >= 2 && piece.substr(0, 2) == "42");
        if (auto packet = sio::parse_event_packet(piece)) {
            for (auto& a : packet->arguments) arguments.push_back(std::move(a));
        }
    }
    if (arguments.empty()) {
        // Reached with no usable argument. A piece that starts with "42" but gave nothing is
        // recorded by its size only, without its content; other frames, such as heartbeats,
        // produce no message here.
        if (!promoted && event_like)
            out.push_back(raw(transport, std::string("unsupported_socket_event"), std::nullopt,
                              Json{{"packet", "socket_event"}, {"bytes", text.size()}}, false));
        return out;
    }
    for (const Json& argument : arguments) {
        if (forward_youtube) {
            // Gifts are read from the original argument, independently of the expansion below, so
            // one argument can give both gift alerts and ordinary events.
            for (auto& gift : connectors::streamlabs::gift_received_items(argument))
                out.push_back(ConnectorMessage(
                    msg::AlertOnlyEvent{"gift_received", std::make_unique<runtime::MoneyEvent>(std::move(gift))}));
        }
        auto messages = connectors::streamlabs::expand_messages(argument);
        if (messages.empty()) {
            out.push_back(raw(transport, argument_type_text(argument).value_or("invalid_event"), std::nullopt, argument,
                              false));
            continue;
        }
        for (Json& normalized : messages) {
            // The event, the type and the external id must be taken before the raw frame is built,
            // because that moves the normalized payload away.
            auto event = connectors::streamlabs::map_event(normalized);
            std::optional<std::string> type;
            if (normalized.is_object()) type = first_string_field(normalized, {"type", "event_type", "eventType"});
            std::optional<std::string> external_id;
            bool forward = false;
            if (event) {
                external_id = event->external_id;
                // Each source needs its own switch. An event from another source, or from one
                // switched off, still leaves its raw frame but no money event.
                forward = (event->source == "streamlabs" && forward_streamlabs) ||
                          (event->source == "youtube" && forward_youtube);
            }
            out.push_back(raw(transport, std::move(type), std::move(external_id), std::move(normalized), forward));
            if (!forward) continue;
            // The event goes ahead of its status because relay_socket_statuses remembers the
            // source of the last event and uses it to mark the status that follows.
            out.push_back(ConnectorMessage(msg::Event{std::make_unique<runtime::MoneyEvent>(std::move(*event))}));
            msg::Status live;
            live.source = std::string(kSource);
            live.status = "live";
            live.transport = std::string(transport);
            live.event = true;
            out.push_back(ConnectorMessage(std::move(live)));
        }
    }
    return out;
}

// Reconnect loop for one alert box. It returns when neither source is wanted, when the alert-box
// URL cannot be parsed, or when the channel closes; every other failure is reported and followed
// by another attempt.
asio::awaitable<void> run(runtime::connectors::SocketLaunch launch, ConnectorSender sender, async::IoRuntime& io,
                          StreamlabsOptions options) {
    if (!launch.forward_youtube && !launch.forward_streamlabs) co_return;
    const auto token = connectors::streamlabs::parse_alert_box_url(launch.alert_box_url);
    if (!token) {
        std::optional<std::string> refused("invalid_streamlabs_alert_box_url");
        co_await report_status(sender, kSource, "error", kTransport, std::move(refused));
        co_return;
    }
    const auto http = http_user_agent_client(io);
    std::uint32_t attempt = 0;
    for (;;) {
        if (sender.is_closed()) co_return;
        co_await send_status(sender, kSource, attempt == 0 ? "connecting" : "reconnecting", kTransport, std::nullopt,
                             std::nullopt, 0, false);
        const auto started = Clock::now();
        // Kept because a long-lived connection resets the counter before the failure is reported;
        // the status should carry the number this attempt started with.
        const std::uint32_t attempt_at_start = attempt;
        std::string transport(kTransport);
        std::optional<AttemptFailure> failure;
        std::optional<std::string> loop_end;
        bool stopped = false;

        net::HttpRequest request;
        request.url = options.web_origin + "/api/v5/io/info?token=" + form_encode(*token);
        request.headers = {{"accept", "application/json"}};
        request.timeout = options.request_limit;
        auto answer = co_await http.send(std::move(request), kBodyLimit);
        std::optional<SocketRequest> socket;
        if (!answer.ok()) {
            const auto& c = answer.error().code();
            if (c == "http_timeout") failure = AttemptFailure{"streamlabs_widget_info_timeout", std::nullopt};
            else if (c == "response_too_large" || c == "response_read_failed") failure = AttemptFailure{c, std::nullopt};
            else failure = AttemptFailure{"streamlabs_widget_info_failed", std::nullopt};
        } else if (answer->status < 200 || answer->status > 299) {
            // The clamp prevents wrapping: narrowed without it, 65736 would become 200. The
            // clamped 65535 is outside the range widget_info_error accepts, so it never becomes
            // part of a code.
            const auto status = answer->status > 0xFFFF ? std::uint16_t(0xFFFF) : static_cast<std::uint16_t>(answer->status);
            failure = AttemptFailure{"streamlabs_widget_info_http_error", status};
        } else {
            auto info = parse_peer_json(answer->body, 64);
            if (!info.ok()) {
                failure = AttemptFailure{"streamlabs_widget_info_invalid", std::nullopt};
            } else if (!(socket = socket_request_url(*info, options.socket_port))) {
                failure = AttemptFailure{"streamlabs_widget_socket_missing", std::nullopt};
            }
        }
        if (!failure) {
            // From here on, failures are reported under a transport name that includes the
            // version; earlier ones keep the general name.
            transport = socket->version == 3 ? "alertbox-socketio-eio3" : "alertbox-socketio-eio4";
            auto target = socket_url(*socket);
            if (!target) {
                failure = AttemptFailure{"streamlabs_widget_socket_missing", std::nullopt};
            } else {
                net::HeaderList no_headers;
                auto opened = co_await net::WebSocketClient::connect(*target, std::move(no_headers), options.connect_limit);
                if (!opened.ok()) {
                    // An upgrade answered with another HTTP status keeps that status.
                    failure = AttemptFailure{opened.error().code() == "websocket_timeout"
                                                 ? "streamlabs_socket_connect_timeout"
                                                 : std::string(kStreamlabsTransportError),
                                             net::refused_upgrade_status(opened.error())};
                } else {
                    std::shared_ptr<net::WebSocketClient> ws = std::move(*opened);
                    SocketLoop loop(ws, socket->version, transport, launch, sender, options);
                    loop_end = co_await loop.run();
                    // An empty result means the channel closed, which is not a failure and must
                    // not be reported or retried.
                    if (!loop_end) stopped = true;
                    else failure = AttemptFailure{*loop_end, std::nullopt};
                }
            }
        }
        if (stopped || sender.is_closed()) co_return;
        // The time counts from the start of the attempt, including the widget-info request. The
        // reset comes before the delay is computed, so a connection that lasted long enough is
        // retried with the first delay and not a grown one.
        if (Clock::now() - started >= options.long_lived) attempt = 0;
        // A failure is certain to be set at this point: each branch above either filled it or set
        // stopped, which has already returned.
        const bool waiting = failure->code == kProducerRequired;
        co_await send_code_status(sender, waiting ? "waiting" : "error", transport,
                                  widget_info_error(failure->code, failure->http_status), failure->http_status,
                                  attempt_at_start);
        auto delay = async::backoff_delay(attempt, options.backoff_base, options.backoff_base * 30);
        // The floor only raises the delay: a backoff of 4 s with a floor of 10 s waits 10 s, while
        // a backoff of 20 s stays as it is.
        if (waiting) delay = std::max(delay, options.waiting_floor);
        auto waited = co_await sleep_unless_cancelled(sender, delay);
        if (waited == WaitOutcome::channel_closed) co_return;
        attempt = async::saturating_increment(attempt);
    }
}

// Passes the socket's messages on to the runtime. Anything but a status goes through once and
// unchanged; a status is copied for each source that is on. The event flag stays only on the copy
// matching the last event: after a "youtube" event, the "streamlabs" copy keeps it and the
// "streamlabs_tipping" copy loses it.
asio::awaitable<void> relay_socket_statuses(bool forward_youtube, bool forward_streamlabs,
                                            runtime::connectors::ConnectorReceiver local,
                                            ConnectorSender runtime_sender) {
    struct Entry {
        std::string_view source;
        bool on;
        std::string_view event_source;  // the remembered source that keeps the event flag
    };
    const Entry entries[] = {{"streamlabs", forward_youtube, "youtube"},
                             {"streamlabs_tipping", forward_streamlabs, "streamlabs"}};
    std::optional<std::string> remembered;
    for (;;) {
        auto next = co_await local.receive();
        if (!next) co_return;
        if (next->is<msg::Event>()) {
            const auto& source = next->as<msg::Event>().event->source;
            // The source is copied here because the message that owns it is moved away just below.
            // An event from any other source clears the memory, and then no copy keeps the flag.
            remembered = source == "streamlabs" || source == "youtube" ? std::optional(source) : std::nullopt;
        }
        if (!next->is<msg::Status>()) {
            const bool sent = co_await runtime_sender.send(std::move(*next));
            if (!sent) co_return;
            continue;
        }
        const auto& status = next->as<msg::Status>();
        for (const Entry& e : entries) {
            if (!e.on) continue;
            msg::Status copy = status;
            copy.source = std::string(e.source);
            copy.event = status.event && remembered == e.event_source;
            const bool sent = co_await runtime_sender.send(ConnectorMessage(std::move(copy)));
            if (!sent) co_return;
        }
    }
}

asio::awaitable<void> join_socket_and_sources(runtime::connectors::SocketLaunch launch, ConnectorSender runtime_sender,
                                              async::IoRuntime& io, StreamlabsOptions options) {
    using namespace asio::experimental::awaitable_operators;
    auto [local_tx, local_rx] = async::make_channel<ConnectorMessage>(kLocalChannelCapacity);
    // Both switches are read before the launch is moved into run on the next line.
    const bool fy = launch.forward_youtube, fs = launch.forward_streamlabs;
    auto task = run(std::move(launch), std::move(local_tx), io, std::move(options));
    auto relay = relay_socket_statuses(fy, fs, std::move(local_rx), std::move(runtime_sender));
    // Neither coroutine starts until this point. They must run side by side, since run fills the
    // channel that the relay empties.
    co_await (std::move(task) && std::move(relay));
}

asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch) {
    // Without socket settings or an I/O runtime the task ends quietly and sends no status.
    if (!launch.socket || launch.io == nullptr) co_return;
    // Named first: g++ 12 destroys by-value arguments built inside a co_await
    // expression twice (here the launch copy and the default options).
    auto running = join_socket_and_sources(*launch.socket, std::move(launch.sender), *launch.io);
    co_await std::move(running);
}

}  // namespace korvanel::connectors::tasks::streamlabs

namespace korvanel::connectors::tasks::streamlabs {
// Both socket names start the same function; which events and statuses flow is decided by the
// forward switches in the launch, not by the name. The mapper given for stored payloads is the one
// used on live frames, so both are read by the same rules.
void register_streamlabs_tasks() {
    runtime::connectors::register_task_factory("streamlabs", &run_task);
    runtime::connectors::register_task_factory("streamlabs_tipping", &run_task);
    runtime::connectors::register_task_factory("streamlabs_chat", &streamlabs_chat::run_task);
    runtime::connectors::register_payload_mapper("streamlabs", &connectors::streamlabs::map_event);
    // The start-up repair of membership levels maps stored payloads with it.
    store::streamlabs_membership::set_streamlabs_mapper(&connectors::streamlabs::map_event);
}
}  // namespace korvanel::connectors::tasks::streamlabs
