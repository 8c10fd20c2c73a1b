// The DevTools pipe transport against our fake peer on real pipes: framing,
// ids, the limits, replies and errors, and what events may carry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/async/io_runtime.h"
#include "fake_peer.h"

namespace korvanel::youtube_browser {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::eventually;
using korvanel::testing::TempRoot;
using testing::PeerOnPipes;
using testing::start_peer;

// Builds one entry of the peer's script: the method it reacts to, its reply ("none" for silence)
// and the steps it carries out afterwards. Without `then` there are no further steps.
Json rule(const std::string& method, Json reply, Json then = Json::array()) {
    return Json{{"method", method}, {"reply", std::move(reply)}, {"then", std::move(then)}};
}

// Starts a call that the test does not wait for; `done` sees its outcome.
void spawn_call(async::IoRuntime& io, asio::awaitable<Result<Json>> call, std::function<void(Result<Json>)> done) {
    // The closure owns both the call and the callback. It is passed to co_spawn uncalled, so that
    // asio keeps it alive while the coroutine is suspended; the captures live in the closure and
    // not in the coroutine's frame, so calling it here would leave them dangling once this
    // function returns.
    auto body = [call = std::move(call), done = std::move(done)]() mutable -> asio::awaitable<void> {
        done(co_await std::move(call));
    };
    boost::asio::co_spawn(io.executor(), std::move(body), boost::asio::detached);
}

// `io` is declared after `root` and so is destroyed before it: the runtime has stopped by the time
// the temporary folder goes.
class Pipes : public ::testing::Test {
protected:
    // With the "echo" fallback a method without a rule is answered with the command itself as its
    // result, which lets a test look at what really went over the pipe.
    PeerOnPipes start(Json rules, std::string fallback = "echo") {
        auto peer = start_peer(Json{{"rules", std::move(rules)}, {"default", fallback}}, root);
        // ASSERT cannot be used in a function that returns a value, so a peer that failed to start
        // is recorded here and still returned.
        EXPECT_TRUE(peer.connection) << "the fake peer did not start";
        return peer;
    }
    Result<Json> send(DevToolsConnection& c, std::string method, Json params = Json::object(),
                      std::optional<std::string> session = std::nullopt) {
        return io.block_on(c.send(std::move(method), std::move(params), std::move(session)));
    }
    // Folds success and failure into one string, so that a single comparison covers both and a
    // mismatch prints the code that came instead.
    static std::string code(const Result<Json>& r) { return r.ok() ? "ok" : r.error().code(); }

