#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/json.h"
#include "engine_records/timer_state.h"
#include "runtime/realtime_channel.h"

namespace korvanel::runtime {
namespace {

TEST(RealtimeEnvelope, SortedKeysAndSentAtPrecision) {
    const auto whole = *time::parse_rfc3339("2025-01-01T00:00:00Z");
    auto envelope = make_envelope("timer.updated", Json{{"b", 1}, {"a", 2}}, whole);
    EXPECT_EQ(write_sorted(*envelope),
              R"({"payload":{"a":2,"b":1},"sentAt":"2025-01-01T00:00:00Z","type":"timer.updated"})");
    // Sessions send the text made at publication, so it must be those bytes.
    EXPECT_EQ(*envelope.text(), write_sorted(*envelope));
    auto fraction = make_envelope("x", nullptr, *time::parse_rfc3339("2025-01-01T00:00:00.1234567Z"));
    EXPECT_EQ((*fraction)["sentAt"], "2025-01-01T00:00:00.123456700Z");
}

TEST(RealtimeChannel, LateSubscriberAndLaggingReceiver) {
    RealtimeSender sender = make_realtime_channel();
    sender.send(make_envelope("before", nullptr, time::now_utc_precise()));  // nobody listens: dropped
    auto rx = subscribe(sender);
    for (int i = 1; i <= 600; ++i) sender.send(make_envelope("n", i, time::now_utc_precise()));
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<async::Lagged>(*first));
    EXPECT_EQ(std::get<async::Lagged>(*first).missed, 88u);
    auto next = rx.try_recv();
    ASSERT_TRUE(next && std::holds_alternative<RealtimeEnvelope>(*next));
    EXPECT_EQ((*std::get<RealtimeEnvelope>(*next))["payload"], 89);
}

// Two events that commit together can publish their timer states in either
// order; the overlay must end on the newer one.
TEST(RealtimeChannel, OlderTimerStateOfTheSameSessionIsNotSent) {
    RealtimeSender sender = make_realtime_channel();
    auto rx = subscribe(sender);
    auto timer = [&](const char* session, int version) {
        sender.send(make_envelope("timer.updated", Json{{"sessionId", session}, {"version", version}},
                                  time::now_utc_precise()));
    };
    timer("s1", 5);
    timer("s1", 4);  // stale: dropped
    timer("s1", 5);  // the same state again still goes out
    timer("s1", 6);
    timer("s2", 1);  // another session starts its own count
    sender.send(make_envelope("event.processed", Json{{"version", 0}}, time::now_utc_precise()));
    // "session:version" of every envelope received since the last call.
    auto drain = [&rx] {
        std::vector<std::string> seen;
        while (auto item = rx.try_recv()) {
            const auto& payload = (*std::get<RealtimeEnvelope>(*item))["payload"];
            seen.push_back(payload.value("sessionId", std::string("-")) + ":" +
                           std::to_string(payload.value("version", -1)));
        }
        return seen;
    };
    EXPECT_EQ(drain(), (std::vector<std::string>{"s1:5", "s1:5", "s1:6", "s2:1", "-:0"}));

    // Sent together (a donation's record and its timer): the same rule, in
    // the batch's order, against what was sent before and within the batch.
    auto timer_envelope = [](const char* session, int version) {
        return make_envelope("timer.updated", Json{{"sessionId", session}, {"version", version}}, time::now_utc_precise());
    };
    sender.send_all({make_envelope("event.processed", Json{{"version", 1}}, time::now_utc_precise()),
                     timer_envelope("s2", 0), timer_envelope("s2", 3), timer_envelope("s2", 2), RealtimeEnvelope()});
    EXPECT_EQ(drain(), (std::vector<std::string>{"-:1", "s2:3"}));
}

// "type:version" of every envelope received since the last call.
std::vector<std::string> received_types_and_versions(RealtimeReceiver& rx) {
    std::vector<std::string> seen;
    while (auto item = rx.try_recv()) {
        const auto& envelope = *std::get<RealtimeEnvelope>(*item);
        seen.push_back(envelope["type"].get<std::string>() + ":" +
                       std::to_string(envelope["payload"].value("version", -1)));
    }
    return seen;
}

// A request's job holds its envelopes back and the thread answering the
// request sends them: meanwhile others' envelopes go out, the job's own come
// in their order, the stale-timer rule still applies when they are really
// sent, and a hold ended without handing over never loses what it held.
TEST(RealtimeChannel, HeldEnvelopesGoOutInOrderWhenSentAndNeverGetLost) {
    RealtimeSender sender = make_realtime_channel();
    auto rx = subscribe(sender);
    auto timer = [](const char* session, int version) {
        return make_envelope("timer.updated", Json{{"sessionId", session}, {"version", version}},
                             time::now_utc_precise());
    };
    auto drain = [&rx] { return received_types_and_versions(rx); };

    HeldEnvelopes held;
    {
        RealtimeHold hold;
        sender.send_all({make_envelope("event.processed", Json{{"version", 0}}, time::now_utc_precise()),
                         timer("s1", 2)});
        {
            RealtimeHold inner;  // adds to the outer hold
            sender.send(make_envelope("alerts.triggered", Json{{"version", 0}}, time::now_utc_precise()));
        }
        sender.send(timer("s1", 1));  // older than the held state: dropped when sent
        std::thread other([&] { sender.send(make_envelope("goals.updated", Json::object(), time::now_utc_precise())); });
        other.join();
        EXPECT_EQ(drain(), (std::vector<std::string>{"goals.updated:-1"}));
        held = hold.release();
        sender.send(make_envelope("after", Json::object(), time::now_utc_precise()));  // no longer held
    }
    EXPECT_EQ(drain(), (std::vector<std::string>{"after:-1"}));
    held.send();
    EXPECT_EQ(drain(), (std::vector<std::string>{"event.processed:0", "timer.updated:2", "alerts.triggered:0"}));
    held.send();  // sent once only
    EXPECT_TRUE(drain().empty());

    {
        RealtimeHold hold;
        sender.send(timer("s1", 3));
    }  // ended without handing over: sent at once
    EXPECT_EQ(drain(), (std::vector<std::string>{"timer.updated:3"}));
}

// Transactions committed together wake their callers in any order. Each took
// its turn inside its transaction, so whichever sends first, every timer
// state goes out in the order of the turns and none is dropped as stale; a
// turn given up lets the later ones go, and other envelopes never wait.
TEST(RealtimeChannel, EnvelopesAtTurnsGoOutInTheOrderTheTurnsWereTaken) {
    RealtimeSender sender = make_realtime_channel();
    auto rx = subscribe(sender);
    auto at = [](const char* type, int version) {
        std::vector<RealtimeEnvelope> one;
        one.push_back(make_envelope(type, Json{{"sessionId", "s1"}, {"version", version}}, time::now_utc_precise()));
        return one;
    };
    auto drain = [&rx] { return received_types_and_versions(rx); };

    PublicationTurn first(sender), second(sender), third(sender);
    third.send_all(at("timer.updated", 3));
    sender.send(make_envelope("goals.updated", Json::object(), time::now_utc_precise()));
    EXPECT_EQ(drain(), (std::vector<std::string>{"goals.updated:-1"}));
    { PublicationTurn given_up = std::move(second); }
    first.send_all(at("timer.updated", 1));
    EXPECT_EQ(drain(), (std::vector<std::string>{"timer.updated:1", "timer.updated:3"}));
    first.send_all(at("event.processed", 9));  // its turn is used: at once
    EXPECT_EQ(drain(), (std::vector<std::string>{"event.processed:9"}));

    // Held by a request's job: what the job sends after its turn keeps its
    // place behind it, and the turn is kept until the holder sends.
    PublicationTurn fourth(sender), fifth(sender);
    HeldEnvelopes held;
    {
        RealtimeHold hold;
        fourth.send_all(at("timer.updated", 4));
        sender.send(make_envelope("leaderboard.updated", Json::object(), time::now_utc_precise()));
        held = hold.release();
    }
    fifth.send_all(at("timer.updated", 5));
    EXPECT_TRUE(drain().empty());
    held.send();
    EXPECT_EQ(drain(), (std::vector<std::string>{"timer.updated:4", "leaderboard.updated:-1", "timer.updated:5"}));

    // From many threads at once, in the order the turns were taken.
    constexpr int kTurns = 64;
    std::vector<PublicationTurn> turns;
    for (int i = 0; i < kTurns; ++i) turns.emplace_back(sender);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = kTurns - 1 - t; i >= 0; i -= 4) turns[static_cast<std::size_t>(i)].send_all(at("timer.updated", 10 + i));
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::string> want;
    for (int i = 0; i < kTurns; ++i) want.push_back("timer.updated:" + std::to_string(10 + i));
    EXPECT_EQ(drain(), want);
}

