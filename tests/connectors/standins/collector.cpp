/*
 * Receives the messages that tasks send and keeps them for the test thread. A coroutine on the
 * runtime takes each message from the channel, reduces it to a Seen and appends it to seen_ under
 * mutex_, then wakes waiters through changed_. The waiting calls test the whole list so far, so a
 * message that came before the wait still counts. The runtime has to outlive the collector, whose
 * close() waits for that coroutine.
 */
#include "standins/collector.h"

#include <thread>
#include <variant>

namespace korvanel::connectors::standins {

namespace {

namespace msg = runtime::connectors::message;

Seen summarize(runtime::connectors::ConnectorMessage& m) {
    Seen s;
    s.at = std::chrono::steady_clock::now();
    if (m.is<msg::Status>()) {
        auto& v = m.as<msg::Status>();
        // Filled by position, so the order must match the fields of Seen. s.at is read before the
        // assignment and so keeps the arrival time.
        s = Seen{"status", v.source, v.status, v.transport, v.error, v.attempt, v.event, {}, {}, false, {}, {}, s.at};
    } else if (m.is<msg::RawFrame>()) {
        auto& v = m.as<msg::RawFrame>();
        s.kind = "raw";
        s.source = v.source;
        s.transport = v.transport;
        s.event_type = v.event_type;
        s.external_id = v.external_id;
        s.normalized = v.normalized;
        s.payload = v.payload;
    } else if (m.is<msg::Event>()) {
        s.kind = "event";
        s.money = *m.as<msg::Event>().event;
        s.external_id = s.money->external_id;
    } else if (m.is<msg::EnrichmentEvent>()) {
        s.kind = "enrichment";
        s.money = *m.as<msg::EnrichmentEvent>().event;
        s.external_id = s.money->external_id;
    } else if (m.is<msg::Cursor>()) {
        s.kind = "cursor";
        s.source = m.as<msg::Cursor>().source;
        s.external_id = m.as<msg::Cursor>().cursor;
    } else {
        s.kind = "other";
    }
    return s;
}

}  // namespace

Collector::Collector(async::IoRuntime& io) {
    auto [tx, rx] = async::make_channel<runtime::connectors::ConnectorMessage>(2048);
    sender_ = std::move(tx);
    auto drain = [](runtime::connectors::ConnectorReceiver rx, Collector* self) -> boost::asio::awaitable<void> {
        for (;;) {
            // The lock is taken only after the message is there, so it is never held while the
            // coroutine is suspended.
            auto m = co_await rx.receive();
            if (!m) co_return;
            Seen s = summarize(*m);
            std::lock_guard lock(self->mutex_);
            self->seen_.push_back(std::move(s));
            self->changed_.notify_all();
        }
    };
    drainer_ = async::spawn(io.executor(), drain(std::move(rx), this));
}

Collector::~Collector() { close(); }

void Collector::close() {
    drainer_.abort();
    // The coroutine writes through a raw pointer to this object, so it gets up to one second to
    // end before the members go away.
    for (int i = 0; i < 200 && !drainer_.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// `done` runs with mutex_ held and must not call messages() or another wait, which would lock it
// again.
bool Collector::wait_for(const std::function<bool(const std::vector<Seen>&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(seen_); });
}

std::vector<Seen> Collector::messages() {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::size_t Collector::count(const std::vector<Seen>& seen, std::string_view kind,
                             const std::optional<std::string>& status) {
    std::size_t n = 0;
    for (const auto& s : seen) {
        if (s.kind == kind && (!status || s.status == *status)) ++n;
    }
    return n;
}

bool Collector::wait_count(std::string_view kind, std::size_t n, std::optional<std::string> status,
                           std::chrono::milliseconds limit) {
    // At least n, not exactly n, because more messages may arrive before the waiting thread wakes.
    return wait_for([&](const std::vector<Seen>& seen) { return count(seen, kind, status) >= n; }, limit);
}

}  // namespace korvanel::connectors::standins
