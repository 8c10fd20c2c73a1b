// The process's asynchronous runtime: one io_context run by a worker thread
// per core (all tasks and HTTP handlers), and a separate thread pool for
// blocking work (SQLite, file scans, libcurl calls) so that it never stalls
// the io_context threads.
//
// A g++ 12 fault to know when writing coroutines here: a capturing lambda
// passed as a temporary to asio::async_initiate inside a co_await expression
// is destroyed twice. Name the lambda first. Likewise keep co_await out of
// if/while conditions and test macros (name the result first).
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvanel::async {

namespace asio = boost::asio;

struct IoRuntimeOptions {
    // 0: one per core, capped at 4. The work is I/O-bound: with 50 overlay
    // pages connected, 8 workers on 8 cores carried about a tenth fewer
    // donations a second than 4 (more wake-ups of idle threads, more lock
    // hand-overs), and a streamer's PC has a game and an encoder to run.
    unsigned worker_threads = 0;
    // 0: 4 threads; the store has one connection, so more rarely helps.
    unsigned blocking_threads = 0;
    // Runs first on every thread the runtime starts, io workers and blocking
    // pool alike, before any of their work: the program gives each thread
    // its crash handlers' signal stack there.
    void (*thread_start)() = nullptr;
};

// Starts `count` threads of the caller's own on `pool`, a pool made with no
// threads (asio::thread_pool(0)): each takes `name` (at most 15 characters,
// for a crash report to say which thread failed), runs `thread_start` first
// when given, then the pool's work until the pool is stopped. The caller
// joins or detaches them.
std::vector<std::thread> start_pool_threads(asio::thread_pool& pool, unsigned count, const char* name,
                                            void (*thread_start)());

class IoRuntime {
public:
    explicit IoRuntime(IoRuntimeOptions options = {});
    IoRuntime(const IoRuntime&) = delete;
    IoRuntime& operator=(const IoRuntime&) = delete;
    ~IoRuntime();  // stop() and join()

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool::executor_type blocking_executor() { return pool_.get_executor(); }

    // Stops the io_context (pending handlers are abandoned) and the pool.
    void stop();
    // Waits for every worker and pool thread. Never call from one of them.
    void join();

    // Runs f() on the blocking pool and resumes the caller on its own
    // executor with f's result. An exception thrown by f is rethrown in the
    // caller. Not cancellable once started: f runs to its end.
    template <class F>
    auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            // The job is named before the co_await: g++ 12 destroys a
            // capturing lambda temporary built inside the co_await twice.
            auto job = [f = std::move(f)]() mutable -> asio::awaitable<void> {
                f();
                co_return;
            };
            co_await asio::co_spawn(pool_, std::move(job), detached_from_cancellation());
        } else {
            // co_spawn hands back a default-constructed value on failure, which
            // Result<T> does not have; the optional stands in for it.
            auto job = [f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> {
                co_return std::optional<R>(f());
            };
            auto out = co_await asio::co_spawn(pool_, std::move(job), detached_from_cancellation());
            co_return std::move(*out);
        }
    }

    // The token for a pool job: the caller's cancellation is not handed on.
    // The job cannot stop early anyway, and a cancellation that reached it
    // would run on another pool thread beside it; asio then fails the job's
    // own hand-back with the cancellation, outside anything that catches it,
    // and the program ends. An aborted caller simply sees its abort at its
    // next wait after the job.
    static auto detached_from_cancellation() {
        return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    }

    // Runs `aw` on the io_context and blocks the calling thread (which must
    // not be a worker) until it ends; rethrows its exception.
    template <class T>
    T block_on(asio::awaitable<T> aw) {
        std::promise<std::conditional_t<std::is_void_v<T>, int, std::optional<T>>> done;
        auto future = done.get_future();
        // On a strand: what it awaits may race operations with the awaitable
        // operators, which are only safe there (task.h, on_strand).
        asio::co_spawn(
            asio::make_strand(io_),
            [aw = std::move(aw), &done]() mutable -> asio::awaitable<void> {
                try {
                    if constexpr (std::is_void_v<T>) {
                        co_await std::move(aw);
                        done.set_value(0);
                    } else {
                        done.set_value(std::optional<T>(co_await std::move(aw)));
                    }
                } catch (...) {
                    done.set_exception(std::current_exception());
                }
            },
            asio::detached);
        if constexpr (std::is_void_v<T>) {
            future.get();
        } else {
            return std::move(*future.get());
        }
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    // Run by threads of our own (pool_threads_, start_pool_threads).
    asio::thread_pool pool_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> pool_threads_;
    bool joined_ = false;
};

}  // namespace korvanel::async
