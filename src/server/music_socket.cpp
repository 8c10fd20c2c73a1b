// /ws/music: the music overlay page (an OBS browser source, or the preview
// player inside the dashboard). One session per page: it registers the page
// with the music transport, greets it with its owner id and the interface
// language, forwards what the transport queues for it and hands its answers
// back, keeps the connection alive with pings, and lets the page go when
// the connection ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/channel.h"
#include "core/async/shutdown.h"
#include "core/async/task.h"
#include "core/json.h"
#include "donation_music/transport/music_transport.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime_channel.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/language_routes.h"
#include "server/send_watch.h"
#include "server/state.h"

namespace korvanel::server::music_routes {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Page answers are a few hundred bytes; a message or frame over this ends
// the session.
constexpr std::size_t kMaxPageMessage = 2048;
constexpr auto kKeepAlive = 10s;
constexpr auto kSilenceLimit = 30s;
constexpr auto kSendLimit = 5s;
using Clock = std::chrono::steady_clock;

struct Event {
    enum class Kind { language, lagged, realtime_closed, queued, queue_closed, page, page_ended, tick };
    Kind kind = Kind::tick;
    std::shared_ptr<const std::string> envelope;
    std::string text;  // queued or page
};
using Events = async::Sender<Event>;

asio::awaitable<void> forward_realtime(runtime::RealtimeReceiver receiver, Events out, async::ShutdownSignal ended) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto item = co_await (receiver.recv() || ended.wait());
        if (std::holds_alternative<std::monostate>(item)) co_return;
        Event event;
        if (auto* envelope = std::get_if<runtime::RealtimeEnvelope>(&item)) {
            if (!*envelope || envelope->type() != "ui.language") continue;
            event.kind = Event::Kind::language;
            event.envelope = envelope->text();
        } else if (std::holds_alternative<async::Lagged>(item)) {
            event.kind = Event::Kind::lagged;
        } else {
            event.kind = Event::Kind::realtime_closed;
        }
        const bool closed = event.kind == Event::Kind::realtime_closed;
        const bool taken = co_await out.send(std::move(event));
        if (!taken || closed) co_return;
    }
}

asio::awaitable<void> forward_queue(async::Receiver<std::string> queue, Events out, async::ShutdownSignal ended) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto next = co_await (queue.receive() || ended.wait());
        if (next.index() == 1) co_return;
        auto message = std::get<0>(std::move(next));
        Event event;
        event.kind = message ? Event::Kind::queued : Event::Kind::queue_closed;
        if (message) event.text = std::move(*message);
        const bool closed = !message;
        const bool taken = co_await out.send(std::move(event));
        if (!taken || closed) co_return;
    }
}

// The first tick comes at once; a late one delays the next.
asio::awaitable<void> tick(Events out, async::ShutdownSignal ended) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        Event event;
        event.kind = Event::Kind::tick;
        const bool taken = co_await out.send(std::move(event));
        if (!taken) co_return;
        auto next = co_await (async::sleep_for(kKeepAlive) || ended.wait());
        if (next.index() == 1) co_return;
    }
}

