// Broadcast channel with a fixed ring: every receiver sees every value sent
// after it subscribed, unless it falls more than `capacity` values behind;
// then its next recv() answers Lagged{missed} and it continues from the
// oldest value still kept. send() never waits, so a slow overlay page can
// never hold back the engine.
//
//   async::Broadcast<Envelope> realtime(512);
//   auto rx = realtime.subscribe();
//   for (;;) {
//       auto item = co_await rx.recv();
//       if (auto* v = std::get_if<Envelope>(&item)) ...
//       else if (std::holds_alternative<async::Closed>(item)) break;
//   }
//
// Copies of a Broadcast are more senders of the same ring; it closes when
// close() is called or the last sender is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/wait_core.h"

namespace korvanel::async {

struct Lagged {
    std::uint64_t missed = 0;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using BroadcastItem = std::variant<T, Lagged, Closed>;

namespace detail {
template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : ring(cap == 0 ? 1 : cap), core(WaitCore::create()) {}
    std::vector<std::optional<T>> ring;
    std::shared_ptr<WaitCore> core;
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    std::size_t receivers = 0;
    bool closed = false;

    // Under core->mutex(): the value takes the next place in the ring.
    void keep_locked(T value) {
        ring[next_seq % ring.size()] = std::move(value);
        ++next_seq;
    }
    std::uint64_t oldest_kept() const {
        return next_seq > ring.size() ? next_seq - ring.size() : 0;
    }
    void close() {
        std::lock_guard lock(core->mutex());
        if (closed) return;
        closed = true;
        core->notify_all_locked();
    }
};
template <class T>
struct BroadcastSenders {
    explicit BroadcastSenders(std::size_t capacity) : state(std::make_shared<BroadcastState<T>>(capacity)) {}
    BroadcastSenders(const BroadcastSenders&) = delete;
    BroadcastSenders& operator=(const BroadcastSenders&) = delete;
    std::shared_ptr<BroadcastState<T>> state;
    ~BroadcastSenders() { state->close(); }
};
}  // namespace detail

template <class T>
class Broadcast {
public:
    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                release();
                state_ = std::move(o.state_);
                next_ = o.next_;
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { release(); }

        // The next value, Lagged when values were overwritten before this
        // receiver read them, or Closed once the ring is closed and read out.
        asio::awaitable<BroadcastItem<T>> recv() {
            for (;;) {
                std::uint64_t seen;
                {
                    std::lock_guard lock(state_->core->mutex());
                    if (auto item = take_locked()) co_return std::move(*item);
                    seen = state_->core->generation();
                }
                co_await state_->core->changed_since(seen);
            }
        }

        // What recv() answers, and with a value also the values right after
        // it, up to `limit` in all, taken under one lock: a receiver that is
        // behind catches up without a lock round per value. A Lagged or
        // Closed notice comes alone.
        asio::awaitable<std::vector<BroadcastItem<T>>> recv_some(std::size_t limit) {
            for (;;) {
                std::uint64_t seen;
                {
                    std::lock_guard lock(state_->core->mutex());
                    if (auto item = take_locked()) {
                        std::vector<BroadcastItem<T>> out;
                        const bool value = item->index() == 0;
                        out.push_back(std::move(*item));
                        auto& s = *state_;
                        while (value && out.size() < limit && next_ < s.next_seq && next_ >= s.oldest_kept()) {
                            out.emplace_back(std::in_place_index<0>, *s.ring[next_ % s.ring.size()]);
                            ++next_;
                        }
                        co_return out;
                    }
                    seen = state_->core->generation();
                }
                co_await state_->core->changed_since(seen);
            }
        }

        // Like recv() without waiting: nullopt when nothing new is there yet.
        std::optional<BroadcastItem<T>> try_recv() {
            std::lock_guard lock(state_->core->mutex());
            return take_locked();
        }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
            : state_(std::move(s)), next_(next) {}
        std::optional<BroadcastItem<T>> take_locked() {
            auto& s = *state_;
            const std::uint64_t oldest = s.oldest_kept();
            if (next_ < oldest) {
                const std::uint64_t missed = oldest - next_;
                next_ = oldest;
                return BroadcastItem<T>(Lagged{missed});
            }
            if (next_ < s.next_seq) {
                const auto& slot = s.ring[next_ % s.ring.size()];
                ++next_;
                return BroadcastItem<T>(std::in_place_index<0>, *slot);
            }
            if (s.closed) return BroadcastItem<T>(Closed{});
            return std::nullopt;
        }
        void release() {
            if (!state_) return;
            std::lock_guard lock(state_->core->mutex());
            --state_->receivers;
        }
        std::shared_ptr<detail::BroadcastState<T>> state_;
        std::uint64_t next_ = 0;
    };

    explicit Broadcast(std::size_t capacity)
        : senders_(std::make_shared<detail::BroadcastSenders<T>>(capacity)) {}

    // Never waits. Returns how many receivers were subscribed (0: nobody
    // listens, the value is still kept in the ring).
    std::size_t send(T value) const {
        auto& s = *senders_->state;
        std::lock_guard lock(s.core->mutex());
        if (s.closed) return 0;
        s.keep_locked(std::move(value));
        s.core->notify_all_locked();
        return s.receivers;
    }

    // Sends the values in order with one wake-up of the receivers, who then
    // take them together: values that belong together (a donation's record
    // and the timer it moved) cost each receiver one wake-up, not one each.
    std::size_t send_all(std::vector<T> values) const {
        auto& s = *senders_->state;
        std::lock_guard lock(s.core->mutex());
        if (s.closed || values.empty()) return 0;
        for (auto& value : values) s.keep_locked(std::move(value));
        s.core->notify_all_locked();
        return s.receivers;
    }

    // A receiver that sees the values sent from now on.
    Receiver subscribe() const {
        auto& s = *senders_->state;
        std::lock_guard lock(s.core->mutex());
        ++s.receivers;
        return Receiver(senders_->state, s.next_seq);
    }

    std::size_t receiver_count() const {
        auto& s = *senders_->state;
        std::lock_guard lock(s.core->mutex());
        return s.receivers;
    }

    std::size_t capacity() const { return senders_->state->ring.size(); }

    void close() const { senders_->state->close(); }

private:
    std::shared_ptr<detail::BroadcastSenders<T>> senders_;
};

}  // namespace korvanel::async
