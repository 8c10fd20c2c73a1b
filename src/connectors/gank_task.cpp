#include "connectors/gank_task.h"

#include <memory>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <unicode/unistr.h>

#include "connectors/gank.h"
#include "connectors/tasks/fields.h"
#include "connectors/tasks/kit.h"
#include "core/async/channel.h"
#include "core/async/task.h"
#include "core/net/websocket_client.h"

namespace korvanel::connectors::tasks::gank {

namespace {

// Coroutine calls that take arguments by value are made in two steps (the
// awaitable named, then awaited): g++ 12 destroys by-value arguments built
// inside a co_await expression twice, which frees what the callee moved out.

namespace asio = boost::asio;
using runtime::connectors::ConnectorSender;
using connectors::gank::kSource;

struct Tick {};
using Incoming = std::variant<Result<net::WebSocketMessage>, Tick>;

// The cancellation signals of one connection's helpers. Each helper holds
// them until it ends: a cancelled read completes after the connection loop
// has returned, and its slot must still point at a live signal.
struct HelperSignals {
    asio::cancellation_signal reader;
    asio::cancellation_signal ticker;
};
struct StopHelpers {
    std::shared_ptr<HelperSignals> signals;
    ~StopHelpers() {
        signals->reader.emit(asio::cancellation_type::terminal);
        signals->ticker.emit(asio::cancellation_type::terminal);
    }
};

// A cancelled read closes the socket, so one read stays outstanding beside
// the connection loop, which takes frames and ping ticks from one channel.
asio::awaitable<void> gank_read_frames(std::shared_ptr<net::WebSocketClient> ws, async::Sender<Incoming> out,
                                       std::shared_ptr<HelperSignals> keep) {
    for (;;) {
        auto frame = co_await ws->read(std::nullopt);
        const bool ok = frame.ok();
        Incoming item(std::move(frame));
        auto queueing = out.send(std::move(item));
        const bool sent = co_await std::move(queueing);
        if (!ok || !sent) co_return;
    }
}

// The first tick at once, then one per period.
asio::awaitable<void> gank_tick(async::Sender<Incoming> out, std::chrono::milliseconds period,
                                std::shared_ptr<HelperSignals> keep) {
    for (;;) {
        if (out.is_closed()) co_return;
        (void)out.try_send(Incoming(Tick{}));
        co_await async::sleep_for(period);
    }
}

std::string utf8_replacing(std::string_view bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
    return out;
}

asio::awaitable<void> handle_frame(const ConnectorSender& sender, std::string text) {
    auto parsed = parse_peer_json(text);
    const std::string transport(kTransport);
    if (!parsed.ok()) {
        Json payload = std::move(text);
        std::optional<std::string> event_type("parse_error");
        std::optional<std::string> no_id;
        std::optional<runtime::MoneyEvent> no_event;
        auto emitting = emit_money_event(sender, kSource, transport, std::move(event_type), std::move(no_id),
                                  std::move(payload), std::move(no_event));
        co_await std::move(emitting);
        co_return;
    }
    Json value = std::move(parsed.value());
    auto event = connectors::gank::map_donation(value);
    std::optional<std::string> event_type = first_string_field(value, {"eventType", "event", "type"});
    std::optional<std::string> external_id;
    if (event) external_id = event->external_id;
    auto emitting = emit_money_event(sender, kSource, transport, std::move(event_type), std::move(external_id),
                                     std::move(value), std::move(event));
    co_await std::move(emitting);
}

// One connection from "live" to its end; gives the error code it ended with.
asio::awaitable<std::string> run_connection(std::shared_ptr<net::WebSocketClient> ws, const ConnectorSender& sender,
                                            const GankOptions& options) {
    auto [tx, rx] = async::make_channel<Incoming>(64);
    StopHelpers stop{std::make_shared<HelperSignals>()};
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, gank_read_frames(ws, tx, stop.signals),
                   asio::bind_cancellation_slot(stop.signals->reader.slot(), asio::detached));
    asio::co_spawn(ex, gank_tick(tx, options.ping_period, stop.signals),
                   asio::bind_cancellation_slot(stop.signals->ticker.slot(), asio::detached));
    tx = {};
    bool ping_outstanding = false;
    std::uint64_t pongs_at_ping = 0;
    for (;;) {
        auto incoming = co_await rx.receive();
        if (!incoming) co_return "gank_socket_closed";
        if (std::holds_alternative<Tick>(*incoming)) {
            // A connection that stopped answering pings is dead even when the
            // operating system has not noticed yet.
            if (ping_outstanding && ws->pongs_received() == pongs_at_ping) co_return "gank_socket_pong_timeout";
            pongs_at_ping = ws->pongs_received();
            auto pinged = co_await ws->ping();
            if (!pinged.ok()) co_return "gank_socket_ping_failed";
            ping_outstanding = true;
            continue;
        }
        auto& frame = std::get<0>(*incoming);
        if (!frame.ok()) {
            co_return frame.error().code() == "websocket_closed" ? "gank_socket_closed" : "gank_socket_transport_error";
        }
        std::string text = frame->binary ? utf8_replacing(frame->data) : std::move(frame->data);
        auto handling = handle_frame(sender, std::move(text));
        co_await std::move(handling);
    }
}

}  // namespace

asio::awaitable<void> run(std::string overlay_url, ConnectorSender sender, GankOptions options) {
    const std::string transport(kTransport);
    const auto user_id = connectors::gank::parse_overlay_url(overlay_url);
    if (!user_id) {
        std::optional<std::string> code("invalid_gank_overlay_url");
        auto reporting = report_status(sender, kSource, "error", transport, std::move(code));
        co_await std::move(reporting);
        co_return;
    }
    const std::string url = connectors::gank::media_share_socket_url(*user_id, options.socket_origin);
    // Counted after each wait and never reset: the waits of one task's life
    // are 1, 2, 4, 8, 16 and then 30 seconds.
    std::uint32_t attempt = 0;
    for (;;) {
        const std::string_view status = attempt == 0 ? "connecting" : "reconnecting";
        auto announcing = report_status(sender, kSource, status, transport);
        co_await std::move(announcing);
        net::HeaderList no_headers;  // Gank wants nothing but the handshake's own headers
        auto connecting = net::WebSocketClient::connect(url, std::move(no_headers), options.connect_limit);
        auto connected = co_await std::move(connecting);
        std::string failure;
        if (!connected.ok()) {
            failure = "gank_socket_connect_failed";
        } else {
            std::shared_ptr<net::WebSocketClient> ws(std::move(connected.value()));
            auto reporting = report_status(sender, kSource, "live", transport);
            co_await std::move(reporting);
            auto connection = run_connection(ws, sender, options);
            failure = co_await std::move(connection);
        }
        std::optional<std::string> code(std::move(failure));
        auto failing = report_status(sender, kSource, "error", transport, std::move(code));
        co_await std::move(failing);
        const auto delay = async::backoff_delay(attempt, options.backoff_base, options.backoff_base * 30);
        co_await async::sleep_for(delay);
        attempt = async::saturating_increment(attempt);
        // Shut down meanwhile: nothing would receive what a new connection brings.
        if (sender.is_closed()) co_return;
    }
}

asio::awaitable<void> run_task(runtime::connectors::TaskLaunch launch) {
    auto running = run(std::move(launch.url), std::move(launch.sender));
    co_await std::move(running);
}

void register_gank() {
    runtime::connectors::register_task_factory(std::string(kSource), &run_task);
    runtime::connectors::register_payload_mapper("gank_webhook", &connectors::gank::map_membership);
}

}  // namespace korvanel::connectors::tasks::gank
