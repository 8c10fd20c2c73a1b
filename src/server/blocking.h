// Blocking work of the handlers (store reads, file access) runs off the
// io_context threads. The runtime does not carry the process's blocking pool
// yet, so the server keeps a small pool of its own for it.
#pragma once

#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http.h"

namespace korvanel::server {

boost::asio::thread_pool& blocking_pool();

// Runs f() on the blocking pool and resumes the caller on its own executor.
template <class F>
Awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    auto out = co_await boost::asio::co_spawn(
        blocking_pool(),
        [f = std::move(f)]() mutable -> boost::asio::awaitable<std::optional<R>> { co_return std::optional<R>(f()); },
        boost::asio::use_awaitable);
    co_return std::move(*out);
}

}  // namespace korvanel::server
