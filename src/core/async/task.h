// Handles of spawned coroutines, cancellable sleeps and the reconnect
// back-off.
//
//   auto task = async::spawn(rt.executor(), run_source(...));
//   ...
//   task.abort();                                  // cancels its current wait
//   Status s = co_await task.join(std::chrono::seconds(3));
//
// spawn() runs the coroutine on a strand of its own, so abort() can deliver
// the cancellation safely from any thread. Cancellation makes the task's
// current co_await throw boost::system::system_error(operation_aborted) (and
// every later one, as asio's awaitable does once cancelled); a task that
// ends that way counts as finished successfully.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.h"

namespace boost::asio {
class io_context;
}

namespace korvanel::async {

namespace asio = boost::asio;

class TaskHandle {
public:
    // An empty handle counts as a finished task.
    TaskHandle() = default;

    // Asks the task to stop at its current (or next) wait. Idempotent; safe
    // from any thread.
    void abort() const;
    bool is_finished() const;
    // The task's outcome: success, the Status it returned, or "task_failed"
    // with the text of an exception that escaped it. When `limit` passes
    // first: "task_join_timeout" (the task keeps running).
    asio::awaitable<Status> join(std::chrono::milliseconds limit) const;
    // Outcome once finished; "task_running" before.
    Status outcome() const;

    struct State;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> body);
TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<Status> body);
TaskHandle spawn(asio::io_context& io, asio::awaitable<void> body);
TaskHandle spawn(asio::io_context& io, asio::awaitable<Status> body);

// Waits `d` on the calling coroutine's executor; throws operation_aborted when
// the coroutine is cancelled meanwhile.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Reconnect back-off: min(base * 2^min(attempt, max_doublings), cap). With
// the defaults attempt 0..4 give 1, 2, 4, 8, 16 s and 5 and above 30 s.
// Saturating: no overflow for any attempt.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt,
                                        std::chrono::milliseconds base = std::chrono::milliseconds(1000),
                                        std::chrono::milliseconds cap = std::chrono::milliseconds(30000),
                                        std::uint32_t max_doublings = 6);
// attempt + 1, staying at its largest value instead of wrapping.
constexpr std::uint32_t saturating_increment(std::uint32_t attempt) {
    return attempt == UINT32_MAX ? attempt : attempt + 1;
}

// Runs `work` on a strand of the caller's executor and answers what it does.
// For a race or a join of the awaitable operators (|| and &&) that may be
// awaited outside a strand: their parallel group starts its operations before
// it registers its cancellation handler, so on the io threads an operation
// that completes at once on another thread ends the group under its launch,
// which then writes into freed memory. On a strand nothing of the group runs
// beside its launch.
template <class T>
asio::awaitable<T> on_strand(asio::awaitable<T> work) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
    } else {
        // co_spawn holds its answer in a default-made value; a Result has none.
        auto run = [work = std::move(work)]() mutable -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(work);
        };
        co_return std::move(*co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable));
    }
}

}  // namespace korvanel::async
