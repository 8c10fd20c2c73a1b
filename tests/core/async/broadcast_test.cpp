#include "core/async/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/io_runtime.h"

namespace korvanel::async {
namespace {

struct LagCase {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;  // 0: no Lagged expected
    int first_value;
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, SlowReceiverLearnsHowManyItMissedThenReadsFromOldestKept) {
    const auto c = GetParam();
    Broadcast<int> b(c.capacity);
    auto rx = b.subscribe();
    for (int i = 0; i < c.sent; ++i) b.send(i);
    auto item = rx.try_recv();
    ASSERT_TRUE(item.has_value());
    if (c.missed > 0) {
        ASSERT_TRUE(std::holds_alternative<Lagged>(*item));
        EXPECT_EQ(std::get<Lagged>(*item).missed, c.missed);
        item = rx.try_recv();
    }
    ASSERT_TRUE(std::holds_alternative<int>(*item));
    EXPECT_EQ(std::get<int>(*item), c.first_value);
    int count = 1;
    while (auto next = rx.try_recv()) {
        ASSERT_TRUE(std::holds_alternative<int>(*next));
        ++count;
    }
    EXPECT_EQ(count, std::min<int>(c.sent, static_cast<int>(c.capacity)));
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLag,
                         ::testing::Values(LagCase{4, 3, 0, 0}, LagCase{4, 4, 0, 0}, LagCase{4, 5, 1, 1},
                                           LagCase{4, 11, 7, 7}, LagCase{512, 1000, 488, 488}));

TEST(Broadcast, EveryReceiverGetsEveryValueAndLateSubscribersOnlyNewOnes) {
    Broadcast<std::string> b(8);
    auto a = b.subscribe();
    b.send("one");
    auto late = b.subscribe();
    EXPECT_EQ(b.send("two"), 2u);
    EXPECT_EQ(b.receiver_count(), 2u);
    EXPECT_EQ(std::get<std::string>(*a.try_recv()), "one");
    EXPECT_EQ(std::get<std::string>(*a.try_recv()), "two");
    EXPECT_EQ(std::get<std::string>(*late.try_recv()), "two");
    EXPECT_FALSE(late.try_recv().has_value());
    { auto gone = std::move(late); }
    EXPECT_EQ(b.receiver_count(), 1u);
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndSeesClosedWhenLastSenderGoes) {
    IoRuntime rt;
    std::optional<Broadcast<int>> b(std::in_place, 4);
    auto rx = b->subscribe();
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        b->send(5);
        b.reset();
    });
    auto items = rt.block_on([](Broadcast<int>::Receiver& rx) -> asio::awaitable<std::vector<BroadcastItem<int>>> {
        std::vector<BroadcastItem<int>> out;
        out.push_back(co_await rx.recv());
        out.push_back(co_await rx.recv());
        co_return out;
    }(rx));
    sender.join();
    EXPECT_EQ(std::get<int>(items[0]), 5);
    EXPECT_TRUE(std::holds_alternative<Closed>(items[1]));
}

// Taking several values at once must keep the ring's order and its notices:
// a Lagged notice alone, then the kept values in limit-sized takes.
TEST(Broadcast, RecvSomeTakesKeptValuesInOrderAndNoticesAlone) {
    IoRuntime rt;
    Broadcast<int> b(4);
    auto rx = b.subscribe();
    for (int i = 0; i < 7; ++i) b.send(i);  // 0..2 overwritten
    b.close();
    auto takes = rt.block_on([](Broadcast<int>::Receiver& rx) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
            auto some = co_await rx.recv_some(3);
            std::string take;
            bool closed = false;
            for (const auto& item : some) {
                if (const auto* v = std::get_if<int>(&item)) take += std::to_string(*v);
                else if (const auto* lag = std::get_if<Lagged>(&item)) take += "L" + std::to_string(lag->missed);
                else take += "C", closed = true;
            }
            out.push_back(take);
            if (closed) break;
        }
        co_return out;
    }(rx));
    EXPECT_EQ(takes, (std::vector<std::string>{"L3", "345", "6", "C"}));
}

// Values sent together reach a waiting receiver together: it is woken once,
// after all of them are kept, so its next take holds every one.
TEST(Broadcast, SendAllWakesAWaitingReceiverOnceWithEveryValue) {
    IoRuntime rt;
    Broadcast<int> b(8);
    auto rx = b.subscribe();
    std::promise<void> parked;
    auto parked_future = parked.get_future();
    auto taker = [&rx, &parked]() -> asio::awaitable<std::vector<int>> {
        parked.set_value();
        auto some = co_await rx.recv_some(8);
        std::vector<int> out;
        for (const auto& item : some) out.push_back(std::get<int>(item));
        co_return out;
    };
    auto result = std::async(std::launch::async, [&] { return rt.block_on(taker()); });
    parked_future.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the taker park
    EXPECT_EQ(b.send_all({1, 2, 3}), 1u);
    EXPECT_EQ(b.send_all({}), 0u);
    EXPECT_EQ(result.get(), (std::vector<int>{1, 2, 3}));
}

// One send wakes every page's session, more than share one wake-up post:
// each waiter resumes, with the value, on its own strand.
TEST(Broadcast, OneSendWakesEveryWaiterOnItsOwnStrand) {
    IoRuntime rt;
    Broadcast<int> b(4);
    constexpr int kWaiters = 21;  // not a whole number of shared posts
    std::vector<std::future<std::pair<int, bool>>> results;
    std::atomic<int> parked{0};
    for (int i = 0; i < kWaiters; ++i) {
        auto strand = asio::make_strand(rt.io());
        auto wait = [](Broadcast<int>::Receiver rx, asio::strand<asio::io_context::executor_type> strand,
                       std::atomic<int>& parked) -> asio::awaitable<std::pair<int, bool>> {
            ++parked;
            auto item = co_await rx.recv();
            co_return std::make_pair(std::get<int>(item), strand.running_in_this_thread());
        };
        results.push_back(asio::co_spawn(strand, wait(b.subscribe(), strand, parked), asio::use_future));
    }
    while (parked.load() < kWaiters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the last ones park
    b.send(7);
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(result.get(), std::make_pair(7, true));
    }
}

}  // namespace
}  // namespace korvanel::async
