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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

}  // namespace korvanel::async
