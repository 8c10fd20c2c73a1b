// /ws: the realtime channel of the dashboard and the overlay pages. A session
// subscribes first, sends the page's snapshot, then forwards the envelopes
// that concern its page; one that falls behind gets a fresh snapshot instead
// of what it missed.

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/broadcast.h"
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

using Item = async::BroadcastItem<runtime::RealtimeEnvelope>;

// Envelopes taken from the ring in one go: a session that is behind takes
// what is kept in a few takes of the ring's lock instead of one per envelope.
constexpr std::size_t kTakeAtOnce = 64;
// A session whose last two sends came closer together than this (a burst
// of donations, not a stream's pace) lets the rest of the interval pass
// before it reads the ring again, so that one write carries what several
// donations published. Each write woke the page's reader and went through
// loopback's whole stack; with fifty pages under a burst those writes were
// the io workers' largest cost. Donations at a live stream's pace never
// wait.
constexpr auto kBusyInterval = std::chrono::milliseconds(2);

// What the session's two coroutines share; both run on the connection's
// strand, so they share it without a lock.
struct Session {
    explicit Session(runtime::RealtimeReceiver rx) : receiver(std::move(rx)) {}
    // Its interest follows `kind`: a page is not woken for envelopes it
    // never takes (a timer page for the alert queue's snapshots).
    runtime::RealtimeReceiver receiver;
    std::optional<OverlayKind> kind;      // the page served, from the path or the last hello
    std::optional<std::string> presence;  // the client kind counted present
    bool ending = false;                  // hellos no longer count
    asio::cancellation_signal stop_forwarding;
};

// Envelopes go from the ring straight to the connection: its write layer
// takes a burst in at once and sends it while the ring is read again, so
// no queue between the two is needed to keep the session from falling
// behind. A session still lags when its page reads too slowly: its writes
// then wait for room and the ring moves on without it.
Awaitable<void> forward_envelopes(std::shared_ptr<runtime::AppRuntime> runtime,
                                  std::shared_ptr<WebSocketSession> socket, std::shared_ptr<Session> session,
                                  std::optional<runtime::TimerStamp> shown) {
    // Results of co_await live in variables of the whole function: g++ 12
    // mishandles temporaries and condition variables around co_await.
    Status sent;
    std::optional<Snapshot> snapshot;
    std::vector<std::shared_ptr<const std::string>> burst;
    asio::steady_timer hold(co_await asio::this_coro::executor);
    std::chrono::steady_clock::time_point last_send{};
    bool busy = false;
    // After each send: whether it came close behind the one before.
    auto note_send = [&] {
        const auto now = std::chrono::steady_clock::now();
        busy = now - last_send < kBusyInterval;
        last_send = now;
    };
    for (;;) {
        if (busy) {
            boost::system::error_code ec;
            hold.expires_at(last_send + kBusyInterval);
            co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;  // the page went away
        }
        std::vector<Item> taken = co_await session->receiver.recv_some(kTakeAtOnce);
        for (auto& item : taken) {
            if (auto* envelope = std::get_if<runtime::RealtimeEnvelope>(&item)) {
                if (!*envelope) continue;
                if (session->kind && !overlay_realtime::event_matches_overlay(*session->kind, *envelope)) continue;
                // The timer state the page shows last. Envelopes published
                // before a snapshot hold older states of the timer; sent
                // after it, they would turn the page's timer back until the
                // ring caught up again.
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
                if (!sent.ok()) co_return;
                note_send();
            }
            if (!std::holds_alternative<async::Lagged>(item)) co_return;  // the channel closed
            snapshot = co_await build_snapshot(runtime, session->kind);
            if (snapshot) {
                if (snapshot->timer) shown = std::move(snapshot->timer);
                sent = co_await socket->send_text(std::move(snapshot->text));
                if (!sent.ok()) co_return;
            }
        }
        if (!burst.empty()) {
            sent = co_await socket->send_texts(std::move(burst));
            burst.clear();
            if (!sent.ok()) co_return;
            note_send();
        }
    }
}

// Hellos name the page; the client's side ending (closed, ended or over the
// limit) ends the session.
Awaitable<void> read_client(std::shared_ptr<runtime::AppRuntime> runtime, std::shared_ptr<WebSocketSession> socket,
                            std::shared_ptr<Session> session) {
    for (;;) {
        auto message = co_await socket->read();
        if (!message.ok() || session->ending) break;
        if (!message->text) continue;
        auto page = hello_page(message->data);
        if (!page) continue;
        if (session->presence) runtime::update_client_presence(*runtime, *session->presence);
        session->presence = runtime::classify_client_path(*runtime, *page);
        session->kind = overlay_realtime::overlay_kind_for_path(*page);
        session->receiver.set_interest(overlay_realtime::realtime_interest(session->kind));
    }
    session->stop_forwarding.emit(asio::cancellation_type::terminal);
}

}  // namespace

Awaitable<void> run_overlay_socket(std::shared_ptr<runtime::AppRuntime> runtime,
                                   std::shared_ptr<WebSocketSession> socket, std::optional<std::string> view) {
    auto session = std::make_shared<Session>(runtime::subscribe(runtime->realtime));
    session->kind = view ? overlay_realtime::overlay_kind_for_path(*view) : std::nullopt;
    session->receiver.set_interest(overlay_realtime::realtime_interest(session->kind));

    std::optional<runtime::TimerStamp> shown;
    std::optional<Snapshot> snapshot = co_await build_snapshot(runtime, session->kind);
    bool open = true;
    if (snapshot) {
        shown = std::move(snapshot->timer);
        Status sent = co_await socket->send_text(std::move(snapshot->text));
        open = sent.ok();
    }
    if (open) {
        // The subscription came first; envelopes published meanwhile wait in it.
        const auto executor = socket->executor();
        asio::co_spawn(executor, read_client(runtime, socket, session), asio::detached);
        auto forwarding = forward_envelopes(runtime, socket, session, std::move(shown));
        // Cancelled when the client's side ends: its wait on the ring (or a
        // write) is where it stops.
        auto ended = co_await asio::co_spawn(
            executor, std::move(forwarding),
            asio::bind_cancellation_slot(session->stop_forwarding.slot(), asio::as_tuple(asio::use_awaitable)));
        (void)ended;
    }
    session->ending = true;
    // The reading side may outlive this one; the ring no longer keeps count
    // of a session that has stopped reading it.
    session->receiver = runtime::RealtimeReceiver{};
    if (session->presence) runtime::update_client_presence(*runtime, *session->presence);
}

Awaitable<Reply> overlay_socket_handler(ServerState& state, Request& request) {
    if (!request.websocket_upgrade) co_return text_response(400, "Connection header did not include 'upgrade'");
    auto view = request.query_value("view");
    if (!view.ok()) co_return query_refusal(view.error().message());
    if (auto refused = check_route_guards(state, request)) co_return *refused;
    WebSocketUpgrade upgrade;
    upgrade.max_message_bytes = kMaxClientMessage;
    upgrade.run = [runtime = state.runtime, view = *view](std::shared_ptr<WebSocketSession> socket) {
        return run_overlay_socket(runtime, std::move(socket), view);
    };
    co_return upgrade;
}

}  // namespace korvanel::server
