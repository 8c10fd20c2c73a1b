// Two small signals between tasks, beside the channels:
//
// Watch<T>: a single-value cell that any number of tasks wait on. publish()
// replaces the value and wakes every waiter; a waiter that was busy sees only
// the newest value (values in between are not queued).
//
//   async::Watch<std::uint64_t> generation(0);
//   std::uint64_t seen = generation.version();
//   co_await generation.changed(seen);      // resolves once published again
//
// Notify: a wake-up with one stored permit. A notify() with no waiter is kept
// for the next wait(), and several notify() calls collapse into one.
//
// Copies of either share one cell. Both are safe from any thread; a blocking
// thread (the runtime's shutdown) may wait on a Watch with wait_blocking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/async/wait_core.h"

namespace korvanel::async {

template <class T>
class Watch {
public:
    explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

    void publish(T value) const {
        {
            std::lock_guard lock(state_->core->mutex());
            state_->value = std::move(value);
            ++state_->version;
            state_->core->notify_all_locked();
        }
        state_->blocking.notify_all();
    }

    T current() const {
        std::lock_guard lock(state_->core->mutex());
        return state_->value;
    }

    // Counts the publications; a waiter keeps the last one it saw.
    std::uint64_t version() const {
        std::lock_guard lock(state_->core->mutex());
        return state_->version;
    }

    // Resolves once the value was published after `seen` (at once when it
    // already was), sets `seen` to the new version and answers the value.
    // Cancellable like every wait of the kit.
    asio::awaitable<T> changed(std::uint64_t& seen) const {
        for (;;) {
            std::uint64_t generation;
            {
                std::lock_guard lock(state_->core->mutex());
                if (state_->version != seen) {
                    seen = state_->version;
                    co_return state_->value;
                }
                generation = state_->core->generation();
            }
            co_await state_->core->changed_since(generation);
        }
    }

    // Blocks the calling thread until pred(value) holds or `limit` passes;
    // answers whether it held.
    template <class Pred>
    bool wait_blocking(Pred pred, std::chrono::steady_clock::duration limit) const {
        std::unique_lock lock(state_->core->mutex());
        return state_->blocking.wait_for(lock, limit, [&] { return pred(state_->value); });
    }

private:
    struct State {
        explicit State(T v) : value(std::move(v)) {}
        std::shared_ptr<WaitCore> core = WaitCore::create();
        std::condition_variable_any blocking;  // waits on core->mutex()
        T value;
        std::uint64_t version = 0;
    };
    std::shared_ptr<State> state_;
};

class Notify {
public:
    Notify() : state_(std::make_shared<State>()) {}

    void notify() const {
        std::lock_guard lock(state_->core->mutex());
        state_->permit = true;
        state_->core->notify_all_locked();
    }

    // Takes the stored permit, waiting for one when there is none.
    asio::awaitable<void> wait() const {
        for (;;) {
            std::uint64_t generation;
            {
                std::lock_guard lock(state_->core->mutex());
                if (std::exchange(state_->permit, false)) co_return;
                generation = state_->core->generation();
            }
            co_await state_->core->changed_since(generation);
        }
    }

    // Takes the stored permit without waiting; false when there was none.
    bool try_take() const {
        std::lock_guard lock(state_->core->mutex());
        return std::exchange(state_->permit, false);
    }

private:
    struct State {
        std::shared_ptr<WaitCore> core = WaitCore::create();
        bool permit = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace korvanel::async
