// The OneComme source against a loopback stand-in of OneComme's local server
// (the /api/info probe and the push socket) and a temporary comment-log
// folder that the tests append lines to.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "connectors/onecomme_task.h"
#include "connectors/tasks/fields.h"
#include "harness/temp_root.h"
#include "standins_onecomme_gank/comment_lines.h"
#include "standins_onecomme_gank/message_probe.h"
#include "standins_onecomme_gank/socket_stand_in.h"

namespace korvanel::connectors::tasks::onecomme {
namespace {

using namespace std::chrono_literals;
namespace msg = runtime::connectors::message;
using testing::next_message;
using testing::next_of;

using testing::chat;
using testing::super_chat;

// Runs the source on `io` while the test itself plays the other side: it answers the probe through
// `platform`, appends to the log folder and reads what the source sends from `channel`.
class OneCommeTask : public ::testing::Test {
protected:
    void SetUp() override {
        // Answers while the test goes on, so `platform` is read under the same mutex that
        // `set_platform` takes.
        stand_in = std::make_unique<testing::SocketStandIn>(std::nullopt, [this](const std::string& target) {
            std::lock_guard lock(mutex);
            if (target != "/api/info") return testing::StandInHttpAnswer{404, ""};
            return testing::StandInHttpAnswer{200, R"({"platform":")" + platform + R"("})"};
        });
        folder = root.path() / "comments";
        std::filesystem::create_directories(folder);
        // Short times let many cycles fit into a test. `start` hands the options to the source, so
        // a test that needs others must change them before that call.
        options.cycle = 30ms;
        options.probe_every = 150ms;
        options.backoff_base = 30ms;
        options.push_reconnect = 50ms;
    }
    void TearDown() override { stop(); }
    // Used both in the middle of a test and at its end. Waiting for the task after the abort keeps
    // an old run from reading the folder while a new one starts.
    void stop() {
        task.abort();
        (void)io.block_on(task.join(5s));
    }
    void set_platform(std::string p) {
        std::lock_guard lock(mutex);
        platform = std::move(p);
    }
    // Writes the bytes as given and adds no line feed, so callers end their lines themselves. The
    // first call for a name creates the file, and the stream closes on return, which makes the
    // text visible to the reader.
    void append(const std::string& text, const std::string& name = "live.ndjson") {
        std::ofstream out(folder / name, std::ios::binary | std::ios::app);
        out << text;
    }
    // Makes a new channel each time, so messages left over from an earlier run cannot be taken for
    // those of the new one. Without a cursor the source starts as on a first run.
    void start(std::optional<std::string> cursor = std::nullopt) {
        channel = async::make_channel<runtime::connectors::ConnectorMessage>(256);
        OneCommeLaunch launch;
        launch.local_url = "http://127.0.0.1:" + std::to_string(stand_in->port());
        launch.comment_log_directory = folder;
        launch.stored_cursor = std::move(cursor);
        launch.sender = channel.first;
        launch.io = &io;
        task = async::spawn(io.executor(), run(std::move(launch), options));
    }
    // Every message until `pred` holds for one (which is returned), or none.
    template <class T, class P>
    std::optional<T> until(P pred, std::vector<runtime::connectors::ConnectorMessage>* seen = nullptr) {
        // Messages that do not match are used up: they go to `seen`, or are lost if none is given.
        // Successive calls therefore also check the order of messages. The one returned is not put
        // into `seen`.
        for (;;) {
            // The limit applies to each message, not to the whole search.
            auto m = next_message(io, channel.second, 10s);
            if (!m) return std::nullopt;
            if (m->is<T>() && pred(m->as<T>())) return std::move(m->as<T>());
            if (seen) seen->push_back(std::move(*m));
        }
    }
    // Once the first checkpoint has arrived, the reader has taken its position in the files that
    // exist, so lines appended afterwards count as new.
    std::optional<msg::Cursor> first_cursor() {
        return until<msg::Cursor>([](const msg::Cursor&) { return true; });
    }

