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
//
// Topics: a value whose type has a member `broadcast_topic()` belongs to that
// topic (a number below 64; 64 or more: to every receiver), any other value
// to every receiver. A receiver takes the topics of its interest (all, until
// set_interest narrows it): the others pass it by without waking it and
// without a copy, and its Lagged counts only overwritten values it would
// have taken.
//
//   auto rx = realtime.subscribe();
//   rx.set_interest(async::broadcast_topic_bit(kTimer) | async::broadcast_topic_bit(kLanguage));
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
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

// A receiver's interest: bit n takes topic n.
using BroadcastTopics = std::uint64_t;
inline constexpr BroadcastTopics all_broadcast_topics = ~BroadcastTopics{0};
// The topic of a value every receiver takes, whatever its interest.
inline constexpr std::uint8_t every_receiver_topic = 64;
constexpr BroadcastTopics broadcast_topic_bit(std::uint8_t topic) {
    return topic < every_receiver_topic ? BroadcastTopics{1} << topic : all_broadcast_topics;
}

namespace detail {
template <class T>
std::uint8_t topic_of(const T& value) {
    if constexpr (requires {
                      { value.broadcast_topic() } -> std::convertible_to<std::uint8_t>;
                  }) {
        return std::min<std::uint8_t>(static_cast<std::uint8_t>(value.broadcast_topic()), every_receiver_topic);
    } else {
        return every_receiver_topic;
    }
}

inline bool takes(BroadcastTopics interest, std::uint8_t topic) {
    return topic >= every_receiver_topic || ((interest >> topic) & 1U) != 0;
}

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap)
        : ring(cap == 0 ? 1 : cap), topics(ring.size(), every_receiver_topic), core(WaitCore::create()) {}
    std::vector<std::optional<T>> ring;
    std::vector<std::uint8_t> topics;  // of the value in the same place
    std::shared_ptr<WaitCore> core;
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    // Values sent so far per topic (the last place: every receiver's), so a
    // receiver that lags learns how many of its own it missed.
    std::array<std::uint64_t, every_receiver_topic + 1> sent_by_topic{};
    std::size_t receivers = 0;
    // Receivers whose interest holds each topic.
    std::array<std::size_t, every_receiver_topic> takers{};
    bool closed = false;

    // Under the mutex: a receiver's interest joins (+1) or leaves (-1).
    void count_takers_locked(BroadcastTopics interest, int change) {
        for (BroadcastTopics bits = interest; bits != 0; bits &= bits - 1) {
            takers[std::countr_zero(bits)] += static_cast<std::size_t>(change);
        }
    }

    // Under core->mutex(): the value takes the next place in the ring; the
    // receivers to wake are those of its topic.
    BroadcastTopics keep_locked(T value) {
        const std::uint8_t topic = topic_of(value);
        const std::size_t place = next_seq % ring.size();
        ring[place] = std::move(value);
        topics[place] = topic;
        ++sent_by_topic[topic];
        ++next_seq;
        return broadcast_topic_bit(topic);
    }
    void notify_locked(BroadcastTopics woken) {
        if (woken == all_broadcast_topics) core->notify_all_locked();
        else core->notify_locked(woken);
    }
    std::uint64_t oldest_kept() const {
        return next_seq > ring.size() ? next_seq - ring.size() : 0;
    }
    // Under the mutex: how many values sent before `seq` (not older than the
    // oldest kept) the interest takes.
    std::uint64_t taken_before_locked(BroadcastTopics interest, std::uint64_t seq) const {
        if (interest == all_broadcast_topics) return seq;
        std::uint64_t sent = sent_by_topic[every_receiver_topic];
        for (BroadcastTopics bits = interest; bits != 0; bits &= bits - 1) sent += sent_by_topic[std::countr_zero(bits)];
        for (std::uint64_t later = seq; later < next_seq; ++later) {
            if (takes(interest, topics[later % ring.size()])) --sent;
        }
        return sent;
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
        Receiver(Receiver&& o) noexcept
            : state_(std::move(o.state_)), next_(o.next_), interest_(o.interest_), taken_(o.taken_),
              missed_(o.missed_), waiting_(o.waiting_) {}
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                release();
                state_ = std::move(o.state_);
                next_ = o.next_;
                interest_ = o.interest_;
                taken_ = o.taken_;
                missed_ = o.missed_;
                waiting_ = o.waiting_;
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
                BroadcastTopics interest;
                {
                    std::lock_guard lock(state_->core->mutex());
                    if (auto item = take_locked()) co_return std::move(*item);
                    seen = state_->core->generation();
                    interest = interest_;
                    waiting_ = true;
                }
                co_await state_->core->changed_since(seen, interest);
                waiting_ = false;
            }
        }

        // What recv() answers, and with a value also the values right after
        // it, up to `limit` in all, taken under one lock: a receiver that is
        // behind catches up without a lock round per value. A Lagged or
        // Closed notice comes alone.
        asio::awaitable<std::vector<BroadcastItem<T>>> recv_some(std::size_t limit) {
            for (;;) {
                std::uint64_t seen;
                BroadcastTopics interest;
                {
                    std::lock_guard lock(state_->core->mutex());
                    if (auto item = take_locked()) {
                        std::vector<BroadcastItem<T>> out;
                        const bool value = item->index() == 0;
                        out.push_back(std::move(*item));
                        auto& s = *state_;
                        while (value && out.size() < limit && next_ < s.next_seq) {
                            const std::size_t place = next_ % s.ring.size();
                            ++next_;
                            if (!detail::takes(interest_, s.topics[place])) continue;
                            ++taken_;
                            out.emplace_back(std::in_place_index<0>, *s.ring[place]);
                        }
                        co_return out;
                    }
                    seen = state_->core->generation();
                    interest = interest_;
                    waiting_ = true;
                }
                co_await state_->core->changed_since(seen, interest);
                waiting_ = false;
            }
        }

        // Like recv() without waiting: nullopt when nothing new is there yet.
        std::optional<BroadcastItem<T>> try_recv() {
            std::lock_guard lock(state_->core->mutex());
            return take_locked();
        }

        // The topics this receiver takes from its place on; values of other
        // topics are passed by. Call from where this receiver is read (its
        // strand): a wait parked under the former interest is woken to wait
        // again under the new one.
        void set_interest(BroadcastTopics interest) {
            std::lock_guard lock(state_->core->mutex());
            if (interest == interest_) return;
            auto& s = *state_;
            settle_lag_locked();
            s.count_takers_locked(interest_, -1);
            s.count_takers_locked(interest, +1);
            interest_ = interest;
            taken_ = s.taken_before_locked(interest, next_);
            if (waiting_) s.core->notify_all_locked();
        }
        BroadcastTopics interest() const { return interest_; }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next, BroadcastTopics interest,
                 std::uint64_t taken)
            : state_(std::move(s)), next_(next), interest_(interest), taken_(taken) {}
        // Under the mutex: when values were overwritten before this receiver
        // read them, counts those it would have taken and moves on to the
        // oldest kept.
        void settle_lag_locked() {
            auto& s = *state_;
            const std::uint64_t oldest = s.oldest_kept();
            if (next_ >= oldest) return;
            const std::uint64_t taken = s.taken_before_locked(interest_, oldest);
            missed_ += taken - taken_;
            taken_ = taken;
            next_ = oldest;
        }
        std::optional<BroadcastItem<T>> take_locked() {
            auto& s = *state_;
            settle_lag_locked();
            if (missed_ > 0) {
                const std::uint64_t missed = missed_;
                missed_ = 0;
                return BroadcastItem<T>(Lagged{missed});
            }
            while (next_ < s.next_seq) {
                const std::size_t place = next_ % s.ring.size();
                ++next_;
                if (!detail::takes(interest_, s.topics[place])) continue;
                ++taken_;
                return BroadcastItem<T>(std::in_place_index<0>, *s.ring[place]);
            }
            if (s.closed) return BroadcastItem<T>(Closed{});
            return std::nullopt;
        }
        void release() {
            if (!state_) return;
            std::lock_guard lock(state_->core->mutex());
            --state_->receivers;
            state_->count_takers_locked(interest_, -1);
        }
        std::shared_ptr<detail::BroadcastState<T>> state_;
        std::uint64_t next_ = 0;
        BroadcastTopics interest_ = all_broadcast_topics;
        std::uint64_t taken_ = 0;   // values before next_ that the interest takes
        std::uint64_t missed_ = 0;  // overwritten before they were read, not yet told
        bool waiting_ = false;
    };

    explicit Broadcast(std::size_t capacity)
        : senders_(std::make_shared<detail::BroadcastSenders<T>>(capacity)) {}

    // Never waits. Returns how many receivers were subscribed (0: nobody
    // listens, the value is still kept in the ring).
    std::size_t send(T value) const {
        auto& s = *senders_->state;
        std::lock_guard lock(s.core->mutex());
        if (s.closed) return 0;
        s.notify_locked(s.keep_locked(std::move(value)));
        return s.receivers;
    }

    // Sends the values in order with one wake-up of the receivers, who then
    // take them together: values that belong together (a donation's record
    // and the timer it moved) cost each receiver one wake-up, not one each.
    std::size_t send_all(std::vector<T> values) const {
        auto& s = *senders_->state;
        std::lock_guard lock(s.core->mutex());
        if (s.closed || values.empty()) return 0;
        BroadcastTopics woken = 0;
        for (auto& value : values) woken |= s.keep_locked(std::move(value));
        s.notify_locked(woken);
        return s.receivers;
    }

    // A receiver that sees the values sent from now on.
    Receiver subscribe() const {
        auto& s = *senders_->state;
        std::lock_guard lock(s.core->mutex());
        ++s.receivers;
        s.count_takers_locked(all_broadcast_topics, +1);
        return Receiver(senders_->state, s.next_seq, all_broadcast_topics, s.next_seq);
    }

    std::size_t receiver_count() const {
        auto& s = *senders_->state;
        std::lock_guard lock(s.core->mutex());
        return s.receivers;
    }

    // How many receivers take values of the topic now: a sender may leave
    // out a value that nobody would read.
    std::size_t receivers_taking(std::uint8_t topic) const {
        auto& s = *senders_->state;
        std::lock_guard lock(s.core->mutex());
        return topic < every_receiver_topic ? s.takers[topic] : s.receivers;
    }

    std::size_t capacity() const { return senders_->state->ring.size(); }

    void close() const { senders_->state->close(); }

private:
    std::shared_ptr<detail::BroadcastSenders<T>> senders_;
};

}  // namespace korvanel::async
