/*
 * Runs one page's socket session as a single loop over one bounded event queue. Separate
 * coroutines (a reader, a ticker and the feature's forwarders) turn their input into PageEvents,
 * and serve() takes these one by one and passes them to handle(), which sends or calls the
 * feature's hooks until one returns false. Forwarders and ticker stop through the shared `ended`
 * signal or when the queue refuses an event. Sends are bracketed by SendWatch fields so a detached
 * watcher can time them.
 */
#include "server/page_socket.h"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/task.h"
#include "runtime/app_runtime.h"
#include "server/blocking.h"
#include "server/handlers.h"
#include "server/language_routes.h"
#include "server/send_watch.h"

namespace korvanel::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Events waiting for the session; a source waits while it is full.
constexpr std::size_t kEventQueue = 32;

// A broadcast's values as the session's events: `outgoing` with the text
// `to_text` gives (none: not for the page), a lag, or the channel's end.
template <class T, class ToText>
asio::awaitable<void> forward_broadcast(typename async::Broadcast<T>::Receiver receiver, PageEvents out,
                                        async::ShutdownSignal ended, ToText to_text) {
    using namespace asio::experimental::awaitable_operators;
    // The wait for a value is raced against `ended`, but the send into the queue is not: there the
    // loop ends through a false result. An ended session gets no further event, not even
    // source_closed.
    for (;;) {
        auto next = receiver.recv();
        auto stop = ended.wait();
        auto item = co_await (std::move(next) || std::move(stop));
        // The operator flattens the item's alternatives beside the stop's.
        if (std::holds_alternative<std::monostate>(item)) co_return;
        PageEvent event;
        if (auto* value = std::get_if<T>(&item)) {
            std::optional<std::string> text = to_text(*value);
            // A skipped value never enters the queue, so unrelated broadcast traffic takes none of
            // its places.
            if (!text) continue;
            event.kind = PageEvent::Kind::outgoing;
            event.text = std::move(*text);
        } else if (std::holds_alternative<async::Lagged>(item)) {
            event.kind = PageEvent::Kind::lagged;
        } else {
            event.kind = PageEvent::Kind::source_closed;
        }
        // Noted before the event is moved into the queue. The end of the channel is still
        // delivered, since handle() ends the session on it, and the loop stops afterwards.
        const bool closed = event.kind == PageEvent::Kind::source_closed;
        const bool taken = co_await out.send(std::move(event));
        if (!taken || closed) co_return;
    }
}

template <class T, class ToText>
asio::awaitable<void> forward_receiver(async::Receiver<T> queue, PageEvents out, async::ShutdownSignal ended,
                                       ToText to_text) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto received = queue.receive();
        auto stop = ended.wait();
        auto next = co_await (std::move(received) || std::move(stop));
        // Index 1 is the `ended` wait. Index 0 holds the queue's optional, where an empty one
        // means the queue has closed.
        if (next.index() == 1) co_return;
        auto message = std::get<0>(std::move(next));
        PageEvent event;
        if (message) {
            event.kind = PageEvent::Kind::outgoing;
            event.text = to_text(std::move(*message));
        } else {
            event.kind = PageEvent::Kind::source_closed;
        }
        // Still correct after the move above: moving out the contents leaves the optional engaged,
        // so it is empty here just when the queue had closed.
        const bool closed = !message;
        const bool taken = co_await out.send(std::move(event));
        if (!taken || closed) co_return;
    }
}

// The first tick comes at once; a late one delays the next.
asio::awaitable<void> tick(PageEvents out, async::ShutdownSignal ended, Clock::duration every) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        PageEvent event;
        event.kind = PageEvent::Kind::tick;
        const bool taken = co_await out.send(std::move(event));
        if (!taken) co_return;
        // The pause starts once the queue has taken the tick. With a 10 s interval, a tick due at
        // 10 s that waits 4 s for room goes in at 14 s, and the next is due at 24 s.
        auto pause = async::sleep_for(every);
        auto stop = ended.wait();
        auto next = co_await (std::move(pause) || std::move(stop));
        if (next.index() == 1) co_return;
    }
}

// Binary messages are not part of any page's protocol and do not count as
// activity; a close, a read error or a message over the limit ends the page.
asio::awaitable<void> read_page(std::shared_ptr<WebSocketSession> socket, PageEvents out) {
    for (;;) {
        auto message = co_await socket->read();
        if (!message.ok()) break;
        if (!message->text) continue;
        PageEvent event;
        event.kind = PageEvent::Kind::page;
        event.text = std::move(message->data);
        const bool taken = co_await out.send(std::move(event));
        if (!taken) co_return;
    }
    // Reached after a failed read. The event goes through the queue like the rest, so page
    // messages queued before it are handled first unless one of them ends the session.
    PageEvent end;
    end.kind = PageEvent::Kind::page_ended;
    co_await out.send(std::move(end));
}

}  // namespace

asio::awaitable<void> forward_language(runtime::RealtimeReceiver receiver, PageEvents out,
                                       async::ShutdownSignal ended) {
    auto language = [](const runtime::RealtimeEnvelope& envelope) -> std::optional<std::string> {
        // The empty check comes first because an empty envelope has no type to ask for.
        if (!envelope || envelope.type() != "ui.language") return std::nullopt;
        return *envelope.text();
    };
    co_await forward_broadcast<runtime::RealtimeEnvelope>(std::move(receiver), std::move(out), std::move(ended),
                                                          language);
}

asio::awaitable<void> forward_messages(async::Broadcast<Json>::Receiver receiver, PageEvents out,
                                       async::ShutdownSignal ended) {
    auto written = [](const Json& message) -> std::optional<std::string> { return write_sorted(message); };
    co_await forward_broadcast<Json>(std::move(receiver), std::move(out), std::move(ended), written);
}

