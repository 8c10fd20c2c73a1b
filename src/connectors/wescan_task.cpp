/*
 * Follows the donations of one WeScan banner and reconnects with growing delays until the sender's
 * channel closes. Each attempt logs in anonymously, asks for the banner's socket channel, takes
 * the Pusher key and cluster from the site's script unless they are cached, and opens a WebSocket.
 * `WescanConnection` then runs a single loop, fed by a reader and a ticker coroutine through one
 * channel, that subscribes, checks deadlines and passes notifications on. Whatever ends an attempt
 * comes back as an error code, which `run` reports before it waits and tries again.
 */
#include "connectors/wescan_task.h"

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "connectors/tasks/kit.h"
#include "connectors/wescan.h"
#include "core/async/channel.h"
#include "core/async/task.h"
#include "core/net/websocket_client.h"
#include "core/text.h"

namespace korvanel::connectors::tasks::wescan {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using runtime::connectors::ConnectorSender;

// Also bounds the banner page, which is HTML; only the app script gets the larger limit.
constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;
constexpr std::size_t kScriptBodyLimit = 4 * 1024 * 1024;
constexpr std::size_t kMessageLimit = 2 * 1024 * 1024;
constexpr std::size_t kTokenLimit = 8192;
constexpr std::size_t kLabelLimit = 80;
// Both the ceiling for the quiet time the server may ask for and the value used when it names
// none.
constexpr std::chrono::seconds kMaxActivity{120};
// Our name in Pusher's `client` query key.
constexpr std::string_view kPusherClient = "korvanel";
// Shutdown is not an error of the platform; it ends the task quietly.
constexpr std::string_view kChannelClosed = "channel_closed";

// Texts used inside co_await expressions are named: g++ 12 fails on string
// literals there.
constexpr std::string_view kConnecting = "connecting";
constexpr std::string_view kReconnecting = "reconnecting";
constexpr std::string_view kLive = "live";
constexpr std::string_view kError = "error";
constexpr std::string_view kLogin = "login";
constexpr std::string_view kConfig = "config";
constexpr std::string_view kBootstrap = "bootstrap";
constexpr std::string_view kPing = "pusher:ping";
constexpr std::string_view kPong = "pusher:pong";
constexpr std::string_view kSubscribe = "pusher:subscribe";
constexpr std::string_view kUnrecognized = "wescan_donation_unrecognized";
constexpr std::string_view kInvalidBanner = "invalid_wescan_banner_url";
constexpr std::string_view kUserAgentHeader = "User-Agent";

// Written out so that the result does not depend on the locale and bytes above 0x7F are valid
// input, which `std::isspace` does not promise for a negative `char`.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
// No capitals and no underscore: the cluster becomes part of a host name.
bool is_cluster_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_quote(char c) { return c == '"' || c == '\''; }

// A small cursor over the script text for the fixed patterns of the banner
// page and its app script; each step either consumes what it expects or
// reports that the text does not match here.
class Scan {
public:
    // `at` must not lie past the end of the text, as `substr` would throw. The text is only
    // viewed, so it must outlive the cursor and the views that `run` returns.
    Scan(std::string_view text, std::size_t at) : t_(text), i_(at) {}
    std::size_t pos() const { return i_; }
    // Near the end `substr` gives a shorter piece, which simply fails to match. The position moves
    // only on success.
    bool literal(std::string_view s) {
        if (t_.substr(i_, s.size()) != s) return false;
        i_ += s.size();
        return true;
    }
    void spaces() {
        while (i_ < t_.size() && is_space(t_[i_])) ++i_;
    }
    // Takes either kind of quote, so the opening and closing quotes of a value are not required to
    // match.
    bool quote() {
        if (i_ >= t_.size() || !is_quote(t_[i_])) return false;
        ++i_;
        return true;
    }
    // A run of `pred` characters of min..max length, ending where the run
    // ends (a longer run does not match).
    std::optional<std::string_view> run(bool (*pred)(char), std::size_t min, std::size_t max) {
        // Counted on a copy of the position, so a refused run leaves the cursor where it was.
        std::size_t j = i_;
        while (j < t_.size() && pred(t_[j])) ++j;
        const std::size_t n = j - i_;
        if (n < min || n > max) return std::nullopt;
        auto out = t_.substr(i_, n);
        i_ = j;
        return out;
    }

private:
    std::string_view t_;
    std::size_t i_;
};

// Builds the codes that `run` reports: step "login" with "http_503" gives "wescan_login_http_503".
std::string step_code(std::string_view step, std::string_view what) {
    return "wescan_" + std::string(step) + "_" + std::string(what);
}

// One HTTP step of an attempt: its answer body, or the step's error code.
asio::awaitable<Result<std::string>> fetch(const ConnectorHttpClient& http, net::HttpRequest request,
                                           std::string_view step, std::size_t body_limit,
                                           std::chrono::milliseconds limit) {
    request.timeout = limit;
    auto response = co_await http.send(std::move(request), body_limit);
    if (!response.ok()) {
        const auto& code = response.error().code();
        // With these two codes an answer came but its body could not be used, which is named
        // "invalid"; every other error of the request is "failed". An oversized login answer
        // therefore gives "wescan_login_invalid".
        const bool body_fault = code == "response_too_large" || code == "response_read_failed";
        co_return Error(step_code(step, body_fault ? "invalid" : "failed"), step_code(step, body_fault ? "invalid" : "failed"));
    }
    // Only 2xx counts as success, so a redirect status that arrives here ends the step as well.
    if (response->status < 200 || response->status > 299) {
        const std::string code = step_code(step, "http_" + std::to_string(response->status));
        co_return Error::coded(code);
    }
    co_return std::move(response->body);
}


// The Pusher key and cluster found in the app script. `run` keeps them across attempts, so a
// reconnect can skip the page and script requests.
struct Bootstrap {
    std::string key;
    std::string cluster;
};

// Carries no data: it only wakes the loop, and `on_deadline` reads the clock itself. A dropped
// tick therefore delays a check but cannot falsify it.
struct WescanTick {};
using WescanIncoming = std::variant<Result<net::WebSocketMessage>, WescanTick>;

// The socket's reader, beside the connection loop: a read that is cancelled
// closes a WebSocket, so one read stays outstanding all the time and the loop
// takes messages and deadline ticks from one channel, never losing either.
// `stop` is the signal bound to this coroutine: it must live as long as the
// read it may cancel, so the coroutine keeps it.
asio::awaitable<void> read_messages(std::shared_ptr<net::WebSocketClient> ws, async::Sender<WescanIncoming> out,
                                    std::shared_ptr<asio::cancellation_signal> stop) {
    for (;;) {
        // No time limit is passed, because silence on the socket is judged by `on_deadline`.
        auto message = co_await ws->read(std::nullopt);
        // Noted before the message is moved away. A failed read is still sent, since `on_message`
        // turns it into the code that ends the connection; only then does the reader stop.
        const bool ok = message.ok();
        const bool sent = co_await out.send(WescanIncoming(std::move(message)));
        if (!ok || !sent) co_return;
    }
}

// Wakes the loop once per period until the receiving side is gone. `stop` is held for the same
// reason as in `read_messages`.
asio::awaitable<void> wescan_tick(async::Sender<WescanIncoming> out, std::chrono::milliseconds period,
                                  std::shared_ptr<asio::cancellation_signal> stop) {
    for (;;) {
        co_await async::sleep_for(period);
        if (out.is_closed()) co_return;
        (void)out.try_send(WescanIncoming(WescanTick{}));  // a full channel already wakes the loop
    }
}

// Stops the helpers of one connection however the loop leaves (also when the
// supervisor aborts the task).
struct HelperStop {
    // Shared with the helpers, because they may still be finishing after this object is destroyed.
    std::shared_ptr<asio::cancellation_signal> reader = std::make_shared<asio::cancellation_signal>();
    std::shared_ptr<asio::cancellation_signal> ticker = std::make_shared<asio::cancellation_signal>();
    ~HelperStop() {
        // Coroutines started with `co_spawn` react by default to terminal cancellation only, so a
        // weaker type would leave the helpers running.
        reader->emit(asio::cancellation_type::terminal);
        ticker->emit(asio::cancellation_type::terminal);
    }
};

// A Pusher `data` value: JSON text is parsed, an object taken as it is.
std::optional<Json> decode_data(const Json& message) {
    // Gives nothing when `data` is missing, unreadable or of another kind. Parsed text may turn
    // out to be something other than an object, so a caller that needs members has to test for
    // one.
    const auto it = message.find("data");
    if (it == message.end()) return std::nullopt;
    if (it->is_object()) return *it;
    if (!it->is_string()) return std::nullopt;
    auto parsed = parse_peer_json(it->get_ref<const std::string&>());
    if (!parsed.ok()) return std::nullopt;
    return std::move(*parsed);
}

// Expects an object. A value of 30 gives 30 s, 0 gives 1 s so that pings do not follow every tick,
// and 600 is cut to 120 s; a missing, negative or fractional value also gives 120 s.
std::chrono::milliseconds activity_timeout(const Json& data) {
    const auto it = data.find("activity_timeout");
    if (it == data.end() || !(it->is_number_integer() || it->is_number_unsigned())) return kMaxActivity;
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) return kMaxActivity;
    const std::uint64_t seconds = it->get<std::uint64_t>();
    if (seconds == 0) return std::chrono::seconds(1);
    return std::chrono::seconds(std::min<std::uint64_t>(seconds, kMaxActivity.count()));
}