// A change published in turn takes its turn inside its transaction (the
// in-order step); the plain sends of its publish step then go out at that
// turn, in their order, behind the changes recorded before it. A change that
// fails publishes nothing and gives its turn up.
TEST(RealtimeChannel, AChangePublishedInTurnWaitsForEarlierTurnsAndAFailedOneGivesItsTurnUp) {
    RealtimeSender sender = make_realtime_channel();
    auto rx = subscribe(sender);
    auto state = [](int version) {
        return make_envelope("timer.updated", Json{{"sessionId", "s1"}, {"version", version}}, time::now_utc_precise());
    };
    auto drain = [&rx] { return received_types_and_versions(rx); };
    auto change = [](Result<int> result) {
        return [result](const std::function<void()>& in_order) {
            in_order();
            return result;
        };
    };
    auto publish = [&](int version) {
        sender.send(state(version));
        sender.send(make_envelope("events.history_removed", Json{{"version", version}}, time::now_utc_precise()));
    };

    PublicationTurn earlier(sender);
    EXPECT_EQ(*publish_in_turn(sender, change(2), publish), 2);
    const auto failed = publish_in_turn(sender, change(Error("store_not_committed", "not committed")),
                                        [](int) { ADD_FAILURE() << "a failed change published"; });
    EXPECT_FALSE(failed.ok());
    EXPECT_TRUE(drain().empty());
    std::vector<RealtimeEnvelope> first;
    first.push_back(state(1));
    earlier.send_all(std::move(first));
    EXPECT_EQ(drain(), (std::vector<std::string>{"timer.updated:1", "timer.updated:2", "events.history_removed:2"}));

    // Under a request's hold, held with the rest of the job's envelopes.
    PublicationTurn before(sender);
    HeldEnvelopes held;
    {
        RealtimeHold hold;
        (void)publish_in_turn(sender, change(4), publish);
        held = hold.release();
    }
    before.send_all({});
    EXPECT_TRUE(drain().empty());
    held.send();
    EXPECT_EQ(drain(), (std::vector<std::string>{"timer.updated:4", "events.history_removed:4"}));
}

}  // namespace
}  // namespace korvanel::runtime
