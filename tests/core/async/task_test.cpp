/*
 * Tests spawned tasks and their handles, the runtime that runs them, and the retry delay helpers.
 * An abort only asks a task to end, so the tests follow it with a join, driven through block_on,
 * whose time limit turns a stuck task into a failed status. The runtime tests check that blocking
 * jobs run on a pool apart from the io threads, that their results and exceptions come back to the
 * awaiting coroutine, and that a hook prepares each thread before it works.
 */
#include "core/async/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "core/async/channel.h"
#include "core/async/io_runtime.h"

namespace korvanel::async {
namespace {

using namespace std::chrono_literals;

TEST(TaskHandle, AbortEndsASleepingTaskAndJoinSucceeds) {
    IoRuntime rt;
    bool reached_end = false;
    auto task = spawn(rt.executor(), [](bool& end) -> asio::awaitable<void> {
        co_await sleep_for(60s);
        end = true;
    }(reached_end));
    std::this_thread::sleep_for(10ms);
    task.abort();
    EXPECT_TRUE(rt.block_on(task.join(2s)).ok());
    EXPECT_TRUE(task.is_finished());
    // A plain bool is enough because it is read only after the join has seen the task end.
    EXPECT_FALSE(reached_end);
}

TEST(TaskHandle, AbortReachesATaskParkedOnAChannel) {
    IoRuntime rt;
    auto [tx, rx] = make_channel<int>(1);
    auto task = spawn(rt.executor(), [](Receiver<int> rx) -> asio::awaitable<void> {
        co_await rx.receive();
    }(rx));
    // tx stays alive and sends nothing, so the abort is the only thing that can end the receive.
    std::this_thread::sleep_for(10ms);
    task.abort();
    EXPECT_TRUE(rt.block_on(task.join(2s)).ok());
}

TEST(TaskHandle, JoinTimesOutWhileTheTaskRuns) {
    IoRuntime rt;
    auto task = spawn(rt.executor(), sleep_for(60s));
    auto s = rt.block_on(task.join(20ms));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), "task_join_timeout");
    // A join that times out leaves the task running and the handle usable, so the task can still
    // be aborted and joined again.
    task.abort();
    EXPECT_TRUE(rt.block_on(task.join(2s)).ok());
}

TEST(TaskHandle, OutcomeCarriesTheBodysErrorOrEscapedException) {
    IoRuntime rt;
    auto failing = spawn(rt.executor(), []() -> asio::awaitable<Status> {
        co_return Error("source_failed", "boom");
    }());
    auto throwing = spawn(rt.executor(), []() -> asio::awaitable<void> {
        throw std::runtime_error("bad");
        // Never reached, but it makes the lambda a coroutine; without it the exception would leave
        // the call itself, before spawn had a task to record it in.
        co_return;
    }());
    EXPECT_EQ(rt.block_on(failing.join(2s)).error().code(), "source_failed");
    EXPECT_EQ(rt.block_on(throwing.join(2s)).error().code(), "task_failed");
    // A handle with no task counts as finished, and aborting it must do nothing.
    TaskHandle empty;
    EXPECT_TRUE(empty.is_finished());
    empty.abort();
}