std::string pusher_message(std::string_view event, Json data) {
    // `data` goes out as a nested object, while `decode_data` accepts both an object and JSON text
    // on the way in.
    return write_sorted(Json{{"event", event}, {"data", std::move(data)}});
}

// One open socket, from its subscriptions to the error that ends it. The order is fixed:
// `established_` first, then both channels confirmed, and only then "live" and the heartbeat
// checks. The state is touched by the loop's coroutine alone, the helpers seeing just the socket
// and the channel, so it needs no lock. Sender and options are held by reference and must outlive
// `run`.
class WescanConnection {
public:
    // A configured channel "abc" leads to subscriptions for "abc" and "abc.events". `last_rx_`
    // copies `connect_at_`, so that member must stay declared before it. The time allowed for
    // subscribing is counted from here, after the socket has opened.
    WescanConnection(std::shared_ptr<net::WebSocketClient> ws, const ConnectorSender& sender, const WescanOptions& options,
                     std::string channel)
        : ws_(std::move(ws)), sender_(sender), options_(options),
          channels_{channel, channel + ".events"}, connect_at_(Clock::now()), last_rx_(connect_at_) {}

    // Runs until the connection ends; gives the code it ended with.
    asio::awaitable<Error> run() {
        // When the 64 places are taken the reader waits in `send`, while the ticker drops its
        // tick.
        auto [tx, rx] = async::make_channel<WescanIncoming>(64);
        HelperStop stop;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, read_messages(ws_, tx, stop.reader),
                       asio::bind_cancellation_slot(stop.reader->slot(), asio::detached));
        asio::co_spawn(ex, wescan_tick(tx, options_.deadline_tick, stop.ticker),
                       asio::bind_cancellation_slot(stop.ticker->slot(), asio::detached));
        // The loop gives up its own sender, so the channel can end once both helpers have let go
        // of theirs; held here, it would keep `receive` waiting for good.
        tx = {};
        for (;;) {
            auto incoming = co_await rx.receive();
            // Tested after every wake. Because ticks arrive even on a silent socket, a closed
            // sender is noticed within about one `deadline_tick`.
            if (sender_.is_closed()) co_return Error::coded(kChannelClosed);
            if (!incoming) co_return Error::coded("wescan_socket_closed");
            std::optional<Error> ended;
            if (std::holds_alternative<WescanTick>(*incoming)) {
                ended = co_await on_deadline();
            } else {
                ended = co_await on_message(std::get<0>(*incoming));
            }
            if (ended) co_return *ended;
        }
    }

