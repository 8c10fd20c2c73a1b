#include "core/async/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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

// ---- Topics ---------------------------------------------------------------

struct Topical {
    int value;
    std::uint8_t topic;
    std::uint8_t broadcast_topic() const { return topic; }
};

constexpr std::uint8_t E = every_receiver_topic;

// What a receiver reads until nothing is left: values, "L<missed>", "C".
std::string drain(Broadcast<Topical>::Receiver& rx) {
    std::string out;
    while (auto item = rx.try_recv()) {
        if (!out.empty()) out += ' ';
        if (const auto* v = std::get_if<Topical>(&*item)) out += std::to_string(v->value);
        else if (const auto* lag = std::get_if<Lagged>(&*item)) out += "L" + std::to_string(lag->missed);
        else {
            out += "C";
            break;  // Closed is answered again and again
        }
    }
    return out;
}

struct TopicCase {
    const char* name;
    std::size_t capacity;
    std::vector<std::uint8_t> topics;  // value i has topics[i]
    BroadcastTopics interest;
    std::string read;
};

class BroadcastTopicsRead : public ::testing::TestWithParam<TopicCase> {};

// Values outside the interest are passed by; a lag counts only the values
// the receiver would have taken, and losing only others is no lag at all.
TEST_P(BroadcastTopicsRead, ReceiverTakesItsTopicsInOrderAndCountsOnlyTheirLoss) {
    const auto& c = GetParam();
    Broadcast<Topical> b(c.capacity);
    auto all = b.subscribe();
    auto rx = b.subscribe();
    rx.set_interest(c.interest);
    for (std::size_t i = 0; i < c.topics.size(); ++i) b.send(Topical{static_cast<int>(i), c.topics[i]});
    b.close();
    EXPECT_EQ(drain(rx), c.read) << c.name;
    // A receiver with every topic is unchanged by the others' interests.
    const std::size_t kept = std::min(c.capacity, c.topics.size());
    std::string expected = c.topics.size() > c.capacity ? "L" + std::to_string(c.topics.size() - c.capacity) : "";
    for (std::size_t i = c.topics.size() - kept; i < c.topics.size(); ++i) {
        expected += (expected.empty() ? "" : " ") + std::to_string(i);
    }
    EXPECT_EQ(drain(all), expected + (expected.empty() ? "C" : " C")) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BroadcastTopicsRead,
    ::testing::Values(TopicCase{"one topic", 8, {0, 1, 0, 1, 2}, broadcast_topic_bit(0), "0 2 C"},
                      TopicCase{"two topics", 8, {0, 1, 0, 1, 2}, broadcast_topic_bit(1) | broadcast_topic_bit(2),
                                "1 3 4 C"},
                      TopicCase{"every receiver's values reach an empty interest", 8, {0, E, 1, 200}, 0, "1 3 C"},
                      TopicCase{"every topic", 8, {0, 1, 63}, all_broadcast_topics, "0 1 2 C"},
                      TopicCase{"topic 63", 8, {62, 63, 0}, broadcast_topic_bit(63), "1 C"},
                      TopicCase{"lag of its own", 4, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, broadcast_topic_bit(0),
                                "L3 6 8 C"},
                      TopicCase{"others overwritten only", 4, {1, 1, 1, 1, 1, 1, 0}, broadcast_topic_bit(0), "6 C"},
                      TopicCase{"every receiver's lost", 4, {E, 1, 1, 1, 1, 0}, broadcast_topic_bit(0), "L1 5 C"},
                      TopicCase{"nothing of its own", 4, {1, 1, 1, 1, 1, 1}, broadcast_topic_bit(0), "C"}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (auto& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// A narrowed interest applies from the receiver's place on; a lag that
// happened before it is counted in the interest it happened under.
TEST(BroadcastTopics, ChangedInterestAppliesFromTheReceiversPlace) {
    Broadcast<Topical> b(4);
    auto rx = b.subscribe();
    rx.set_interest(broadcast_topic_bit(0));
    for (int i = 0; i < 6; ++i) b.send(Topical{i, static_cast<std::uint8_t>(i % 2)});  // 0 and 1 overwritten
    rx.set_interest(broadcast_topic_bit(1));
    EXPECT_EQ(drain(rx), "L1 3 5");
    b.send(Topical{6, 0});
    b.send(Topical{7, 1});
    EXPECT_EQ(drain(rx), "7");
    rx.set_interest(all_broadcast_topics);
    b.send(Topical{8, 0});
    EXPECT_EQ(drain(rx), "8");
}

// Taking several at once skips the others without ending the take.
TEST(BroadcastTopics, RecvSomeSkipsOtherTopicsInsideOneTake) {
    IoRuntime rt;
    Broadcast<Topical> b(16);
    auto rx = b.subscribe();
    rx.set_interest(broadcast_topic_bit(3));
    b.send_all({{0, 3}, {1, 4}, {2, 4}, {3, 3}, {4, 3}, {5, 4}, {6, 3}});
    auto values = rt.block_on([](Broadcast<Topical>::Receiver& rx) -> asio::awaitable<std::vector<int>> {
        auto some = co_await rx.recv_some(3);
        std::vector<int> out;
        for (const auto& item : some) out.push_back(std::get<Topical>(item).value);
        co_return out;
    }(rx));
    EXPECT_EQ(values, (std::vector<int>{0, 3, 4}));
    EXPECT_EQ(drain(rx), "6");
}

// A sender learns whether anyone would read a topic before it builds a value.
TEST(BroadcastTopics, SendersKnowHowManyReceiversTakeATopic) {
    Broadcast<Topical> b(4);
    EXPECT_EQ(b.receivers_taking(3), 0u);
    auto a = b.subscribe();
    std::optional<Broadcast<Topical>::Receiver> c(b.subscribe());
    c->set_interest(broadcast_topic_bit(3));
    EXPECT_EQ(b.receivers_taking(3), 2u);
    EXPECT_EQ(b.receivers_taking(4), 1u);
    a.set_interest(0);
    EXPECT_EQ(b.receivers_taking(3), 1u);
    EXPECT_EQ(b.receivers_taking(E), 2u);
    auto moved = std::move(*c);
    c.reset();
    EXPECT_EQ(b.receivers_taking(3), 1u);
    { auto gone = std::move(moved); }
    EXPECT_EQ(b.receivers_taking(3), 0u);
    EXPECT_EQ(b.receivers_taking(E), 1u);
}

// A parked receiver is woken by values of its topics and by the close, never
// by the others: no handler runs for them at all.
TEST(BroadcastTopics, ParkedReceiverIsNotWokenForOtherTopics) {
    asio::io_context io;
    Broadcast<Topical> b(8);
    auto rx = b.subscribe();
    rx.set_interest(broadcast_topic_bit(2));
    std::vector<std::string> read;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto item = co_await rx.recv();
            if (const auto* v = std::get_if<Topical>(&item)) read.push_back(std::to_string(v->value));
            else if (std::holds_alternative<Closed>(item)) break;
        }
        read.push_back("C");
    }, asio::detached);
    io.poll();
    b.send({0, 1});
    b.send_all({{1, 0}, {2, 5}});
    EXPECT_EQ(io.poll(), 0u) << "woken for values it never takes";
    b.send_all({{3, 1}, {4, 2}});
    EXPECT_GT(io.poll(), 0u);
    EXPECT_EQ(read, (std::vector<std::string>{"4"}));
    b.send({5, E});
    EXPECT_GT(io.poll(), 0u);
    b.close();
    io.poll();
    EXPECT_EQ(read, (std::vector<std::string>{"4", "5", "C"}));
}

// Widening the interest of a parked receiver wakes it, so it does not sleep
// through values it now takes.
TEST(BroadcastTopics, WideningAParkedReceiversInterestDeliversWhatItNowTakes) {
    asio::io_context io;
    Broadcast<Topical> b(8);
    auto rx = b.subscribe();
    rx.set_interest(broadcast_topic_bit(0));
    std::vector<int> read;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto item = co_await rx.recv();
            if (const auto* v = std::get_if<Topical>(&item)) read.push_back(v->value);
            else co_return;
        }
    }, asio::detached);
    io.poll();
    b.send({0, 1});
    io.poll();
    EXPECT_TRUE(read.empty());
    rx.set_interest(broadcast_topic_bit(0) | broadcast_topic_bit(1));
    io.poll();
    EXPECT_EQ(read, (std::vector<int>{0}));
    b.send({1, 1});
    io.poll();
    EXPECT_EQ(read, (std::vector<int>{0, 1}));
    b.close();
    io.poll();
}

}  // namespace
}  // namespace korvanel::async