    testing::TempRoot root;
    std::filesystem::path folder;
    std::mutex mutex;
    std::string platform = "win";
    std::unique_ptr<testing::SocketStandIn> stand_in;
    async::IoRuntime io{async::IoRuntimeOptions{2, 2}};
    std::pair<runtime::connectors::ConnectorSender, runtime::connectors::ConnectorReceiver> channel;
    OneCommeOptions options;
    async::TaskHandle task;
};

// Applied to what came before an awaited event: an empty list shows that this event was the first
// one sent.
std::vector<std::string> event_ids(const std::vector<runtime::connectors::ConnectorMessage>& seen) {
    std::vector<std::string> ids;
    for (const auto& m : seen)
        if (m.is<msg::Event>()) ids.push_back(m.as<msg::Event>().event->external_id);
    return ids;
}

TEST_F(OneCommeTask, AppendedPaidCommentBecomesFrameAndEventAndOldLinesAreNotReplayed) {
    append(super_chat("old") + "\n");
    start();
    auto cursor = first_cursor();
    ASSERT_TRUE(cursor);
    EXPECT_NE(cursor->cursor.find("\"live.ndjson\":"), std::string::npos);

    // Written only after the first checkpoint; earlier it could be taken for old text, just like
    // the line above.
    append(super_chat("new") + "\n");
    std::vector<runtime::connectors::ConnectorMessage> seen;
    // The three waits that follow demand the order frame, event, cursor. With the checkpoint last,
    // a stop in between cannot leave a saved position beyond an event that was not sent.
    auto frame = until<msg::RawFrame>([](const msg::RawFrame& f) { return f.normalized; }, &seen);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->source, "onecomme");
    EXPECT_EQ(frame->transport, "comment-log");
    EXPECT_EQ(frame->event_type, "superchat");
    EXPECT_EQ(frame->external_id, "onecomme:new");
    auto event = until<msg::Event>([](const msg::Event&) { return true; }, &seen);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event->original_money->amount, "20000");
    EXPECT_EQ(event->event->original_money->currency, "VND");
    auto saved = until<msg::Cursor>([](const msg::Cursor&) { return true; }, &seen);
    ASSERT_TRUE(saved);

    // A restart from that checkpoint reads only what came after it.
    stop();
    // Appended while no source is running, so only the saved cursor can mark it as new; a start
    // without one would pass over it like "old".
    append(super_chat("after-restart") + "\n");
    start(saved->cursor);
    seen.clear();
    auto next = until<msg::Event>([](const msg::Event&) { return true; }, &seen);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->event->external_id, "onecomme:after-restart");
    EXPECT_TRUE(event_ids(seen).empty());
}

TEST_F(OneCommeTask, AfterLostContactReadingGoesOnFromTheLastCheckpoint) {
    append(chat("c0") + "\n");
    start();
    ASSERT_TRUE(first_cursor());
    append(super_chat("before") + "\n");
    // Waits until "before" has been delivered, so that its return after the outage would be a
    // replay.
    ASSERT_TRUE(until<msg::Event>([](const msg::Event&) { return true; }));
    set_platform("linux");  // OneComme answers, but not as a desktop OneComme: unreachable
    // Awaited before the status below, because a wait for the status first would use up this
    // message.
    auto lost = until<msg::ChatProviderState>([](const msg::ChatProviderState& s) { return s.state == "error"; });
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->detail, "onecomme_unreachable");
    // Written while contact is lost. It must neither be missed nor counted as old text when
    // contact returns.
    append(super_chat("during-outage") + "\n");
    auto down = until<msg::Status>([](const msg::Status& s) { return s.status == "error"; });
    ASSERT_TRUE(down);
    EXPECT_EQ(down->error, "onecomme_unreachable");
    set_platform("win");
    std::vector<runtime::connectors::ConnectorMessage> seen;
    auto back = until<msg::Event>([](const msg::Event&) { return true; }, &seen);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->event->external_id, "onecomme:during-outage");
    EXPECT_TRUE(event_ids(seen).empty());  // "before" is not replayed
}

// The limit of 256 is far below the first line, whose comment alone is 1000 characters. Both lines
// go in with one append, so the reader has to find the end of the long one by itself before it can
// read the next.
TEST_F(OneCommeTask, OverLongLineIsSkippedWithARawFrameAndTheFileGoesOn) {
    options.read_limit = 256;
    start();
    // No log file exists yet at this point, so the one created next is read from its beginning.
    ASSERT_TRUE(until<msg::Status>([](const msg::Status& s) { return s.error == "waiting-first-comment-log"; }));
    append(R"({"service":"youtube","data":{"comment":")" + std::string(1000, 'x') + "\"}}\n" + super_chat("after-long") + "\n");
    auto skipped = until<msg::RawFrame>([](const msg::RawFrame& f) { return f.event_type == "line-too-long"; });
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->payload["error"], "line_too_long");
    std::vector<runtime::connectors::ConnectorMessage> seen;
    auto event = until<msg::Event>([](const msg::Event&) { return true; }, &seen);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event->external_id, "onecomme:after-long");
    // The remainder of the long line must not be parsed as a line of its own, which would show up
    // as invalid JSON.
    for (const auto& m : seen)
        if (m.is<msg::RawFrame>()) {
            EXPECT_NE(m.as<msg::RawFrame>().event_type, "invalid-json");
        }
}