private:
    // Checks the one deadline that applies at this stage; nothing means the connection goes on.
    // Until both channels are confirmed that is `subscribe_limit`, afterwards the answer to an
    // open ping, and otherwise the time since the last message. Checks happen only on ticks, so a
    // deadline can be overrun by about one tick.
    asio::awaitable<std::optional<Error>> on_deadline() {
        const auto now = Clock::now();
        if (confirmed_.size() < channels_.size()) {
            if (now >= connect_at_ + options_.subscribe_limit) co_return Error::coded("wescan_socket_subscription_timeout");
            co_return std::nullopt;
        }
        if (ping_pending_) {
            if (now >= ping_sent_ + options_.ping_answer_limit) co_return Error::coded("wescan_socket_heartbeat_timeout");
            co_return std::nullopt;
        }
        if (now < last_rx_ + activity_) co_return std::nullopt;
        // Marked before the write, so the time spent sending counts towards `ping_answer_limit`.
        ping_pending_ = true;
        ping_sent_ = now;
        std::string ping = pusher_message(kPing, Json::object());
        co_return co_await write(std::move(ping));
    }

    // Handles one read result and gives an error only when the connection has to end. Frames that
    // cannot be parsed are fatal; readable ones with an unknown event, or with no event name, are
    // passed over.
    asio::awaitable<std::optional<Error>> on_message(Result<net::WebSocketMessage>& received) {
        if (!received.ok()) {
            co_return Error::coded(received.error().code() == "websocket_closed" ? "wescan_socket_closed"
                                                                            : "wescan_socket_transport_error");
        }
        last_rx_ = Clock::now();
        // Any message shows that the connection is alive, so a donation settles an open ping as
        // well as a pong does, and "pusher:pong" needs no branch of its own.
        ping_pending_ = false;
        // The socket layer's own limit is larger; the platform's is 2 MiB.
        if (received->data.size() > kMessageLimit) {
            log_oversized_frame(kSource, received->data.size(), kMessageLimit);
            co_return Error::coded("wescan_socket_transport_error");
        }
        if (received->binary) co_return Error::coded("wescan_socket_invalid_frame");
        auto parsed = parse_peer_json(received->data);
        if (!parsed.ok()) co_return Error::coded("wescan_socket_invalid_frame");
        const Json& message = *parsed;
        if (!message.is_object()) co_return std::nullopt;
        const auto event_it = message.find("event");
        if (event_it == message.end() || !event_it->is_string()) co_return std::nullopt;
        const std::string& event = event_it->get_ref<const std::string&>();

        if (event == "pusher:connection_established") {
            // A repeated greeting is ignored, so each channel is subscribed to once per
            // connection.
            if (established_) co_return std::nullopt;
            auto data = decode_data(message);
            if (!data || !data->is_object() || !data->contains("socket_id") || !(*data)["socket_id"].is_string())
                co_return Error::coded("wescan_socket_invalid_frame");
            // Replaces the 120 s default with what the server asks for, before anything is sent.
            activity_ = activity_timeout(*data);
            established_ = true;
            for (const auto& channel : channels_) {
                std::string subscribe = pusher_message(kSubscribe, Json{{"channel", channel}});
                auto written = co_await write(std::move(subscribe));
                if (written) co_return written;
            }
            co_return std::nullopt;
        }
        if (event == "pusher_internal:subscription_succeeded") {
            if (!established_) co_return std::nullopt;
            const auto ch = message.find("channel");
            if (ch == message.end() || !ch->is_string()) co_return std::nullopt;
            const std::string& name = ch->get_ref<const std::string&>();
            // A name that was not asked for must not get into `confirmed_`, since its size alone
            // decides whether all channels are ready.
            if (std::find(channels_.begin(), channels_.end(), name) == channels_.end()) co_return std::nullopt;
            // `insert` tells whether the name is new, so a repeated confirmation does not report
            // "live" a second time.
            const bool fresh = confirmed_.insert(name).second;
            if (fresh && confirmed_.size() == channels_.size()) {
                co_await report_status(sender_, kSource, kLive, kTransport);
            }
            co_return std::nullopt;
        }
        if (event == "pusher:subscription_error" || event == "pusher:error") {
            // On this code `run` drops the cached key and cluster, so the next attempt reads them
            // from the site again.
            co_return Error::coded("wescan_socket_subscription_failed");
        }
        if (event == "pusher:ping") {
            std::string pong = pusher_message(kPong, Json::object());
            co_return co_await write(std::move(pong));
        }
        if (event == "notification") {
            if (!established_) co_return std::nullopt;
            // Only a channel that is already confirmed counts; a notification that names another
            // channel, or none, is dropped.
            const auto ch = message.find("channel");
            if (ch == message.end() || !ch->is_string() || !confirmed_.contains(ch->get_ref<const std::string&>()))
                co_return std::nullopt;
            auto payload = decode_data(message);
            // Unreadable data ends the connection, whereas a readable donation that cannot be
            // mapped is only reported.
            if (!payload) co_return Error::coded("wescan_socket_invalid_frame");
            co_await notification(std::move(*payload));
        }
        co_return std::nullopt;
    }

    // Passes the payload to `emit_money_event` whether or not it maps to an event. An error status
    // follows only for a donation that is neither mapped nor a test, and the connection stays open
    // after it.
    asio::awaitable<void> notification(Json payload) {
        auto event = connectors::wescan::map_donation(payload);
        // Worked out now because the payload is moved into the call below; the label and the
        // external id are taken beforehand for the same reason.
        const bool unrecognized = !event && !connectors::wescan::is_test_donation(payload);
        std::string label = "unknown";
        if (payload.is_object()) {
            const auto t = payload.find("type");
            // The type text comes from the peer, so it is cut to 80 code points. A payload without
            // a text type keeps "unknown".
            if (t != payload.end() && t->is_string()) label = text::truncate_code_points(t->get_ref<const std::string&>(), kLabelLimit);
        }
        std::optional<std::string> external_id;
        if (event) external_id = event->external_id;
        co_await emit_money_event(sender_, kSource, kTransport, std::move(label), std::move(external_id),
                                  std::move(payload), std::move(event));
        if (unrecognized) {
            std::optional<std::string> code(kUnrecognized);
            co_await report_status(sender_, kSource, kError, kTransport, std::move(code));
        }
    }

    // Sends one text frame within `write_limit`. The loop handles nothing else meanwhile, but the
    // reader keeps queueing messages. A write that loses the race is cancelled and not repeated,
    // and its error ends the connection.
    asio::awaitable<std::optional<Error>> write(std::string text) {
        using namespace asio::experimental::awaitable_operators;
        auto writing = ws_->write_text(std::move(text));
        auto timer = async::sleep_for(options_.write_limit);
        auto done = co_await (std::move(writing) || std::move(timer));
        if (done.index() == 1) co_return Error::coded("wescan_socket_write_timeout");
        if (!std::get<0>(done).ok()) co_return Error::coded("wescan_socket_transport_error");
        co_return std::nullopt;
    }

    std::shared_ptr<net::WebSocketClient> ws_;
    const ConnectorSender& sender_;
    const WescanOptions& options_;
    std::array<std::string, 2> channels_;
    // Holds only names from `channels_`, so equal sizes mean that every subscription is confirmed.
    std::set<std::string> confirmed_;
    bool established_ = false;
    std::chrono::milliseconds activity_{kMaxActivity};
    Clock::time_point connect_at_;
    Clock::time_point last_rx_;
    // Has a meaning only while `ping_pending_` is true.
    Clock::time_point ping_sent_{};
    bool ping_pending_ = false;
};

