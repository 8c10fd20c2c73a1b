// Blocking work of the handlers (store reads, file access) runs off the
// io_context threads, on a pool of four threads kept apart from the runtime's
// blocking pool. Nearly every handler job waits for the store's writer: with
// four, while the writer runs one event's transaction the others get their
// events ready and queue them, so the writer finds several waiting and
// commits them together (two carried about a fifth fewer donations a second
// with one overlay client); the connectors' and enrichment's waits on the
// runtime's pool never queue behind a burst of requests either.
#pragma once

#include <optional>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http.h"

namespace korvanel::server {

// The handlers' pool of the io_context that runs them: made with the first
// job, stopped and joined when that io_context shuts down, so no job
// outlives it and nothing of the pool outlives the run.
boost::asio::thread_pool& blocking_pool(boost::asio::execution_context& context);

// Runs f() on the blocking pool and resumes the caller on its own executor.
// An exception thrown by f is rethrown in the caller.
//
// Name the job before awaiting it (`auto job = [..] {..}; co_await
// run_blocking(std::move(job));`): g++ 12 destroys a capturing lambda
// temporary twice when it is built inside the co_await expression.
template <class F>
Awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    auto executor = co_await boost::asio::this_coro::executor;
    auto* pool = &blocking_pool(boost::asio::query(executor, boost::asio::execution::context));
    // The completion goes back through the awaiting coroutine's own
    // executor (the handler's associated one).
    auto out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                    void(std::exception_ptr, std::optional<R>)>(
        [pool](auto handler, F job) {
            boost::asio::post(*pool, [handler = std::move(handler), job = std::move(job)]() mutable {
                std::optional<R> value;
                std::exception_ptr failure;
                try {
                    value.emplace(job());
                } catch (...) {
                    failure = std::current_exception();
                }
                auto caller = boost::asio::get_associated_executor(handler);
                boost::asio::post(caller, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                    std::move(handler)(failure, std::move(value));
                });
            });
        },
        boost::asio::use_awaitable, std::move(f));
    co_return std::move(*out);
}

}  // namespace korvanel::server