TEST(IoRuntime, RunBlockingRunsOffTheIoThreadsAndHandsBackTheResult) {
    IoRuntime rt({.worker_threads = 2, .blocking_threads = 1});
    auto r = rt.block_on([](IoRuntime& rt) -> asio::awaitable<Result<std::thread::id>> {
        co_return co_await rt.run_blocking([]() -> Result<std::thread::id> { return std::this_thread::get_id(); });
    }(rt));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(rt.io().get_executor().running_in_this_thread() == false);
    auto io_thread = rt.block_on([]() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
    EXPECT_NE(*r, io_thread);
    // Awaited directly, the job's exception reaches the caller with its own type; in a spawned
    // task it would become the task_failed error.
    EXPECT_THROW(rt.block_on(rt.run_blocking([] { throw std::runtime_error("x"); })), std::runtime_error);
}

// A task aborted while its blocking job runs waits for the job and then ends
// as aborted; the cancellation never escapes on the pool thread, which would
// end the program. Both the plain and the raced form (a limit beside the job).
TEST(IoRuntime, AbortDuringABlockingJobEndsTheTaskNotTheProgram) {
    // Two pool threads: a cancellation handed to the pool runs beside the job.
    IoRuntime rt({.worker_threads = 2, .blocking_threads = 2});
    for (const bool raced : {false, true}) {
        SCOPED_TRACE(raced ? "raced against a limit" : "plain");
        std::atomic<bool> job_started{false};
        std::atomic<bool> after_job{false};
        auto body = [](IoRuntime& rt, std::atomic<bool>& started, std::atomic<bool>& after,
                       bool raced) -> asio::awaitable<void> {
            auto job = [&started] {
                started = true;
                // Long enough for the abort to arrive while the job runs, and longer than the 20
                // ms limit, so the limit ends first in the raced form.
                std::this_thread::sleep_for(150ms);
                return 7;
            };
            if (raced) {
                using namespace asio::experimental::awaitable_operators;
                auto work = rt.run_blocking(std::move(job));
                auto limit = sleep_for(20ms);
                (void)co_await (std::move(work) || std::move(limit));
            } else {
                (void)co_await rt.run_blocking(std::move(job));
            }
            // Outlasts the 5 s join below, so a task that missed the abort fails the join instead
            // of ending normally.
            co_await sleep_for(60s);
            after = true;
        };
        auto task = spawn(rt.executor(), body(rt, job_started, after_job, raced));
        while (!job_started) std::this_thread::sleep_for(1ms);
        task.abort();
        // The task holds references to this pass's job_started and after_job, so it must have
        // ended before they go out of scope.
        EXPECT_TRUE(rt.block_on(task.join(5s)).ok());
        EXPECT_FALSE(after_job);
        // The pool still takes work: its thread did not die with the cancellation.
        EXPECT_EQ(rt.block_on(rt.run_blocking([] { return 3; })), 3);
    }
}

// One flag per thread: the hook sets it only for the thread it runs on, so a job that reads false
// is on a thread whose hook has not run. The atomic counter adds up the starts of all threads.
thread_local bool t_started = false;
std::atomic<int> g_thread_starts{0};
void mark_thread_started() {
    t_started = true;
    ++g_thread_starts;
}

// The program prepares each thread's crash handlers there: work that finds
// its thread unprepared could die of a stack overflow without its marker.
TEST(IoRuntime, EveryThreadRunsTheStartHookBeforeAnyOfItsWork) {
    g_thread_starts = 0;
    {
        IoRuntime rt({.worker_threads = 3, .blocking_threads = 2, .thread_start = &mark_thread_started});
        // Posted at once, while the threads may still be starting.
        constexpr int kJobs = 64;
        std::atomic<int> done{0}, unprepared{0};
        for (int i = 0; i < kJobs; ++i) {
            auto job = [&] {
                if (!t_started) ++unprepared;
                // Counted after the check, so once done reaches 128 (64 jobs on each executor)
                // every check is in and no job will still touch these locals.
                ++done;
            };
            asio::post(rt.executor(), job);
            asio::post(rt.blocking_executor(), job);
        }
        while (done < 2 * kJobs) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(unprepared, 0);
        EXPECT_FALSE(t_started) << "the thread that made the runtime is its own";
    }
    // Read after the runtime is destroyed: 3 workers and 2 pool threads make 5 starts, even if
    // some thread never got a job.
    EXPECT_EQ(g_thread_starts, 5);
}

struct BackoffCase {
    std::uint32_t attempt;
    long long seconds;
};
class Backoff : public ::testing::TestWithParam<BackoffCase> {};
TEST_P(Backoff, DoublesFromOneSecondAndStopsAtThirty) {
    EXPECT_EQ(backoff_delay(GetParam().attempt), std::chrono::seconds(GetParam().seconds));
}
// The delay is 2 to the power of the attempt, in seconds, capped at 30: attempt 4 gives 16, and
// attempt 5 would give 32 and so gives 30. The largest counter value checks that the doubling does
// not overflow.
INSTANTIATE_TEST_SUITE_P(Table, Backoff,
                         ::testing::Values(BackoffCase{0, 1}, BackoffCase{1, 2}, BackoffCase{2, 4}, BackoffCase{3, 8},
                                           BackoffCase{4, 16}, BackoffCase{5, 30}, BackoffCase{6, 30},
                                           BackoffCase{UINT32_MAX, 30}));

// At its maximum the counter stays put; wrapping to 0 would drop the delay from 30 seconds back to
// 1.
TEST(Backoff, CounterSaturates) {
    EXPECT_EQ(saturating_increment(UINT32_MAX), UINT32_MAX);
    EXPECT_EQ(saturating_increment(4), 5u);
}

}  // namespace
}  // namespace korvanel::async