// One attempt from the login to the end of its connection; always ends with
// the code that ended it.
asio::awaitable<Error> attempt(const std::string& banner, const ConnectorHttpClient& http,
                               const ConnectorSender& sender, const WescanOptions& options,
                               std::optional<Bootstrap>& cache) {
    // The login is made anew on each attempt, so the token used below always comes from the same
    // attempt.
    net::HttpRequest login;
    login.method = "POST";
    login.url = options.api_origin + "/api/v1/users/login/anonymous";
    auto login_body = co_await fetch(http, std::move(login), kLogin, kJsonBodyLimit, options.request_limit);
    if (!login_body.ok()) co_return login_body.error();
    auto login_json = parse_peer_json(*login_body);
    if (!login_json.ok() || !login_json->is_object()) co_return Error::coded("wescan_login_invalid");
    const auto data = login_json->find("data");
    if (data == login_json->end() || !data->is_object() || !data->contains("token") || !(*data)["token"].is_string())
        co_return Error::coded("wescan_login_invalid");
    const std::string token = (*data)["token"].get<std::string>();
    if (!is_header_safe_token(token)) co_return Error::coded("wescan_login_invalid");

    net::HttpRequest config;
    config.url = options.api_origin + "/api/v1/config/link/" + banner;
    config.headers.emplace_back("Authorization", token);
    auto config_body = co_await fetch(http, std::move(config), kConfig, kJsonBodyLimit, options.request_limit);
    if (!config_body.ok()) co_return config_body.error();
    auto config_json = parse_peer_json(*config_body);
    if (!config_json.ok()) co_return Error::coded("wescan_config_invalid");
    // Asked for on every attempt, unlike the key and cluster, so a changed channel is picked up by
    // the next reconnect.
    auto channel = socket_channel(*config_json);
    if (!channel) co_return Error::coded("wescan_config_invalid");

    // The cache is filled only after the page, the script and the extraction have all succeeded,
    // so a failure on the way leaves it empty and the next attempt starts this part over.
    if (!cache) {
        net::HttpRequest page;
        page.url = options.stream_origin + "/donation/banner/" + banner;
        auto page_body = co_await fetch(http, std::move(page), kBootstrap, kJsonBodyLimit, options.request_limit);
        if (!page_body.ok()) co_return page_body.error();
        auto script_path = find_app_script(*page_body);
        if (!script_path) co_return Error::coded("wescan_bootstrap_invalid");
        net::HttpRequest script;
        // The path begins with "/js/app.", as `find_app_script` demands, so appending it to the
        // origin cannot change the host.
        script.url = options.stream_origin + *script_path;
        auto script_body = co_await fetch(http, std::move(script), kBootstrap, kScriptBodyLimit, options.request_limit);
        if (!script_body.ok()) co_return script_body.error();
        auto key = extract_socket_key(*script_body);
        if (!key) co_return Error::coded("wescan_bootstrap_invalid");
        cache = Bootstrap{key->first, key->second};
    }

    // Cluster and key go in unescaped, which works because `extract_socket_key` admits only
    // characters that are valid in a host label and a path segment.
    const std::string url = "wss://ws-" + cache->cluster + ".pusher.com:" + std::to_string(options.pusher_port) +
                            "/app/" + cache->key + "?protocol=7&client=" + std::string(kPusherClient) +
                            "&version=1.0&flash=false";
    net::HeaderList headers{{std::string(kUserAgentHeader), std::string(kConnectorUserAgent)}};
    auto connected = co_await net::WebSocketClient::connect(url, std::move(headers), options.connect_limit);
    if (!connected.ok()) {
        co_return Error::coded(connected.error().code() == "websocket_timeout" ? "wescan_socket_connect_timeout"
                                                                          : "wescan_socket_transport_error");
    }
    std::shared_ptr<net::WebSocketClient> ws(std::move(*connected));
    WescanConnection connection(ws, sender, options, std::move(*channel));
    co_return co_await connection.run();
}

}  // namespace

