/*
 * Keeps one StreamElements widget connected: it checks the address, opens the socket, subscribes
 * to the activity and chat topics, and starts over after each loss. Each Connection serves one
 * socket and handles ticks and frames in a single loop, turning frames into raw-frame records,
 * gift alerts and paid events. Paid events pass through the StreamElementsPending in TaskState,
 * and may leave at once, on a later tick, or not at all if they are repeats. TaskState outlives
 * the connections, so held events, sent memory and the resume token carry over a reconnect.
 */
#include "connectors/streamelements_task.h"

#include <map>

#include <boost/asio/this_coro.hpp>

#include "connectors/socketio_pump.h"
#include "connectors/streamelements.h"
#include "connectors/streamelements_roundtrip.h"
#include "connectors/tasks/fields.h"
#include "connectors/tasks/kit.h"
#include "core/async/task.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/net/websocket_client.h"
#include "core/text.h"

namespace korvanel::connectors::tasks::streamelements {

namespace asio = boost::asio;
namespace msg = runtime::connectors::message;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "korvanel::connectors::streamelements";
constexpr std::string_view kTaskActivities = "channel.activities";
constexpr std::string_view kTaskChat = "channel.chat.message";
constexpr std::string_view kChatUnavailable = "streamelements_chat_subscription_unavailable";
constexpr std::string_view kTransportError = "streamelements_socket_transport_error";

// Events still held for the roundtrip when the task goes away are handed on
// without waiting; what the channel cannot take is named in the log.
struct PendingFlush {
    // Both are references, so the state and the sender must outlive this object.
    StreamElementsPending& pending;
    const runtime::connectors::ConnectorSender& sender;
    // A destructor cannot co_await, hence try_send instead of the awaited send used elsewhere. The
    // id is copied beforehand because the event is moved into the message and the warning still
    // needs it.
    ~PendingFlush() {
        for (auto& event : pending.take_waiting()) {
            const std::string id = event.external_id;
            const bool sent = sender.try_send(
                runtime::connectors::ConnectorMessage(msg::Event{std::make_unique<runtime::MoneyEvent>(std::move(event))}));
            if (!sent) log::warn(kLogTarget, "held StreamElements event lost at task end", {log::Field{"externalId", id}});
        }
    }
};

// What has to survive the loss of a socket. Anything that belongs to a single socket, such as
// nonces and probe times, lives in Connection.
struct TaskState {
    connectors::streamelements::WidgetUrl widget;
    std::optional<std::string> reconnect_token;
    std::uint32_t attempt = 0;
    // Whether chat was confirmed at the last subscription; a resumed connection gets no new
    // answers and reports its status from this.
    bool chat_feed = true;
    StreamElementsPending pending;
};

// How one connection ended: no code after a server "reconnect".
using Ended = std::optional<std::string>;

// Serves one socket from welcome to end. It holds references to the state, sender and options of
// run, so it must not outlive that coroutine's frame.
class Connection {
public:
    Connection(TaskState& state, const runtime::connectors::ConnectorSender& sender,
               const StreamElementsOptions& options, std::shared_ptr<net::WebSocketClient> ws, bool resumed)
        : state_(state), sender_(sender), options_(options), ws_(std::move(ws)), resumed_(resumed) {
        // Each topic gets a fresh random nonce, by which on_response can tell the two answers
        // apart in whatever order they arrive.
        nonces_[new_uuid_v4()] = std::string(kTaskActivities);
        nonces_[new_uuid_v4()] = std::string(kTaskChat);
    }

    // The handlers answer with a nested optional: empty means carry on, a set outer value with an
    // empty inner one means the server asked for a reconnect, and a code inside means failure.
    // Unwrapping one level here gives run its Ended.
    asio::awaitable<Ended> run() {
        auto ex = co_await asio::this_coro::executor;
        SocketPump pump(ex, ws_, options_.tick);
        // Starting the idle time now gives the server a full idle_probe of silence before the
        // first ping.
        last_rx_ = Clock::now();
        for (;;) {
            auto incoming = co_await pump.next();
            if (!incoming) co_return std::string(kTransportError);
            std::optional<Ended> ended;
            if (std::holds_alternative<PumpTick>(*incoming)) {
                ended = co_await on_tick();
            } else {
                ended = co_await on_frame(std::get<0>(*incoming));
            }
            if (ended) co_return *ended;
        }
    }

private:
    // Drives everything that depends on time: the release of held events and the heartbeat. Both
    // are therefore as precise as options_.tick, not exact to the millisecond.
    asio::awaitable<std::optional<Ended>> on_tick() {
        const auto now = Clock::now();
        auto released = state_.pending.sweep(now);
        for (auto& event : released) co_await send_event(std::move(event));
        if (probe_sent_) {
            // The pong test comes before the limit, so a pong already counted saves the connection
            // even if this tick runs late. With 3 pongs at the probe, a count of 4 clears it.
            if (ws_->pongs_received() > pongs_at_probe_) {
                probe_sent_.reset();
                last_rx_ = now;
            } else if (now - *probe_sent_ >= options_.pong_limit) {
                co_return Ended(std::string("streamelements_socket_heartbeat_timeout"));
            }
        } else if (now - last_rx_ >= options_.idle_probe) {
            // The count is read before the ping is sent; read afterwards, a quick pong could
            // already be included and the probe would time out on a live socket.
            pongs_at_probe_ = ws_->pongs_received();
            probe_sent_ = now;
            auto pinged = co_await ws_->ping();
            if (!pinged.ok()) co_return Ended(std::string(kTransportError));
        }
        co_return std::nullopt;
    }

