#include "core/async/task.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/async/wait_core.h"

namespace korvanel::async {

struct TaskHandle::State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // used only on the strand
    std::shared_ptr<WaitCore> core = WaitCore::create();
    bool finished = false;  // under core's mutex
    bool aborted = false;
    Status outcome;
};

namespace {

bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

void finish(TaskHandle::State& st, std::exception_ptr e, Status body_status) {
    Status outcome = std::move(body_status);
    if (e) {
        outcome = is_cancellation(e) ? ok_status() : Status(Error("task_failed", exception_text(e)));
    }
    std::lock_guard lock(st.core->mutex());
    st.finished = true;
    st.outcome = std::move(outcome);
    st.core->notify_all_locked();
}

template <class Body>
TaskHandle spawn_on(asio::any_io_executor executor, Body body) {
    auto st = std::make_shared<TaskHandle::State>(asio::make_strand(executor));
    auto strand = st->strand;
    asio::co_spawn(
        strand,
        [body = std::move(body)]() mutable -> asio::awaitable<Status> {
            if constexpr (std::is_same_v<Body, asio::awaitable<void>>) {
                co_await std::move(body);
                co_return ok_status();
            } else {
                co_return co_await std::move(body);
            }
        },
        asio::bind_cancellation_slot(
            st->signal.slot(),
            asio::bind_executor(strand, [st](std::exception_ptr e, Status s) { finish(*st, e, std::move(s)); })));
    return TaskHandle(std::move(st));
}

asio::awaitable<void> wait_finished(std::shared_ptr<TaskHandle::State> st) {
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(st->core->mutex());
            if (st->finished) co_return;
            seen = st->core->generation();
        }
        co_await st->core->changed_since(seen);
    }
}

}  // namespace

void TaskHandle::abort() const {
    if (!state_) return;
    asio::post(state_->strand, [st = state_] {
        // The completion runs on this strand too, so a finished task's
        // signal is never emitted into a frame that is gone.
        {
            std::lock_guard lock(st->core->mutex());
            if (st->finished || st->aborted) return;
            st->aborted = true;
        }
        st->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->core->mutex());
    return state_->finished;
}

Status TaskHandle::outcome() const {
    if (!state_) return ok_status();
    std::lock_guard lock(state_->core->mutex());
    if (!state_->finished) return Error("task_running", "the task has not finished");
    return state_->outcome;
}

asio::awaitable<Status> TaskHandle::join(std::chrono::milliseconds limit) const {
    if (!state_) co_return ok_status();
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto which = co_await (wait_finished(state_) || timer.async_wait(asio::use_awaitable));
    if (which.index() == 1) {
        co_return Error("task_join_timeout", "the task did not finish in time");
    }
    co_return outcome();
}

TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<void> body) {
    return spawn_on(std::move(executor), std::move(body));
}
TaskHandle spawn(asio::any_io_executor executor, asio::awaitable<Status> body) {
    return spawn_on(std::move(executor), std::move(body));
}
TaskHandle spawn(asio::io_context& io, asio::awaitable<void> body) {
    return spawn_on(io.get_executor(), std::move(body));
}
TaskHandle spawn(asio::io_context& io, asio::awaitable<Status> body) {
    return spawn_on(io.get_executor(), std::move(body));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, std::chrono::milliseconds base,
                                        std::chrono::milliseconds cap, std::uint32_t max_doublings) {
    const std::uint32_t doublings = std::min({attempt, max_doublings, 62u});
    const auto b = static_cast<unsigned long long>(std::max<long long>(base.count(), 0));
    const auto c = static_cast<unsigned long long>(std::max<long long>(cap.count(), 0));
    // Saturate instead of overflowing when base << doublings does not fit.
    const unsigned long long scaled = (b > (c >> doublings)) ? c : (b << doublings);
    return std::chrono::milliseconds(static_cast<long long>(std::min(scaled, c)));
}

}  // namespace korvanel::async