// The token is sent as a header value, so control characters other than tab are refused; a line
// break could otherwise start another header line. An empty token and bytes above 0x7F pass.
bool is_header_safe_token(std::string_view token) {
    if (token.size() > kTokenLimit) return false;
    return std::none_of(token.begin(), token.end(), [](char c) {
        // Without the cast such bytes would be negative where `char` is signed, and the comparison
        // with 0x20 would refuse them.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7F;
    });
}

// The name must have 1 to 180 characters from a fixed set. The ".events" suffix is added later and
// does not count towards that length.
std::optional<std::string> socket_channel(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) return std::nullopt;
    const auto ch = data->find("socket_channel");
    if (ch == data->end() || !ch->is_string()) return std::nullopt;
    const std::string& name = ch->get_ref<const std::string&>();
    if (name.empty() || name.size() > 180) return std::nullopt;
    constexpr std::string_view extra = "_-=@,.;";
    if (!std::all_of(name.begin(), name.end(), [&](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   extra.find(c) != std::string_view::npos;
        }))
        return std::nullopt;
    // Private and presence channels need an auth signature we never have.
    if (name.rfind("private-", 0) == 0 || name.rfind("presence-", 0) == 0) return std::nullopt;
    return name;
}

// Tries every position for `src=` or `href=` followed by a quoted app script path, and gives the
// first match without its quotes: "/js/app.1a2b.js" is accepted. The middle part may not contain a
// dot, so "/js/app.1a.min.js" is passed over, and so is an absolute address.
std::optional<std::string> find_app_script(std::string_view page) {
    for (std::size_t i = 0; i < page.size(); ++i) {
        for (std::string_view attr : {std::string_view("src="), std::string_view("href=")}) {
            Scan s(page, i);
            if (!s.literal(attr) || !s.quote()) continue;
            const std::size_t begin = s.pos();
            if (!s.literal("/js/app.") || !s.run(is_key_char, 1, std::string_view::npos) || !s.literal(".js"))
                continue;
            const std::size_t end = s.pos();
            if (!s.quote()) continue;
            return std::string(page.substr(begin, end - begin));
        }
    }
    return std::nullopt;
}