    asio::awaitable<void> send_event(runtime::MoneyEvent event) {
        runtime::connectors::ConnectorMessage message(msg::Event{std::make_unique<runtime::MoneyEvent>(std::move(event))});
        co_await send_message(sender_, std::move(message));
    }

    asio::awaitable<std::optional<Ended>> on_frame(Result<net::WebSocketMessage>& received) {
        if (!received.ok()) {
            switch (classify_read_end(received.error())) {
                case ReadEnd::close_frame: co_return Ended(std::string("streamelements_socket_closed"));
                // An end of stream before the subscription stands gets its own code, which
                // separates a connection that never went live from one that dropped later.
                case ReadEnd::end_of_stream:
                    co_return Ended(std::string(subscribed_ ? "streamelements_socket_closed"
                                                            : "streamelements_socket_closed_before_subscription"));
                case ReadEnd::failure: co_return Ended(std::string(kTransportError));
            }
        }
        last_rx_ = Clock::now();
        // Any received frame proves the peer alive, even one that cannot be parsed, so an open
        // probe is dropped without waiting for its pong.
        probe_sent_.reset();
        // Binary frames are read as text; bytes that are not UTF-8 become
        // U+FFFD when the frame is written out.
        const std::string& text = received->data;
        auto parsed = parse_peer_json(text, 64);
        // A frame that does not parse is recorded as text and the connection goes on.
        if (!parsed.ok()) {
            // Named first: g++ 12 destroys by-value arguments built inside a
            // co_await expression twice.
            std::optional<std::string> kind("parse_error");
            Json payload(text);
            co_await log_raw_frame(sender_, kSource, kTransport, std::move(kind), std::nullopt, std::move(payload), false);
            co_return std::nullopt;
        }
        const Json& message = *parsed;
        // Valid JSON that is not an object is skipped without a raw-frame record.
        if (!message.is_object()) co_return std::nullopt;
        const auto type = json_member_text(message, "type");
        if (type == "welcome") co_return co_await on_welcome();
        if (type == "response") {
            co_return co_await on_response(message);
        }
        if (type == "reconnect") {
            const Json* data = json_member(message, "data");
            // Without a token in the message the member becomes empty, and the next connection
            // subscribes from the start instead of resuming.
            state_.reconnect_token = data != nullptr ? json_member_text(*data, "reconnect_token") : std::nullopt;
            co_return Ended(std::nullopt);
        }
        if (type == "message") {
            const auto topic = json_member_text(message, "topic");
            if (topic == kTaskChat) co_await on_chat(message);
            if (topic == kTaskActivities) co_await on_activity(message);
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<Ended>> on_welcome() {
        // A resumed session sends no subscriptions. The token is cleared once it has served, so a
        // later loss without a new "reconnect" message leads to a fresh subscription.
        if (resumed_) {
            state_.reconnect_token.reset();
            subscribed_ = true;
            co_await send_live(state_.chat_feed, !state_.chat_feed);
            co_return std::nullopt;
        }
        // The map is ordered by random nonce, so either topic may be requested first. A write that
        // does not finish within the limit ends the connection.
        for (const auto& [nonce, topic] : nonces_) {
            Json subscribe{{"type", "subscribe"},
                           {"nonce", nonce},
                           {"data",
                            {{"topic", topic},
                             {"room", state_.widget.room},
                             {"token", state_.widget.token},
                             {"token_type", "apikey"}}}};
            auto written = co_await write_within(*ws_, write_sorted(subscribe), options_.write_limit);
            if (written != WriteOutcome::done) co_return Ended(std::string(kTransportError));
        }
        co_return std::nullopt;
    }

    // Activities are required and chat is optional: a refused activity topic ends the connection,
    // a refused chat topic changes the reported status. Answers with an unknown or missing nonce
    // are ignored.
    asio::awaitable<std::optional<Ended>> on_response(const Json& message) {
        const auto nonce = json_member_text(message, "nonce");
        if (!nonce) co_return std::nullopt;
        const auto entry = nonces_.find(*nonce);
        if (entry == nonces_.end()) co_return std::nullopt;
        const bool refused = error_truthy(json_member(message, "error"));
        if (entry->second == kTaskChat) {
            chat_refused_ = refused;
            chat_confirmed_ = !refused;
        } else if (entry->second == kTaskActivities) {
            if (refused) co_return Ended(std::string("streamelements_activity_subscription_rejected"));
            activities_confirmed_ = true;
        }
        // Runs after either answer, so "live" can be reported twice. If activities are confirmed
        // first, the status goes out without chat and without an error, then again once chat is
        // answered. If chat is answered first, nothing is reported until activities are confirmed.
        if (activities_confirmed_) {
            state_.chat_feed = chat_confirmed_;
            subscribed_ = true;
            co_await send_live(chat_confirmed_, chat_refused_);
        }
        co_return std::nullopt;
    }

    asio::awaitable<void> send_live(bool with_chat, bool chat_unavailable) {
        std::optional<std::string> error;
        // The error is added after a refusal, not while the chat answer is still due; the status
        // stays "live" in both cases.
        if (!with_chat && chat_unavailable) error = std::string(kChatUnavailable);
        co_await report_status(sender_, kSource, "live", with_chat ? kTransportWithChat : kTransport,
                               std::move(error));
    }

    asio::awaitable<void> on_chat(const Json& message) {
        const Json* data = json_member(message, "data");
        const Json* snippet = data != nullptr ? json_member(*data, "snippet") : nullptr;
        const auto kind = snippet != nullptr ? json_member_text(*snippet, "type") : std::nullopt;
        std::optional<std::string_view> kind_view;
        if (kind) kind_view = *kind;
        // Chat items that are not of a known kind stop here and leave no raw-frame record, whereas
        // on_activity records each activity.
        if (!youtube_raw_event_kind(kind_view)) co_return;
        auto gift = connectors::streamelements::map_gift_received(message);
        auto paid = connectors::streamelements::map_message(message);
        // A paid item is recorded under the id of its event, which lets the raw frame be tied to
        // it; other items take the id found in the message.
        std::optional<std::string> external_id = paid ? std::optional(paid->external_id) : message_id(std::nullopt, message);
        co_await log_raw_frame(sender_, kSource, kTransportWithChat, kind, std::move(external_id),
                               connectors::streamelements::stored_payload(message), paid.has_value());
        co_await after_frame(std::move(gift), std::move(paid), Origin::raw_chat);
    }

    // Logs the frame before the event is sent on, as on_chat does, and marks in the record whether
    // a paid event came of it.
    asio::awaitable<void> on_activity(const Json& message) {
        const Json* data = json_member(message, "data");
        auto gift = connectors::streamelements::map_gift_received(message);
        auto paid = connectors::streamelements::map_message(message);
        std::optional<std::string> event_type = data != nullptr ? json_member_text(*data, "type") : std::nullopt;
        std::optional<std::string> external_id;
        if (paid) {
            external_id = paid->external_id;
        } else if (data != nullptr) {
            // An activity that maps to no paid event is still recorded with an id when one of
            // these members holds a string.
            external_id = first_string_field(*data, {"_id", "activityId", "id"});
        }
        co_await log_raw_frame(sender_, kSource, kTransport, std::move(event_type), std::move(external_id),
                               connectors::streamelements::stored_payload(message), paid.has_value());
        co_await after_frame(std::move(gift), std::move(paid), Origin::activity_feed);
    }

    // The gift alert goes out directly and takes no part in the copy matching; the paid event has
    // to pass through pending.
    asio::awaitable<void> after_frame(std::optional<runtime::MoneyEvent> gift, std::optional<runtime::MoneyEvent> paid,
                                      Origin origin) {
        if (gift) {
            runtime::connectors::ConnectorMessage alert(
                msg::AlertOnlyEvent{"gift_received", std::make_unique<runtime::MoneyEvent>(std::move(*gift))});
            co_await send_message(sender_, std::move(alert));
        }
        if (!paid) co_return;
        // An empty result means the event is held or was a repeat. A held one is sent later by
        // on_tick, or by PendingFlush if the task ends first.
        auto now_out = state_.pending.handle_activity(std::move(*paid), origin, Clock::now());
        if (now_out) co_await send_event(std::move(*now_out));
    }

    TaskState& state_;
    const runtime::connectors::ConnectorSender& sender_;
    const StreamElementsOptions& options_;
    std::shared_ptr<net::WebSocketClient> ws_;
    bool resumed_;
    std::map<std::string, std::string> nonces_;
    // Confirmed and refused both false means that chat has not been answered yet, which is why one
    // flag would not do.
    bool activities_confirmed_ = false, chat_confirmed_ = false, chat_refused_ = false;
    bool subscribed_ = false;
    Clock::time_point last_rx_{};
    std::optional<Clock::time_point> probe_sent_;
    // Meaningful while probe_sent_ is set: a pong total above this value answers the probe.
    std::uint64_t pongs_at_probe_ = 0;
};

}  // namespace

// Tells a real error from a filler value in the "error" member. Absent, null, false, 0, blank
// text, [] and {} mean no error; true, 7, "denied" and {"code":1} do.
bool error_truthy(const Json* error) {
    if (error == nullptr || error->is_null()) return false;
    if (error->is_boolean()) return error->get<bool>();
    if (error->is_number_float()) return true;
    // Must stand before the signed test, because is_number_integer is also true for unsigned
    // values and a large one would not fit std::int64_t.
    if (error->is_number_unsigned()) return error->get<std::uint64_t>() != 0;
    if (error->is_number_integer()) return error->get<std::int64_t>() != 0;
    if (error->is_string()) return !text::trim_unicode(error->get_ref<const std::string&>()).empty();
    return !error->empty();
}

// Returns by itself when the address is invalid; otherwise it loops until the coroutine is ended
// from outside. The address and sender are taken by value so that the coroutine frame owns them
// across suspensions.
asio::awaitable<void> run(std::string widget_url, runtime::connectors::ConnectorSender sender,
                          StreamElementsOptions options) {
    auto widget = connectors::streamelements::validate_widget_url(widget_url);
    // A bad address cannot get better by retrying, so it is reported once and the task finishes.
    if (!widget) {
        std::optional<std::string> refused("invalid_streamelements_widget_url");
        co_await report_status(sender, kSource, "error", kTransport, std::move(refused));
        co_return;
    }
    TaskState state;
    state.widget = std::move(*widget);
    // Declared after state so that it is destroyed first, while the held events still exist. It
    // also runs when the coroutine is destroyed in the middle of a wait.
    PendingFlush flush{state.pending, sender};
    for (;;) {
        co_await report_status(sender, kSource, state.attempt == 0 ? "connecting" : "reconnecting", kTransport);
        std::string url = options.astro_origin + "/";
        // Noted before connecting because on_welcome clears the token, while the check after the
        // connection still needs to know how it began.
        const bool resumed = state.reconnect_token.has_value();
        if (resumed) url += "?reconnect_token=" + form_encode(*state.reconnect_token);
        Ended ended;
        net::HeaderList no_headers;
        auto opened = co_await net::WebSocketClient::connect(url, std::move(no_headers), options.connect_limit);
        if (!opened.ok()) {
            ended = std::string(kTransportError);
        } else {
            std::shared_ptr<net::WebSocketClient> ws = std::move(*opened);
            Connection connection(state, sender, options, ws, resumed);
            ended = co_await connection.run();
        }
        // A failed resume gives up its token, even if the socket never opened, so the next attempt
        // subscribes anew. If the server asked for another reconnect, ended is empty and the new
        // token stays.
        if (resumed && ended) state.reconnect_token.reset();
        // A requested reconnect is not a failure: no error status, a fixed short wait, and the
        // attempt count back at 0, so the next status reads "connecting".
        if (!ended) {
            state.attempt = 0;
            co_await async::sleep_for(options.reconnect_floor);
            continue;
        }
        co_await report_status(sender, kSource, "error", kTransport, *ended);
        // The delay is computed before the count is raised: the first failure waits with attempt
        // 0, the second with attempt 1. The increment saturates, so a long outage cannot wrap the
        // count back to 0.
        co_await async::sleep_for(async::backoff_delay(state.attempt, options.backoff_base,
                                                       options.backoff_base * 30));
        state.attempt = async::saturating_increment(state.attempt);
    }
}

asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch) {
    // Named first: g++ 12 destroys by-value arguments built inside a co_await
    // expression twice (here the default options and their texts).
    auto running = run(std::move(launch.url), std::move(launch.sender));
    co_await std::move(running);
}

}  // namespace korvanel::connectors::tasks::streamelements

namespace korvanel::connectors::tasks::streamelements {
// Both entries use kSource as their key, the same name that the status reports and raw frames of
// this task carry.
void register_streamelements_tasks() {
    runtime::connectors::register_task_factory(std::string(kSource), &run_task);
    runtime::connectors::register_payload_mapper(std::string(kSource), &connectors::streamelements::map_message);
}
}  // namespace korvanel::connectors::tasks::streamelements
