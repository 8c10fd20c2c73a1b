/*
 * Exercises a bounded channel whose two ends, made together by make_channel, are handles that can
 * be copied into coroutines. Usually a coroutine on an IoRuntime holds one end while the test
 * thread drives the other. An end counts as gone only when its last handle is, so assigning an
 * empty Sender or Receiver to the local variable is how a test closes a side. Values already
 * queued outlive the senders, and a receive that yields no value tells the reader of the close.
 */
#include "core/async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/io_runtime.h"
#include "core/async/task.h"

namespace korvanel::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Channel, SendWaitsWhileFullAndResumesWhenReceiverMakesRoom) {
    IoRuntime rt;
    auto [tx, rx] = make_channel<int>(2);
    std::atomic<int> sent{0};
    // The sender and the counter are parameters, not captures: this lambda is a temporary that
    // dies with the statement, while the coroutine's frame keeps its parameters.
    auto producer = spawn(rt.executor(), [](Sender<int> tx, std::atomic<int>& sent) -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            // gcc 12 mishandles co_await inside conditions, so the result is
            // named first (here and below).
            const bool ok = co_await tx.send(i);
            EXPECT_TRUE(ok);
            ++sent;
        }
    }(tx, sent));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 2) << "the third send must wait for room";
    EXPECT_FALSE(tx.try_send(99)) << "try_send refuses when full";

    std::vector<int> got = rt.block_on([](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        // Exactly five receives, since the test still holds tx and the channel would never end by
        // itself; an early close would show up as -1.
        for (int i = 0; i < 5; ++i) {
            auto v = co_await rx.receive();
            out.push_back(v.value_or(-1));
        }
        co_return out;
    }(rx));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(rt.block_on(producer.join(2s)).ok());
}

TEST(Channel, LastSenderGoneLetsReceiverDrainThenEnd) {
    IoRuntime rt;
    auto [tx, rx] = make_channel<std::string>(8);
    ASSERT_TRUE(tx.try_send("a"));
    ASSERT_TRUE(tx.try_send("b"));
    // tx was the only sender, so this closes the channel; without it the loop below would wait
    // forever after "b".
    tx = Sender<std::string>();
    auto got = rt.block_on([](Receiver<std::string> rx) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
            auto v = co_await rx.receive();
            if (!v) break;
            out.push_back(*v);
        }
        co_return out;
    }(rx));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, ReceiverGoneClosesForSendersAndWakesWaitClosed) {
    IoRuntime rt;
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto waiter = spawn(rt.executor(), [](Sender<int> tx) -> asio::awaitable<Status> {
        // Blocked on a full channel; the receiver's departure must release it.
        const bool sent = co_await tx.send(2);
        if (sent) co_return Error("unexpected", "send succeeded after close");
        co_await tx.wait_closed();
        co_return ok_status();
    }(tx));
    std::this_thread::sleep_for(20ms);
    // Drops the only receiver: the waiting send gives false, and wait_closed then returns because
    // the channel is closed.
    rx = Receiver<int>();
    EXPECT_TRUE(rt.block_on(waiter.join(2s)).ok());
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send(3));
}

TEST(Channel, ManyProducersDeliverEveryMessageOnce) {
    IoRuntime rt(IoRuntimeOptions{4, 0});
    constexpr int producers = 8, each = 500;
    auto [tx, rx] = make_channel<int>(16);
    std::vector<TaskHandle> tasks;
    for (int p = 0; p < producers; ++p) {
        tasks.push_back(spawn(rt.executor(), [](Sender<int> tx, int p) -> asio::awaitable<void> {
            // The ranges do not overlap: producer 2 sends 1000 to 1499, and all eight together
            // cover 0 to 3999, so a value serves as its own index in the counts below.
            for (int i = 0; i < each; ++i) co_await tx.send(p * each + i);
        }(tx, p)));
    }
    tx = Sender<int>();  // only the tasks' copies keep it open now
    auto seen = rt.block_on([](Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> out(producers * each, 0);
        for (;;) {
            auto v = co_await rx.receive();
            if (!v) break;
            ++out[*v];
        }
        co_return out;
    }(rx));
    for (int v : seen) ASSERT_EQ(v, 1);
}

TEST(Channel, LosingBranchOfARaceLeavesTheChannelUsable) {
    IoRuntime rt;
    auto [tx, rx] = make_channel<int>(4);
    auto first = rt.block_on([](Receiver<int> rx) -> asio::awaitable<std::size_t> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        auto r = co_await (rx.receive() || t.async_wait(asio::use_awaitable));
        co_return r.index();
    }(rx));
    EXPECT_EQ(first, 1u) << "the timer wins on an empty channel";
    ASSERT_TRUE(tx.try_send(7));
    // If the receive that lost the race were still registered, it could take the 7 and leave this
    // one waiting.
    auto v = rt.block_on(rx.receive());
    EXPECT_EQ(v, 7) << "a cancelled receive must not swallow the next value";
}

// A receive raced against a short tick, as a job watching a long operation
// does: a value that arrives just as the tick ends must still be received,
// by this wait or the next one, never taken by the losing branch and dropped.
TEST(Channel, AValueArrivingAsTheRacingTickEndsIsNotLost) {
    IoRuntime rt(IoRuntimeOptions{2, 0});
    // Also used as the capacity, so try_send never finds the channel full, however far the
    // consumer lags.
    constexpr int values = 3000;
    auto [tx, rx] = make_channel<int>(values);
    auto consumer = spawn(rt.executor(), [](Receiver<int> rx) -> asio::awaitable<Status> {
        int received = 0;
        for (int round = 0; received < values; ++round) {
            // The tick lasts 0 to 49 microseconds and the producer's pause 0 to 39, so arrivals
            // drift across the tick's end. Index 0 means the receive won; after a tick the loop
            // simply waits again.
            auto next = co_await (rx.receive() || sleep_for(std::chrono::microseconds(round % 50)));
            if (next.index() == 0) {
                if (!std::get<0>(next)) co_return Error("closed", "closed after " + std::to_string(received));
                ++received;
            }
        }
        co_return ok_status();
    }(rx));
    std::thread producer([&tx] {
        for (int i = 0; i < values; ++i) {
            ASSERT_TRUE(tx.try_send(i));
            std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
        }
    });
    producer.join();
    // The test keeps tx alive, so a lost value leaves the consumer looping and shows up here as a
    // join timeout.
    const Status outcome = rt.block_on(consumer.join(10s));
    EXPECT_TRUE(outcome.ok()) << outcome.error().full_text()
                              << "; a value left in the channel: " << rx.try_receive().has_value();
}

}  // namespace
}  // namespace korvanel::async

namespace korvanel::async {
namespace {

TEST(Channel, TrySendTellsAFullChannelFromAClosedOne) {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    const TrySend full = tx.try_send(2);
    EXPECT_FALSE(full);
    EXPECT_STREQ(full.refusal_text(), "no available capacity");
    // The first value was never read, yet the refusal changes from full to closed.
    rx = Receiver<int>();  // the receiving side is gone
    const TrySend closed = tx.try_send(3);
    EXPECT_EQ(closed.refusal, SendRefusal::closed);
    EXPECT_STREQ(closed.refusal_text(), "channel closed");
}

}  // namespace
}  // namespace korvanel::async
