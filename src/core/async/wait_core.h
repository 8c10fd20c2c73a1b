// The one parking primitive behind the channels, the broadcast ring, the
// shutdown signal and task joins: an event count. A coroutine reads the
// generation under the mutex while it checks its condition, and then waits
// for the generation to move on; a change made under the same mutex bumps
// the generation and wakes every parked waiter, so no wake-up is ever lost
// between the check and the wait.
//
// A parked wait honours its coroutine's cancellation slot (TaskHandle::abort,
// the losing branch of `a || b`): it completes with operation_aborted, which
// use_awaitable throws as boost::system::system_error. So does a wait whose
// wake-up was already on its way when the cancellation came, so that a
// channel's losing receive never takes a value only to have it dropped.
//
// A waiter may name what it waits for as a mask of topics (one bit each):
// notify_locked(topics) then wakes only the waiters whose mask meets it, so
// a change that concerns few of them does not wake them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace korvanel::async {

namespace asio = boost::asio;

class WaitCore : public std::enable_shared_from_this<WaitCore> {
    struct Waiter {
        std::uint64_t id;
        std::uint64_t topics;
        asio::any_io_executor executor;
        asio::any_completion_handler<void(boost::system::error_code)> handler;
    };

public:
    // The core's lock. Waiters woken under it are handed to their executors
    // by unlock(), once the lock is let go: posting takes the io scheduler's
    // own lock and may wake an idle worker, and done under this lock the
    // woken sessions found it still held by the sender and went to sleep on
    // it again. Outside it, an executor that has stopped may also destroy
    // what is posted on the spot (the parked coroutine, whose destructors may
    // take this same lock) without deadlocking.
    class Mutex {
    public:
        void lock() { mu_.lock(); }
        bool try_lock() { return mu_.try_lock(); }
        void unlock() {
            if (woken_.empty()) [[likely]] {
                mu_.unlock();
                return;
            }
            unlock_and_wake();
        }

    private:
        friend class WaitCore;
        void unlock_and_wake();
        std::mutex mu_;
        std::list<Waiter> woken_;
    };

    static std::shared_ptr<WaitCore> create() { return std::shared_ptr<WaitCore>(new WaitCore()); }
    ~WaitCore();

    Mutex& mutex() { return mu_; }
    // Read under mutex().
    std::uint64_t generation() const { return generation_; }
    // Waits with this mask are woken by every notice.
    static constexpr std::uint64_t every_topic = ~std::uint64_t{0};
    // Call with mutex() held: moves the generation on and wakes every waiter
    // (its wake-up leaves when the lock is let go).
    void notify_all_locked();
    // Call with mutex() held: moves the generation on and wakes the waiters
    // whose topics meet `topics`; the others stay parked.
    void notify_locked(std::uint64_t topics);
    // Resolves once generation() differs from `seen` (at once when it already
    // does) and, parked, once a notice meets `topics`. Call without holding
    // mutex().
    asio::awaitable<void> changed_since(std::uint64_t seen, std::uint64_t topics = every_topic);

private:
    WaitCore() = default;
    struct WakeBatch;
    void park(std::uint64_t seen, std::uint64_t topics, asio::any_io_executor ex,
              asio::any_completion_handler<void(boost::system::error_code)> handler);
    void cancel(std::uint64_t id);
    // Waiters woken by one post.
    static constexpr std::size_t kWokenPerPost = 8;
    // Posts the waiters, a few to a post; never under the mutex.
    static void wake(std::list<Waiter>& woken);
    // Posted to the waiter's executor.
    static void complete(Waiter w, boost::system::error_code ec);
    // Run at once when already on the waiter's executor (or it is free to
    // enter from here); posted otherwise. Never under the mutex.
    static void resume(Waiter w, boost::system::error_code ec);

    Mutex mu_;
    std::uint64_t generation_ = 0;
    std::uint64_t next_id_ = 0;
    std::list<Waiter> waiters_;
};

}  // namespace korvanel::async
