#include "core/async/wait_core.h"

#include <iterator>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace korvanel::async {

WaitCore::~WaitCore() = default;

void WaitCore::Mutex::unlock_and_wake() {
    std::list<Waiter> woken;
    woken.swap(woken_);
    mu_.unlock();
    wake(woken);
}

// The waiters of one post, each handed to its own executor when it runs. An
// executor that refuses the post destroys it, and its waiters with it, on
// the spot; that is never under the lock.
struct WaitCore::WakeBatch {
    std::list<Waiter> batch;
    void operator()() {
        for (auto& w : batch) resume(std::move(w), {});
    }
};

void WaitCore::notify_all_locked() {
    ++generation_;
    mu_.woken_.splice(mu_.woken_.end(), waiters_);
}

void WaitCore::notify_locked(std::uint64_t topics) {
    ++generation_;
    if (topics == every_topic) {
        mu_.woken_.splice(mu_.woken_.end(), waiters_);
        return;
    }
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        const auto next = std::next(it);
        if ((it->topics & topics) != 0) mu_.woken_.splice(mu_.woken_.end(), waiters_, it);
        it = next;
    }
}

void WaitCore::wake(std::list<Waiter>& woken) {
    // A broadcast wakes every page's session at once: one post each would be
    // fifty trips through the io_context's queue and its lock, with an idle
    // worker woken for most, ahead of the requests waiting there. A few
    // waiters share one post instead; its handler hands each to its own
    // executor, where an idle strand runs it at once.
    while (!woken.empty()) {
        std::list<Waiter> batch;
        auto end = woken.begin();
        for (std::size_t i = 0; i < kWokenPerPost && end != woken.end(); ++i) ++end;
        batch.splice(batch.begin(), woken, woken.begin(), end);
        auto ex = batch.front().executor;
        asio::post(ex, WakeBatch{std::move(batch)});
    }
}

asio::awaitable<void> WaitCore::changed_since(std::uint64_t seen, std::uint64_t topics) {
    auto ex = co_await asio::this_coro::executor;
    auto self = shared_from_this();
    // Named, not a temporary: gcc 12 destroys a capturing lambda temporary
    // twice when it sits in a co_await expression.
    auto initiation = [self, seen, topics, ex](auto handler) {
        // The handler's own executor (the coroutine's strand) is where it
        // must resume; the tracked form keeps the io_context from running
        // out of work while the coroutine is parked.
        asio::any_io_executor target = asio::get_associated_executor(handler, ex);
        self->park(seen, topics, asio::prefer(target, asio::execution::outstanding_work.tracked), std::move(handler));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(initiation,
                                                                                                  asio::use_awaitable);
    // A wake-up already posted when the wait was cancelled (the losing branch
    // of `a || b`, woken just as the other branch won) counts as cancelled:
    // the caller then takes nothing, where a value it took would be dropped
    // with the losing branch's result.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

void WaitCore::park(std::uint64_t seen, std::uint64_t topics, asio::any_io_executor ex,
                    asio::any_completion_handler<void(boost::system::error_code)> handler) {
    std::unique_lock lock(mu_);
    if (generation_ != seen) {
        lock.unlock();
        complete(Waiter{0, topics, std::move(ex), std::move(handler)}, {});
        return;
    }
    const std::uint64_t id = ++next_id_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
            if (auto core = weak.lock()) core->cancel(id);
        });
    }
    waiters_.push_back(Waiter{id, topics, std::move(ex), std::move(handler)});
}

void WaitCore::cancel(std::uint64_t id) {
    std::unique_lock lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id != id) continue;
        Waiter w = std::move(*it);
        waiters_.erase(it);
        lock.unlock();
        complete(std::move(w), asio::error::operation_aborted);
        return;
    }
}

namespace {
// Clears the slot on the coroutine's own executor, where a cancellation is
// also emitted, so the two never race.
template <class Handler>
auto resumption(Handler handler, boost::system::error_code ec) {
    return [h = std::move(handler), ec]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
    };
}
}  // namespace

void WaitCore::complete(Waiter w, boost::system::error_code ec) {
    auto ex = w.executor;
    asio::post(ex, resumption(std::move(w.handler), ec));
}

void WaitCore::resume(Waiter w, boost::system::error_code ec) {
    auto ex = w.executor;
    asio::dispatch(ex, resumption(std::move(w.handler), ec));
}

}  // namespace korvanel::async
