/*
 * Checks a shutdown signal that several coroutines can wait on and that a sending handle can raise
 * from another thread. A wait ends either by a raise or when the last sending handle goes away,
 * and is_raised tells the two apart afterwards.
 */
#include "core/async/shutdown.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/async/io_runtime.h"
#include "core/async/task.h"

namespace korvanel::async {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownSignal, RaiseFromAnotherThreadWakesEveryReceiver) {
    IoRuntime rt;
    auto signal = ShutdownSignal::create();
    std::vector<TaskHandle> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(spawn(rt.executor(), [](ShutdownSignal rx) -> asio::awaitable<Status> {
            co_await rx.wait();
            co_return rx.is_raised() ? ok_status() : Status(Error("not_raised", "released without raise"));
        }(signal.receiver())));
    }
    std::thread([s = signal.sender()] { s.raise(); }).join();
    for (auto& w : waiters) EXPECT_TRUE(rt.block_on(w.join(2s)).ok());
}

TEST(ShutdownSignal, RaisedBeforeWaitResolvesAtOnceEvenForLaterReceivers) {
    IoRuntime rt;
    auto signal = ShutdownSignal::create();
    signal.raise();
    // Made after the raise, so it has to learn of it from kept state, not from a wake-up.
    auto late = signal.receiver();
    rt.block_on(late.wait());
    EXPECT_TRUE(late.is_raised());
}

TEST(ShutdownSignal, LastSenderGoneReleasesWaitersWithoutRaising) {
    IoRuntime rt;
    auto signal = ShutdownSignal::create();
    auto rx = signal.receiver();
    auto other = signal.sender();
    auto waiter = spawn(rt.executor(), rx.wait());
    // The created signal counts as a sender itself; replacing it leaves other as the last one,
    // since rx does not keep the signal open.
    signal = ShutdownSignal();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiter.is_finished()) << "one sender is still alive";
    other = ShutdownSignal();
    EXPECT_TRUE(rt.block_on(waiter.join(2s)).ok());
    EXPECT_FALSE(rx.is_raised());
}

}  // namespace
}  // namespace korvanel::async