// Goes from one "api_key" to the next until the rest follows in the expected order, with optional
// spaces between the parts: `api_key:"abcd1234",options:{cluster:"ap1"` gives "abcd1234" and
// "ap1". A key of fewer than 8 or more than 64 characters is passed over, as are quoted property
// names and any member placed before `cluster`.
std::optional<std::pair<std::string, std::string>> extract_socket_key(std::string_view script) {
    for (auto at = script.find("api_key"); at != std::string_view::npos; at = script.find("api_key", at + 1)) {
        Scan s(script, at);
        // `find` has already matched this word, so the step only moves the cursor past it and its
        // answer is not needed.
        s.literal("api_key");
        s.spaces();
        if (!s.literal(":")) continue;
        s.spaces();
        if (!s.quote()) continue;
        auto key = s.run(is_key_char, 8, 64);
        if (!key || !s.quote()) continue;
        s.spaces();
        if (!s.literal(",")) continue;
        s.spaces();
        if (!s.literal("options")) continue;
        s.spaces();
        if (!s.literal(":")) continue;
        s.spaces();
        if (!s.literal("{")) continue;
        s.spaces();
        if (!s.literal("cluster")) continue;
        s.spaces();
        if (!s.literal(":")) continue;
        s.spaces();
        if (!s.quote()) continue;
        auto cluster = s.run(is_cluster_char, 2, 20);
        if (!cluster || !s.quote()) continue;
        return std::make_pair(std::string(*key), std::string(*cluster));
    }
    return std::nullopt;
}