TEST_F(OneCommeTask, ChatFromPushAndLogReachesTheChatFeaturesOnce) {
    start();
    // A log that exists before the reader's first look is old chat; wait for
    // that look so the lines below are new however slow the machine is.
    ASSERT_TRUE(until<msg::Status>([](const msg::Status& s) { return s.error == "waiting-first-comment-log"; }));
    // A push needs an open socket to go to, so the connection is awaited first.
    ASSERT_TRUE(stand_in->wait_upgrades(1, 5s));
    EXPECT_EQ(stand_in->last_upgrade_target(), "/sub?p=comments,connected");
    stand_in->push(R"({"type":"comments","data":{"comments":[)" + chat("both") + "]}}");
    auto pushed = until<msg::ChatMessage>([](const msg::ChatMessage&) { return true; });
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->message.ingress->transport, "onecomme_push");
    EXPECT_EQ(pushed->message.body->text, "hello");

    // The pushed comment comes first in the log, so if it were passed on again it would be the
    // next chat message, ahead of "log-only".
    append(chat("both") + "\n" + chat("log-only") + "\n");
    std::vector<runtime::connectors::ConnectorMessage> seen;
    auto from_log = until<msg::ChatMessage>([](const msg::ChatMessage&) { return true; }, &seen);
    ASSERT_TRUE(from_log);
    EXPECT_EQ(from_log->message.id, "log-only");
    EXPECT_EQ(from_log->message.ingress->transport, "onecomme_log");
    // Counts only the frames sent before the chat message of "log-only".
    int frames = 0;
    for (const auto& m : seen) frames += m.is<msg::RawFrame>();
    EXPECT_EQ(frames, 1);  // the repeated comment is still kept as a raw frame
}

TEST_F(OneCommeTask, SteadyFolderWritesNoCursorOrStatusEachPoll) {
    append(chat("c0") + "\n");
    start();
    ASSERT_TRUE(first_cursor());
    // The first cursor and the first "live" are taken out of the channel here; left in it, they
    // would be counted as writes below.
    ASSERT_TRUE(until<msg::Status>([](const msg::Status& s) { return s.status == "live"; }));
    int writes = 0;
    const auto until_time = std::chrono::steady_clock::now() + 400ms;  // about a dozen cycles
    while (std::chrono::steady_clock::now() < until_time) {
        // The short wait lets the loop look at the clock again; getting no message is the expected
        // case.
        auto m = next_message(io, channel.second, 50ms);
        if (m && (m->is<msg::Status>() || m->is<msg::Cursor>())) ++writes;
    }
    EXPECT_EQ(writes, 0);
}

// While a bridge page posts, the loop drops the reader's statuses; the
// reader's "live" must come back by itself once the bridge is quiet.
TEST_F(OneCommeTask, AnUnchangedStatusIsSentAgainAfterItsRefresh) {
    options.status_refresh = 200ms;
    append(chat("c0") + "\n");
    start();
    ASSERT_TRUE(first_cursor());
    ASSERT_TRUE(until<msg::Status>([](const msg::Status& s) { return s.status == "live"; }));
    const auto first = std::chrono::steady_clock::now();
    std::vector<runtime::connectors::ConnectorMessage> seen;
    auto again = until<msg::Status>([](const msg::Status& s) { return s.status == "live"; }, &seen);
    ASSERT_TRUE(again);
    // The clock starts when the first status is received, which may be later than it was sent. The
    // bound is therefore 150 ms rather than the full 200, yet still five cycles of 30 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - first, 150ms) << "not at every cycle";
    EXPECT_EQ(again->transport, "comment-log");
    for (const auto& m : seen) EXPECT_FALSE(m.is<msg::Cursor>()) << "an unchanged checkpoint is not sent again";
}

// Sets up the launch by hand because `start` always uses the loopback address of the local server.
TEST_F(OneCommeTask, RefusedLocalUrlReportsAndEnds) {
    channel = async::make_channel<runtime::connectors::ConnectorMessage>(16);
    OneCommeLaunch launch;
    launch.local_url = "http://192.168.1.5:11180";
    launch.comment_log_directory = folder;
    launch.sender = channel.first;
    launch.io = &io;
    task = async::spawn(io.executor(), run(std::move(launch), options));
    auto status = next_of<msg::Status>(io, channel.second);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->error, "invalid_onecomme_local_url");
    // Nothing aborts the task here: it must end by itself, and a refused address counts as a
    // normal end, not as a failed task.
    EXPECT_TRUE(io.block_on(task.join(5s)).ok());
}

}  // namespace
}  // namespace korvanel::connectors::tasks::onecomme
