// /ws: the realtime channel of the dashboard and the overlay pages. A session
// subscribes first, sends the page's snapshot, then forwards the envelopes
// that concern its page; one that falls behind gets a fresh snapshot instead
// of what it missed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "core/async/task.h"
#include <boost/asio/this_coro.hpp>

#include "core/async/channel.h"
#include "core/time.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime_channel.h"
#include "server/blocking.h"
#include "server/guards.h"
#include "server/handlers.h"
#include "server/language_routes.h"
#include "server/overlay_realtime.h"
#include "server/state.h"
#include "server/system_routes.h"

namespace korvanel::server {

namespace asio = boost::asio;

namespace {

using overlay_realtime::OverlayKind;
constexpr std::size_t kMaxClientMessage = 16 * 1024;

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A page's state as one message, with the timer state inside it.
struct Snapshot {
    std::string text;
    std::optional<runtime::TimerStamp> timer;
};

Awaitable<std::optional<Snapshot>> build_snapshot(std::shared_ptr<runtime::AppRuntime> runtime,
                                                  std::optional<OverlayKind> kind) {
    auto job = [runtime, kind]() -> std::optional<Snapshot> {
        auto document = state_for_view(kind, *runtime);
        if (!document.ok()) return std::nullopt;
        Snapshot snapshot;
        if (const auto timer = document->find("timer"); timer != document->end()) {
            snapshot.timer = runtime::timer_stamp_of(*timer);
        }
        nlohmann::json message = {
            {"language", language_routes::current_ui_language(runtime.get())},
            {"payload", std::move(*document)},
            {"sentAt", time::format_rfc3339_shortest(time::now_utc_precise())},
            {"type", "state.snapshot"},
        };
        snapshot.text = dump(message);
        return snapshot;
    };
    co_return co_await run_blocking(std::move(job));
}

// The page a hello names, or none for any other message.
std::optional<std::string> hello_page(const std::string& text) {
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto type = value.find("type");
    const auto page = value.find("page");
    if (type == value.end() || !type->is_string() || *type != "client.hello") return std::nullopt;
    if (page == value.end() || !page->is_string()) return std::nullopt;
    return page->get<std::string>();
}

// What the session handles next: an envelope or a client message. Both
// sources feed one queue, so the session waits in one place and writes to
// its connection from one place.
using Item = async::BroadcastItem<runtime::RealtimeEnvelope>;
struct Input {
    bool from_client = false;
    std::vector<Item> items;          // in the ring's order
    std::optional<std::string> text;  // none: the client side ended
};

// Envelopes taken from the ring in one go: a session that is behind takes
// what is kept in a few takes of the ring's lock instead of one per envelope.
constexpr std::size_t kTakeAtOnce = 64;

// The page a session serves; both of its coroutines run on the connection's
// strand, so they share it without a lock.
using SharedKind = std::shared_ptr<std::optional<OverlayKind>>;

Awaitable<void> forward_envelopes(runtime::RealtimeReceiver receiver, std::shared_ptr<async::Channel<Input>> queue,
                                  SharedKind kind) {
    for (;;) {
        std::vector<Item> taken = co_await receiver.recv_some(kTakeAtOnce);
        Input input;
        bool closed = false;
        for (auto& item : taken) {
            // What the page does not show never takes a place in the queue:
            // an overlay shows a few kinds of envelope among many, and a
            // queue full of the others is how a session falls behind.
            if (const auto* envelope = std::get_if<runtime::RealtimeEnvelope>(&item)) {
                if (!*envelope) continue;
                if (*kind && !overlay_realtime::event_matches_overlay(**kind, *envelope)) continue;
            }
            closed = closed || std::holds_alternative<async::Closed>(item);
            input.items.push_back(std::move(item));
        }
        if (input.items.empty()) continue;
        const bool queued = co_await queue->send(std::move(input));
        if (closed || !queued) break;
    }
}

Awaitable<void> read_client(std::shared_ptr<WebSocketSession> socket, std::shared_ptr<async::Channel<Input>> queue) {
    for (;;) {
        auto message = co_await socket->read();
        Input input;
        input.from_client = true;
        if (message.ok() && !message->text) continue;
        if (message.ok()) input.text = std::move(message->data);
        const bool ended = !input.text.has_value();
        const bool queued = co_await queue->send(std::move(input));
        if (ended || !queued) break;
    }
}

}  // namespace

Awaitable<void> run_overlay_socket(std::shared_ptr<runtime::AppRuntime> runtime,
                                   std::shared_ptr<WebSocketSession> socket, std::optional<std::string> view) {
    auto receiver = runtime::subscribe(runtime->realtime);
    auto kind = std::make_shared<std::optional<OverlayKind>>(view ? overlay_realtime::overlay_kind_for_path(*view)
                                                                   : std::nullopt);
    std::optional<std::string> presence;

    // Results of co_await live in variables of the whole function: g++ 12
    // mishandles temporaries and condition variables around co_await.
    bool open = true;
    Status sent;
    // The timer state the page shows last. Envelopes still waiting from
    // before a snapshot hold older states of the timer; sent after it, they
    // would turn the page's timer back until the ring caught up again.
    std::optional<runtime::TimerStamp> shown;
    std::optional<Snapshot> snapshot = co_await build_snapshot(runtime, *kind);
    if (snapshot) {
        shown = std::move(snapshot->timer);
        sent = co_await socket->send_text(std::move(snapshot->text));
        open = sent.ok();
    }

    // The subscription came first; envelopes published meanwhile wait in it.
    auto queue = std::make_shared<async::Channel<Input>>(16);
    const auto executor = socket->executor();
    auto forwarder = async::spawn(executor, forward_envelopes(std::move(receiver), queue, kind));
    asio::co_spawn(executor, read_client(socket, queue), asio::detached);

    // Whatever is already queued is handled with the input that woke the
    // session, and the envelopes among it leave as one burst of messages:
    // a session that fell behind catches up in a few writes instead of one
    // per envelope. A session still lags when its page reads too slowly:
    // the forwarder then waits for room and the ring moves on without it.
    std::vector<std::shared_ptr<const std::string>> burst;
    std::optional<Input> input;
    bool ending = false;
    while (open && !ending) {
        input = co_await queue->receive();
        if (!input) break;
        for (; input && open && !ending; input = queue->try_receive()) {
            if (input->from_client) {
                if (!input->text) {
                    ending = true;  // closed, ended or over the limit
                } else if (auto page = hello_page(*input->text)) {
                    if (presence) runtime::update_client_presence(*runtime, *presence);
                    presence = runtime::classify_client_path(*runtime, *page);
                    *kind = overlay_realtime::overlay_kind_for_path(*page);
                }
                continue;
            }
            for (std::size_t i = 0; i < input->items.size() && open && !ending; ++i) {
                auto* broadcast = &input->items[i];
                if (auto* envelope = std::get_if<runtime::RealtimeEnvelope>(broadcast)) {
                    // Queued before a hello changed the page.
                    if (*kind && !overlay_realtime::event_matches_overlay(**kind, *envelope)) continue;
                    if (const auto* stamp = envelope->timer()) {
                        if (shown && stamp->older_than(shown->session_id, shown->version)) continue;
                        // Into the text already held: no allocation per envelope.
                        if (!shown) shown.emplace();
                        shown->session_id.assign(stamp->session_id);
                        shown->version = stamp->version;
                    }
                    burst.push_back(envelope->text());
                    continue;
                }
                // A snapshot follows the envelopes that came before the notice.
                if (!burst.empty()) {
                    sent = co_await socket->send_texts(std::move(burst));
                    burst.clear();
                    open = sent.ok();
                    if (!open) break;
                }
                if (std::holds_alternative<async::Lagged>(*broadcast)) {
                    snapshot = co_await build_snapshot(runtime, *kind);
                    if (snapshot) {
                        if (snapshot->timer) shown = std::move(snapshot->timer);
                        sent = co_await socket->send_text(std::move(snapshot->text));
                        open = sent.ok();
                    }
                } else {
                    ending = true;  // the channel closed
                }
            }
        }
        if (open && !burst.empty()) {
            sent = co_await socket->send_texts(std::move(burst));
            burst.clear();
            open = sent.ok();
        }
    }
    if (presence) runtime::update_client_presence(*runtime, *presence);
    queue->close_and_discard();
    forwarder.abort();
}

Awaitable<Reply> overlay_socket_handler(ServerState& state, Request& request) {
    if (!request.websocket_upgrade) co_return text_response(400, "Connection header did not include 'upgrade'");
    auto view = request.query_value("view");
    if (!view.ok()) co_return query_refusal(view.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    if (!state.runtime) co_return feature_not_available();
    WebSocketUpgrade upgrade;
    upgrade.max_message_bytes = kMaxClientMessage;
    upgrade.run = [runtime = state.runtime, view = *view](std::shared_ptr<WebSocketSession> socket) {
        return run_overlay_socket(runtime, std::move(socket), view);
    };
    co_return upgrade;
}

}  // namespace korvanel::server