// Makes one attempt after another until the sender's channel closes. An invalid address is
// reported once and ends the task, since trying again could not change it. `io` is held by
// reference and must outlive the task.
asio::awaitable<void> run(std::string banner_url, ConnectorSender sender, async::IoRuntime& io,
                          WescanOptions options) {
    const auto banner = connectors::wescan::parse_banner_url(banner_url);
    if (!banner) {
        std::optional<std::string> code(kInvalidBanner);
        co_await report_status(sender, kSource, kError, kTransport, std::move(code));
        co_return;
    }
    const ConnectorHttpClient http = http_user_agent_client(io);
    std::uint32_t attempts = 0;
    std::optional<Bootstrap> cache;
    for (;;) {
        // Both branches below leave `attempts` at 1 or more, so "connecting" is reported only for
        // the first attempt.
        const std::string_view opening = attempts == 0 ? kConnecting : kReconnecting;
        co_await report_status(sender, kSource, opening, kTransport);
        const auto started = Clock::now();
        const Error ended = co_await attempt(*banner, http, sender, options, cache);
        // Tested before anything is reported, so a shutdown in the middle of an attempt is not
        // shown as an error, whatever code the attempt ended with.
        if (sender.is_closed() || ended.code() == kChannelClosed) co_return;
        if (ended.code() == "wescan_socket_subscription_failed") cache.reset();
        std::optional<std::string> code = ended.code();
        co_await send_status(sender, kSource, kError, kTransport, std::move(code), std::nullopt, attempts, false);
        // The time includes the HTTP steps, as `started` is taken before the attempt. Lasting
        // exactly `long_lived` still counts as short.
        if (Clock::now() - started <= options.long_lived) {
            attempts = async::saturating_increment(attempts);
            // Every fifth short attempt in a row reads the key and cluster
            // again, in case WeScan moved its Pusher application.
            if (attempts % 5 == 0) cache.reset();
        } else {
            // One rather than zero: the backoff begins again at its first step, but the status
            // stays "reconnecting".
            attempts = 1;
        }
        const auto delay = async::backoff_delay(attempts, options.backoff_base, options.backoff_base * 30);
        const auto waited = co_await sleep_unless_cancelled(sender, delay);
        if (waited == WaitOutcome::channel_closed) co_return;
    }
}

// `launch.io` must not be null, because it is dereferenced before `run` starts. The options are
// left at their defaults.
asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch) {
    // Named first: g++ 12 destroys a by-value argument built inside a
    // co_await expression twice (here the default options and their texts).
    auto running = run(std::move(launch.url), std::move(launch.sender), *launch.io);
    co_await std::move(running);
}

void register_wescan() {
    runtime::connectors::register_task_factory(std::string(kSource), &run_task);
    // A stored WeScan frame replays through the same mapping as the live one.
    runtime::connectors::register_payload_mapper(std::string(kSource), &connectors::wescan::map_donation);
}

}  // namespace korvanel::connectors::tasks::wescan