    TempRoot root;
    async::IoRuntime io;
};

TEST_F(Pipes, CommandsCarryIdsFromOneAndOnlyTheirOwnMembers) {
    auto peer = start(Json::array());
    auto& c = *peer.connection;
    auto first = send(c, "Browser.getVersion");
    ASSERT_TRUE(first.ok()) << first.error().full_text();
    // The whole echoed object is compared, so an extra member would fail the test, including an
    // empty `sessionId` on a command sent without a session.
    EXPECT_EQ(*first, (Json{{"id", 1}, {"method", "Browser.getVersion"}, {"params", Json::object()}}));
    // 256 characters is still accepted as a session id; the table below refuses 257.
    const std::string session(256, 's');
    auto second = send(c, "Page.navigate", Json{{"url", "about:blank"}}, session);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ((*second)["id"], 2);
    EXPECT_EQ((*second)["sessionId"], session);

    struct Refusal {
        std::string method;
        Json params;
        std::optional<std::string> session;
        std::string code;
    };
    // These commands are turned down by the connection itself, since the echoing peer would have
    // answered them. The first differs from an allowed method only in its small b. The session
    // with a NUL inside is given its length of 3 explicitly, because otherwise the string would
    // end after the "a".
    const Refusal refusals[] = {
        {"browser.getVersion", Json::object(), std::nullopt, "youtube_browser_cdp_method_forbidden"},
        {"Network.getAllCookies", Json::object(), std::nullopt, "youtube_browser_cdp_method_forbidden"},
        {"Runtime.evaluate", Json{{"expression", "document.cookie"}}, std::nullopt, "youtube_browser_cdp_method_forbidden"},
        {"Page.navigate", Json::array(), std::nullopt, "youtube_browser_cdp_request_invalid"},
        {"Page.navigate", Json::object(), std::string(257, 's'), "youtube_browser_cdp_request_invalid"},
        {"Page.navigate", Json::object(), std::string(), "youtube_browser_cdp_request_invalid"},
        {"Page.navigate", Json::object(), std::string("a\0b", 3), "youtube_browser_cdp_request_invalid"},
        {"Page.navigate", Json{{"url", std::string(262'200, 'x')}}, std::nullopt, "youtube_browser_cdp_request_too_large"},
    };
    for (const auto& r : refusals) EXPECT_EQ(code(send(c, r.method, r.params, r.session)), r.code) << r.method;
    // Ids are never reused: refused commands that got as far as an id used theirs.
    auto later = send(c, "Browser.getVersion");
    ASSERT_TRUE(later.ok());
    // Greater than 2 and not an exact number: how many of the refused commands used up an id is
    // left open, and only reuse would be wrong.
    EXPECT_GT((*later)["id"].get<int>(), 2);
    EXPECT_TRUE(c.alive());
}

TEST_F(Pipes, TheThirtyThirdWaitingCallIsRefusedAtOnce) {
    // The peer takes Page.enable and never answers, so each of these calls stays pending until the
    // connection ends.
    auto peer = start(Json::array({rule("Page.enable", "none")}));
    auto c = peer.connection;
    // The callbacks run on the runtime while the test thread looks at the list, so both sides take
    // this lock.
    std::mutex mu;
    std::vector<std::string> outcomes;
    // One after the other: the writer's queue (8 frames) is not what is tested.
    for (std::size_t i = 0; i < 32; ++i) {
        // The callback refers to `mu` and `outcomes` on the test's stack, so the calls must have
        // ended before the test returns. The wait for 32 outcomes further down sees to that.
        spawn_call(io, c->send("Page.enable", Json::object()), [&](Result<Json> r) {
            std::lock_guard lk(mu);
            outcomes.push_back(code(r));
        });
        // The next call starts only when this one is counted as pending; the short sleep after it
        // gives the writer time to empty its queue.
        ASSERT_TRUE(eventually([&] { return c->pending_calls_for_tests() == i + 1; }, 5s, 1ms));
        std::this_thread::sleep_for(2ms);
    }
    const auto before = std::chrono::steady_clock::now();
    // The peer would echo this method at once if it were sent, so the busy code shows that the
    // call never left. The count below stays at 32, so a refused call takes up no place.
    EXPECT_EQ(code(send(*c, "Browser.getVersion")), "youtube_browser_cdp_busy");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(c->pending_calls_for_tests(), 32u);
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(outcomes.empty()) << "the waiting calls are not touched";
    }
    c->disconnect();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(mu);
        return outcomes.size() == 32;
    }, 5s));
    // One disconnect fails all 32 waiting calls with the same code, and a call made afterwards
    // gets it too instead of waiting for a reply.
    for (const auto& o : outcomes) EXPECT_EQ(o, "youtube_browser_disconnected");
    EXPECT_EQ(code(send(*c, "Browser.getVersion")), "youtube_browser_disconnected");
}

TEST_F(Pipes, AFrameOverTheLimitEndsTheConnectionAndItsCallsAtOnce) {
    // 8'388'608 is 8 x 1024 x 1024 bytes and is the largest frame let through; the third rule
    // sends a single byte more.
    auto peer = start(Json::array({
        rule("Network.enable", "none", Json::array({{{"sizedReply", 8'388'608}}})),
        rule("Page.enable", "none"),
        rule("Network.getResponseBody", "none", Json::array({{{"sizedReply", 8'388'609}}})),
    }));
    auto c = peer.connection;
    auto exact = send(*c, "Network.enable");
    ASSERT_TRUE(exact.ok()) << exact.error().full_text();
    // The size given to the peer is that of the whole frame. The wrapper around the padding takes
    // 28 bytes, so 8'388'580 remain. The wrapper has a one-digit id because this is the
    // connection's first command.
    EXPECT_EQ((*exact)["pad"].get<std::string>().size(), 8'388'608u - std::string(R"({"id":1,"result":{"pad":""}})").size());

    std::atomic<int> failed{0};
    spawn_call(io, c->send("Page.enable", Json::object()), [&](Result<Json> r) {
        // Only the expected code is counted, so a call that ended in some other way would leave
        // the counter at 0 and fail the wait below.
        if (code(r) == "youtube_browser_disconnected") ++failed;
    });
    // The silent call has to be pending before the oversized frame is asked for; otherwise it
    // could start after the disconnect and would show nothing about waiting calls.
    ASSERT_TRUE(eventually([&] { return c->pending_calls_for_tests() == 1; }, 5s));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(code(send(*c, "Network.getResponseBody", Json{{"requestId", "R"}})), "youtube_browser_disconnected");
    // "At once" is well inside the 15 s reply limit; reading the 8 MiB frame
    // on a loaded machine can take a second by itself.
    EXPECT_TRUE(eventually([&] { return failed.load() == 1; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(c->alive());
}

TEST_F(Pipes, RepliesAreMatchedByIdAndErrorsKeepOnlyTheirKind) {
    auto peer = start(Json::array({
        rule("Page.navigate", {{"error", {{"message", "Execution context was destroyed."}}}}),
        rule("Page.bringToFront", {{"error", {{"message", "Execution context was destroyed"}}}}),
        rule("Target.activateTarget", {{"error", {{"message", "Inspected target navigated or closed"}}}}),
        rule("Page.getFrameTree", Json::object()),
        rule("Target.getTargets", "none",
             Json::array({{{"frame", {{"id", -1}, {"result", "negative"}}}},
                          {{"frame", {{"id", 1.5}, {"result", "fraction"}}}},
                          {{"frame", {{"id", 999}, {"result", "nobody asked"}}}},
                          {{"nul", true}},
                          {{"replyResult", {{"targetInfos", Json::array()}}}}})),
    }));
    auto& c = *peer.connection;
    // The peer's message is compared as a whole: "Execution context was destroyed." with its full
    // stop means a changed context, while the same words without it, in the next check, are just a
    // failed command.
    EXPECT_EQ(code(send(c, "Page.navigate")), "youtube_browser_cdp_context_changed");
    EXPECT_EQ(code(send(c, "Page.bringToFront")), "youtube_browser_cdp_command_failed");
    EXPECT_EQ(code(send(c, "Target.activateTarget", Json{{"targetId", "T"}})), "youtube_browser_cdp_context_changed");
    auto bare = send(c, "Page.getFrameTree");
    ASSERT_TRUE(bare.ok());
    // A reply with neither `result` nor `error` counts as success and yields null.
    EXPECT_TRUE(bare->is_null());
    // This is the fifth command, so the reply must carry id 5. Before it come a negative id, a
    // fraction, an id nobody used and a lone frame end. None of them may complete the call or end
    // the connection.
    auto targets = send(c, "Target.getTargets");
    ASSERT_TRUE(targets.ok()) << targets.error().full_text();
    EXPECT_EQ(*targets, (Json{{"targetInfos", Json::array()}}));
    EXPECT_TRUE(c.alive());
}

TEST_F(Pipes, EventsCarryNothingOfWhatTheStreamerBrowses) {
    // Puts the address into both `url` and `securityOrigin`, so a test can see that the one is cut
    // down and the other dropped.
    auto nav = [](std::string url) {
        return Json{{"frame", {{"method", "Page.frameNavigated"},
                               {"params", {{"frame", {{"id", "F"}, {"url", url}, {"securityOrigin", url}}}}},
                               {"sessionId", "S1"}}}};
    };
    const Json chat = {{"frame", {{"method", "Network.requestWillBeSent"},
                                  {"params", {{"requestId", "R"}, {"request", {{"url", "https://www.youtube.com/youtubei/v1/live_chat/get_live_chat?k=1"}}}}},
                                  {"sessionId", "S1"}}}};
    const Json other = {{"frame", {{"method", "Network.requestWillBeSent"},
                                   {"params", {{"requestId", "Q"}, {"request", {{"url", "https://accounts.google.com/signin"}}}}}}}};
    const Json end = {{"frame", {{"method", "Page.loadEventFired"}, {"params", {{"timestamp", 1.5}}}}}};
    // Six messages go out but five events are expected: the request to the accounts host is held
    // back. If it came through, it would take the fourth place and push the load event out of the
    // last one.
    auto peer = start(Json::array({rule("Page.enable", {{"result", Json::object()}},
                                        Json::array({nav("https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=secret"),
                                                     nav("https://mail.example.com/inbox/42"),
                                                     nav("https://www.youtube.com/live_chat?v=dQw4w9WgXcQ&v=xxxxxxxxxxx"),
                                                     other, chat, end}))}));
    auto c = peer.connection;
    // The subscription comes before the command, because the peer sends its events right behind
    // the reply.
    auto events = c->subscribe();
    ASSERT_TRUE(send(*c, "Page.enable").ok());
    std::vector<DevToolsEvent> got;
    while (got.size() < 5) {
        auto item = io.block_on(events.recv());
        // The received item is a variant; anything but an event ends the test here instead of
        // leaving the loop waiting for a fifth event that may not come.
        auto* e = std::get_if<DevToolsEvent>(&item);
        ASSERT_NE(e, nullptr);
        got.push_back(*e);
    }
    // The video address keeps its path but loses its query. The address on another host and the
    // chat address with two `v` values are both replaced by about:blank.
    EXPECT_EQ(got[0].params["frame"]["url"], "https://www.youtube.com/watch");
    EXPECT_FALSE(got[0].params["frame"].contains("securityOrigin"));
    EXPECT_EQ(got[0].session_id, "S1");
    EXPECT_EQ(got[1].params["frame"]["url"], "about:blank");
    EXPECT_EQ(got[2].params["frame"]["url"], "about:blank");
    EXPECT_EQ(got[3].method, "Network.requestWillBeSent");
    EXPECT_EQ(got[3].params["request"]["url"], "https://www.youtube.com/youtubei/v1/live_chat/get_live_chat");
    EXPECT_EQ(got[4].method, "Page.loadEventFired");
}

TEST_F(Pipes, AnyBrokenFrameOrClosedPipeFailsWaitingCallsAtOnce) {
    struct Case {
        const char* name;
        Json then;
    };
    // Each case breaks the pipe in a different way. In the first the peer closes its replies but
    // sleeps on, so the closed pipe must be noticed without the process ending. The 100 nested
    // arrays are well-formed JSON, refused for their depth. The 70'000-character event is far
    // below the 8 MiB frame limit, so events are held to a smaller one.
    const Case cases[] = {
        {"closed pipe", Json::array({{{"closeReplies", true}}, {{"sleepMs", 10'000}}})},
        {"not JSON", Json::array({{{"raw", "{nope"}}, {{"nul", true}}})},
        {"too deep", Json::array({{{"raw", std::string(100, '[') + std::string(100, ']')}}, {{"nul", true}}})},
        {"oversized event",
         Json::array({{{"frame", {{"method", "Page.loadEventFired"}, {"params", {{"timestamp", std::string(70'000, 't')}}}}}}})},
        {"exit", Json::array({{{"exit", 0}}})},
    };
    for (const auto& c : cases) {
        TempRoot own;
        auto peer = start_peer(Json{{"rules", Json::array({rule("Page.enable", "none", c.then)})}}, own);
        ASSERT_TRUE(peer.connection) << c.name;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(code(send(*peer.connection, "Page.enable")), "youtube_browser_disconnected") << c.name;
        // Two seconds is well below the 15 s reply limit, so a pass means the broken pipe failed
        // the call and not the timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << c.name;
        EXPECT_EQ(code(send(*peer.connection, "Browser.getVersion")), "youtube_browser_disconnected") << c.name;
    }
}

// A browser that is gone before the connection has finished starting: the
// reader sees the end of its pipe at once and disconnects while the writer
// is still being started. Many starts, so a writer left without its queue
// shows as a crash here.
TEST_F(Pipes, ABrowserGoneDuringTheStartLeavesAConnectionThatSaysSo) {
    for (int i = 0; i < 400; ++i) {
        int replies[2];
        int commands[2];
        ASSERT_EQ(::pipe2(replies, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
        ::close(replies[1]);
        // The reading end of the command pipe stays open for the whole round, so writing a command
        // would not fail. The closed reply pipe is the only sign that the browser is gone.
        platform::UniqueFd command_read(commands[0]);
        auto started = DevToolsConnection::start(platform::UniqueFd(replies[0]), platform::UniqueFd(commands[1]));
        // The start itself must succeed even though the other side has already left; the loss
        // shows in the first call and in `alive`.
        ASSERT_TRUE(started.ok()) << started.error().full_text();
        ASSERT_EQ(code(send(**started, "Browser.getVersion")), "youtube_browser_disconnected") << "start " << i;
        EXPECT_FALSE((*started)->alive());
    }
}

}  // namespace
}  // namespace korvanel::youtube_browser