asio::awaitable<void> forward_queue(async::Receiver<std::string> queue, PageEvents out, async::ShutdownSignal ended) {
    auto as_is = [](std::string text) { return text; };
    co_await forward_receiver(std::move(queue), std::move(out), std::move(ended), as_is);
}

asio::awaitable<void> forward_queue(async::Receiver<Json> queue, PageEvents out, async::ShutdownSignal ended) {
    auto written = [](Json message) { return write_sorted(message); };
    co_await forward_receiver(std::move(queue), std::move(out), std::move(ended), written);
}

asio::awaitable<std::string> current_language_text(std::shared_ptr<runtime::AppRuntime> runtime) {
    // The job owns the runtime pointer, so the runtime outlives the read on the blocking pool,
    // whatever the caller does with its copy.
    auto job = [runtime = std::move(runtime)] { return write_sorted(language_routes::load_ui_language(runtime.get())); };
    co_return co_await run_blocking(std::move(job));
}

// The watch is shared rather than a plain member because the detached watcher keeps its own
// reference and may still run after the session is gone.
PageSocketSession::PageSocketSession(std::shared_ptr<WebSocketSession> socket, PageSocketLimits limits)
    : socket_(std::move(socket)), limits_(limits), watch_(std::make_shared<SendWatch>(limits.send_limit)) {}

PageSocketSession::~PageSocketSession() = default;

// A feature without a greeting goes straight on to its sources.
asio::awaitable<bool> PageSocketSession::greet() { co_return true; }

// Order matters here: watcher and reader first, then the greeting, then the activity times, then
// the sources and the ticker. Messages the page sends during the greeting wait in the queue and
// are handled once the loop starts. A failed greeting skips the sources but still runs the whole
// ending below.
asio::awaitable<void> PageSocketSession::serve() {
    auto [events_in, events] = async::make_channel<PageEvent>(kEventQueue);
    const auto executor = socket_->executor();
    asio::co_spawn(executor, watch_sends(socket_, watch_), asio::detached);
    // Read from the start: a page that leaves during the greeting is seen at once.
    asio::co_spawn(executor, read_page(socket_, events_in), asio::detached);
    bool open = co_await greet();
    if (open) {
        // Must be set before the first tick, which comes at once: measured from the default time
        // point, the silence limit could already have passed. Features may also ask for
        // connected_at() from start_sources on.
        last_activity_ = connected_at_ = Clock::now();
        start_sources(events_in, ended_.receiver());
        asio::co_spawn(executor, tick(events_in, ended_.receiver(), limits_.keep_alive), asio::detached);
        while (open) {
            std::optional<PageEvent> event = co_await events.receive();
            if (!event) break;
            open = co_await handle(std::move(*event));
        }
    }
    // Reached on each normal way out of the loop. The watcher and the sources are told first, then
    // the feature lets go while the socket still exists, and the abort comes last.
    watch_->finished = true;
    ended_.raise();
    let_go();
    // No close frame of our own: the connection just ends.
    socket_->abort();
}

asio::awaitable<bool> PageSocketSession::handle(PageEvent event) {
    switch (event.kind) {
        case PageEvent::Kind::outgoing: co_return co_await send(std::move(event.text));
        case PageEvent::Kind::lagged: co_return co_await on_lagged();
        // A text message does not count as a sign of life by itself; on_page has to call
        // note_activity() for that. Pongs are counted in on_tick().
        case PageEvent::Kind::page: co_return co_await on_page(std::move(event.text));
        case PageEvent::Kind::tick: co_return co_await on_tick();
        case PageEvent::Kind::source_closed:
        case PageEvent::Kind::page_ended: co_return false;
    }
    co_return false;
}

asio::awaitable<bool> PageSocketSession::on_tick() {
    const auto now = Clock::now();
    // Pongs arrive while the reader waits; they count from when they are seen.
    if (const auto pongs = socket_->pongs_received(); pongs != pongs_seen_) {
        pongs_seen_ = pongs;
        last_activity_ = now;
    }
    // Checked once per tick, so a silent page may stay up to one interval beyond the limit. With a
    // ping each 20 s and a limit of 50 s, a page silent from the start passes the ticks at 0, 20
    // and 40 s and is ended at 60 s.
    if (now - last_activity_ > limits_.silence_limit) co_return false;
    if (!still_wanted(now)) co_return false;
    // The time is read anew, since the ping begins after still_wanted() has run. Clearing
    // `sending` afterwards keeps the idle time between sends from counting against the page.
    watch_->sending = true;
    watch_->since = Clock::now();
    Status sent = co_await socket_->send_ping();
    watch_->sending = false;
    co_return sent.ok();
}

// Called from handle() or the feature's hooks, which the session awaits one at a time. That
// matters because the single pair of watch fields can describe just one send; overlapping sends
// would overwrite each other's start.
asio::awaitable<bool> PageSocketSession::send(std::string text) {
    watch_->sending = true;
    watch_->since = Clock::now();
    Status sent = co_await socket_->send_text(std::move(text));
    watch_->sending = false;
    co_return sent.ok();
}

asio::awaitable<bool> PageSocketSession::send_current_language(std::shared_ptr<runtime::AppRuntime> runtime) {
    // The read happens before the watch is set, so time spent on the blocking pool does not count
    // towards the send limit.
    std::string current = co_await current_language_text(std::move(runtime));
    co_return co_await send(std::move(current));
}

void PageSocketSession::note_activity() { last_activity_ = Clock::now(); }

}  // namespace korvanel::server
