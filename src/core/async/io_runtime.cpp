#include "core/async/io_runtime.h"

#include <pthread.h>

#include <algorithm>

namespace korvanel::async {

namespace {
unsigned worker_count_for(unsigned asked) {
    if (asked != 0) return asked;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 4u);
}
unsigned blocking_count_for(unsigned asked) { return asked != 0 ? asked : 4u; }
}  // namespace

std::vector<std::thread> start_pool_threads(asio::thread_pool& pool, unsigned count, const char* name,
                                            void (*thread_start)()) {
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        threads.emplace_back([&pool, name, thread_start] {
            ::pthread_setname_np(::pthread_self(), name);
            if (thread_start != nullptr) thread_start();
            // Returns once the pool is stopped.
            pool.attach();
        });
    }
    return threads;
}

IoRuntime::IoRuntime(IoRuntimeOptions options)
    : io_(static_cast<int>(worker_count_for(options.worker_threads))), guard_(asio::make_work_guard(io_)), pool_(0) {
    const auto start = options.thread_start;
    const unsigned n = worker_count_for(options.worker_threads);
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        workers_.emplace_back([this, start] {
            // Named so that a crash report can say which thread failed.
            ::pthread_setname_np(::pthread_self(), "korvanel-io");
            if (start != nullptr) start();
            io_.run();
        });
    }
    pool_threads_ = start_pool_threads(pool_, blocking_count_for(options.blocking_threads), "korvanel-block", start);
}

IoRuntime::~IoRuntime() {
    stop();
    join();
}

void IoRuntime::stop() {
    guard_.reset();
    io_.stop();
    pool_.stop();
}

void IoRuntime::join() {
    if (joined_) return;
    joined_ = true;
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    for (auto& t : pool_threads_) {
        if (t.joinable()) t.join();
    }
}

}  // namespace korvanel::async