// Binary messages are not part of the page's protocol and do not count as
// activity; a close, a read error or a message over the limit ends it.
asio::awaitable<void> read_page(std::shared_ptr<WebSocketSession> socket, Events out) {
    for (;;) {
        auto message = co_await socket->read();
        if (!message.ok()) break;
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

class MusicPageSession {
public:
    MusicPageSession(std::shared_ptr<runtime::AppRuntime> runtime, std::shared_ptr<WebSocketSession> socket,
                     bool preview)
        : runtime_(std::move(runtime)),
          transport_(runtime_->music_transport),
          socket_(std::move(socket)),
          preview_(preview) {}

    asio::awaitable<void> run() {
        auto connection = transport_->output_connected(preview_);
        if (!connection) {
            // A seventeenth page, or a closing program: dropped without a word.
            socket_->abort();
            co_return;
        }
        owner_ = connection->owner;
        auto realtime = runtime::subscribe(runtime_->realtime);
        auto [events_in, events] = async::make_channel<Event>(32);
        const auto executor = socket_->executor();
        asio::co_spawn(executor, watch_sends(socket_, watch_), asio::detached);

        Json welcome = Json::object();
        welcome["type"] = "music.welcome";
        welcome["owner"] = owner_;
        std::string welcome_text = write_sorted(welcome);
        bool open = co_await send(std::move(welcome_text));
        if (open) {
            last_activity_ = Clock::now();
            auto language_job = [runtime = runtime_] {
                return write_sorted(language_routes::load_ui_language(runtime.get()));
            };
            std::string language = co_await run_blocking(std::move(language_job));
            // The language has no time limit of its own.
            Status sent = co_await socket_->send_text(std::move(language));
            open = sent.ok();
        }
        if (open) {
            asio::co_spawn(executor, read_page(socket_, events_in), asio::detached);
            asio::co_spawn(executor, forward_realtime(std::move(realtime), events_in, ended_.receiver()),
                           asio::detached);
            asio::co_spawn(executor, forward_queue(std::move(connection->queue), events_in, ended_.receiver()),
                           asio::detached);
            asio::co_spawn(executor, tick(events_in, ended_.receiver()), asio::detached);
            while (open) {
                std::optional<Event> event = co_await events.receive();
                if (!event) break;
                open = co_await handle(std::move(*event));
            }
        }
        watch_->finished = true;
        ended_.raise();
        transport_->output_disconnected(owner_);
        socket_->abort();
    }

private:
    asio::awaitable<bool> handle(Event event) {
        switch (event.kind) {
            case Event::Kind::language: {
                std::string text = *event.envelope;
                co_return co_await send(std::move(text));
            }
            case Event::Kind::lagged: {
                auto job = [runtime = runtime_] {
                    return write_sorted(language_routes::load_ui_language(runtime.get()));
                };
                std::string current = co_await run_blocking(std::move(job));
                co_return co_await send(std::move(current));
            }
            case Event::Kind::queued: co_return co_await send(std::move(event.text));
            case Event::Kind::page: {
                last_activity_ = Clock::now();
                // Anything that is no answer is dropped without a word.
                if (auto reply = donation_music::transport::read_stage_reply(event.text); reply.ok()) {
                    (void)transport_->deliver_stage_reply(owner_, std::move(*reply));
                }
                co_return true;
            }
            case Event::Kind::tick: co_return co_await on_tick();
            case Event::Kind::realtime_closed:
            case Event::Kind::queue_closed:
            case Event::Kind::page_ended: co_return false;
        }
        co_return false;
    }

    asio::awaitable<bool> on_tick() {
        const auto now = Clock::now();
        if (const auto pongs = socket_->pongs_received(); pongs != pongs_seen_) {
            pongs_seen_ = pongs;
            last_activity_ = now;
        }
        if (now - last_activity_ > kSilenceLimit) co_return false;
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
    std::shared_ptr<donation_music::transport::MusicTransport> transport_;
    std::shared_ptr<WebSocketSession> socket_;
    bool preview_ = false;
    std::string owner_;
    std::shared_ptr<SendWatch> watch_ = std::make_shared<SendWatch>(kSendLimit);
    async::ShutdownSignal ended_ = async::ShutdownSignal::create();
    Clock::time_point last_activity_{};
    std::uint64_t pongs_seen_ = 0;
};

}  // namespace

Awaitable<Reply> music_socket_handler(ServerState& state, Request& request) {
    if (!request.websocket_upgrade) co_return text_response(400, "Connection header did not include 'upgrade'");
    auto preview = request.query_value("preview");
    if (!preview.ok()) co_return query_refusal(preview.error().message());
    if (*preview && **preview != "true" && **preview != "false") {
        co_return query_refusal("preview: expected true or false");
    }
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.runtime || !state.runtime->music_transport) co_return feature_not_available();
    WebSocketUpgrade upgrade;
    upgrade.max_message_bytes = kMaxPageMessage;
    upgrade.run = [runtime = state.runtime,
                   flag = preview->value_or("false") == "true"](std::shared_ptr<WebSocketSession> socket)
        -> Awaitable<void> {
        auto session = std::make_shared<MusicPageSession>(runtime, std::move(socket), flag);
        co_await session->run();
    };
    co_return upgrade;
}

}  // namespace korvanel::server::music_routes
