// The emote-wall overlay socket: one session per open overlay page, fed by
// the engine's effect channel, with the page's rendering reports coming back.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_effects/engine.h"
#include "core/async/broadcast.h"
#include "core/async/channel.h"
#include "core/async/shutdown.h"
#include "core/async/task.h"
#include "core/json.h"
#include "runtime/app_runtime.h"
#include "server/chat_effects_routes.h"
#include "server/handlers.h"
#include "server/send_watch.h"
#include "server/state.h"

namespace korvanel::server::chat_effects_routes {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A page's message and each frame: reports are a few dozen bytes.
constexpr std::size_t kMaxPageMessage = 1024;
constexpr auto kKeepAlive = 10s;
constexpr auto kSilenceLimit = 35s;
constexpr auto kSendLimit = 2s;

using Clock = std::chrono::steady_clock;
using EffectReceiver = async::Broadcast<Json>::Receiver;

struct Event {
    enum class Kind { effect, lagged, channel_closed, page, page_ended, tick };
    Kind kind = Kind::tick;
    Json message;      // effect
    std::string text;  // page
};
using Events = async::Sender<Event>;

asio::awaitable<void> forward_effects(EffectReceiver receiver, Events out, async::ShutdownSignal ended) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto next = receiver.recv();
        auto stop = ended.wait();
        auto item = co_await (std::move(next) || std::move(stop));
        // The operator flattens the item's alternatives beside the stop's.
        if (std::holds_alternative<std::monostate>(item)) co_return;
        Event event;
        if (auto* value = std::get_if<Json>(&item)) {
            event.kind = Event::Kind::effect;
            event.message = std::move(*value);
        } else if (std::holds_alternative<async::Lagged>(item)) {
            event.kind = Event::Kind::lagged;
        } else {
            event.kind = Event::Kind::channel_closed;
        }
        const bool closed = event.kind == Event::Kind::channel_closed;
        const bool taken = co_await out.send(std::move(event));
        if (!taken || closed) co_return;
    }
}

asio::awaitable<void> tick(Events out, async::ShutdownSignal ended) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        Event event;
        event.kind = Event::Kind::tick;
        const bool taken = co_await out.send(std::move(event));
        if (!taken) co_return;
        auto pause = async::sleep_for(kKeepAlive);
        auto stop = ended.wait();
        auto next = co_await (std::move(pause) || std::move(stop));
        if (next.index() == 1) co_return;
    }
}

asio::awaitable<void> read_page(std::shared_ptr<WebSocketSession> socket, Events out) {
    for (;;) {
        auto message = co_await socket->read();
        if (!message.ok()) break;  // a close, an error or an oversized message
        if (!message->text) continue;
        Event event;
        event.kind = Event::Kind::page;
        event.text = std::move(message->data);
        const bool taken = co_await out.send(std::move(event));
        if (!taken) co_return;
    }
    Event end;
    end.kind = Event::Kind::page_ended;
    co_await out.send(std::move(end));
}

class EmoteWallSession {
public:
    EmoteWallSession(std::shared_ptr<runtime::AppRuntime> runtime, std::shared_ptr<WebSocketSession> socket)
        : runtime_(std::move(runtime)), wall_(runtime_->emote_wall), socket_(std::move(socket)) {}

    asio::awaitable<void> run() {
        auto [events_in, events] = async::make_channel<Event>(32);
        const auto executor = socket_->executor();
        last_pong_ = Clock::now();
        asio::co_spawn(executor, watch_sends(socket_, watch_), asio::detached);
        asio::co_spawn(executor, read_page(socket_, events_in), asio::detached);
        asio::co_spawn(executor, forward_effects(wall_->effect_channel().subscribe(), events_in, ended_.receiver()),
                       asio::detached);
        asio::co_spawn(executor, tick(events_in, ended_.receiver()), asio::detached);
        bool open = true;
        while (open) {
            std::optional<Event> event = co_await events.receive();
            if (!event) break;
            open = co_await handle(std::move(*event));
        }
        watch_->finished = true;
        // Drops the receiver, and with it this page from the outputs.
        ended_.raise();
        socket_->abort();
    }

private:
    asio::awaitable<bool> handle(Event event) {
        switch (event.kind) {
            case Event::Kind::effect: {
                std::string text = write_sorted(event.message);
                co_return co_await send(std::move(text));
            }
            case Event::Kind::lagged: {
                std::string reset = write_sorted(Json{{"type", "reset"}});
                co_return co_await send(std::move(reset));
            }
            case Event::Kind::page: handle_report(event.text); co_return true;
            case Event::Kind::tick: co_return co_await on_tick();
            case Event::Kind::channel_closed:
            case Event::Kind::page_ended: co_return false;
        }
        co_return false;
    }

    void handle_report(const std::string& text) {
        auto parsed = parse_json(text);
        if (!parsed.ok() || !parsed->is_object()) return;
        const auto type = parsed->find("type");
        const auto code = parsed->find("code");
        if (type == parsed->end() || !type->is_string() || *type != "report") return;
        if (code == parsed->end() || !code->is_string()) return;
        chat_effects::record_client_report(*wall_, code->get<std::string>());
    }

    asio::awaitable<bool> on_tick() {
        const auto now = Clock::now();
        if (const auto pongs = socket_->pongs_received(); pongs != pongs_seen_) {
            pongs_seen_ = pongs;
            last_pong_ = now;
        }
        if (now - last_pong_ > kSilenceLimit) co_return false;
        watch_->sending = true;
        watch_->since = Clock::now();
        Status sent = co_await socket_->send_ping();
        watch_->sending = false;
        co_return sent.ok();
    }

    asio::awaitable<bool> send(std::string text) {
        watch_->sending = true;
        watch_->since = Clock::now();
        Status sent = co_await socket_->send_text(std::move(text));
        watch_->sending = false;
        co_return sent.ok();
    }

    std::shared_ptr<runtime::AppRuntime> runtime_;
    std::shared_ptr<chat_effects::EmoteWallState> wall_;
    std::shared_ptr<WebSocketSession> socket_;
    std::shared_ptr<SendWatch> watch_ = std::make_shared<SendWatch>(kSendLimit);
    async::ShutdownSignal ended_ = async::ShutdownSignal::create();
    Clock::time_point last_pong_{};
    std::uint64_t pongs_seen_ = 0;
};

}  // namespace

Awaitable<Reply> upgrade_emote_wall(ServerState& state, Request& request) {
    if (!request.websocket_upgrade) co_return text_response(400, "Connection header did not include 'upgrade'");
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.runtime || !state.runtime->emote_wall) co_return feature_not_available();
    WebSocketUpgrade upgrade;
    upgrade.max_message_bytes = kMaxPageMessage;
    upgrade.run = [runtime = state.runtime](std::shared_ptr<WebSocketSession> socket) -> Awaitable<void> {
        auto session = std::make_shared<EmoteWallSession>(runtime, std::move(socket));
        co_await session->run();
    };
    co_return upgrade;
}

}  // namespace korvanel::server::chat_effects_routes
