// The music transport on its own: which answers complete a stage, how a
// page's failure reads, the skip of a playing clip or of a job being
// scanned, the stops and the limit of pages; and the rights decision.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "donation_music/diagnostics/journal.h"
#include "donation_music/transport/music_transport.h"
#include "music_runtime/music_job.h"

namespace korvanel::donation_music::transport {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Shared state for the transport tests. Members are built in the order written: the journal must
// come before the transport, whose initializer takes it. They are destroyed in reverse, so the io
// runtime goes first, before the transport and journal its coroutines use.
class TransportTest : public ::testing::Test {
protected:
    std::shared_ptr<diagnostics::MusicJobJournal> journal = diagnostics::new_memory_journal();
    std::shared_ptr<MusicTransport> transport = new_transport_state(journal);
    async::IoRuntime io{async::IoRuntimeOptions{2, 1}};

    // The next text queued for a page, parsed.
    Json next_message(OutputConnection& page) {
        // The lambda captures nothing and takes the queue as a parameter, so the coroutine frame
        // holds its own receiver. The test thread blocks here until the receive completes.
        auto text = io.block_on(
            [](async::Receiver<std::string> q) -> boost::asio::awaitable<std::optional<std::string>> {
                co_return co_await q.receive();
            }(page.queue));
        // When the receive gives no text the result is a null Json, which equals none of the
        // messages the tests expect.
        return text ? Json::parse(*text) : Json();
    }

    // Starts a stage on the io runtime; its result lands in `out`.
    async::TaskHandle stage(const std::string& owner, const std::string& name, StageReplyKind expect,
                            std::shared_ptr<std::optional<Result<StageReply>>> out,
                            std::chrono::milliseconds timeout = 5s) {
        // Filled by position, so the order has to follow the fields of StageRequest. The job id is
        // "job-1" for each stage started here, and the skip test looks for that id in the message
        // sent to the page.
        StageRequest request{timeout, expect, nullptr, std::make_shared<const Json>(Json::object()), owner, "job-1",
                             name};
        // The coroutine can still be running after stage() has returned and this local lambda is
        // gone. It therefore captures nothing and takes its arguments by value: the frame keeps
        // the transport and the result slot alive until the stage ends.
        auto body = [](std::shared_ptr<MusicTransport> t, StageRequest r,
                       std::shared_ptr<std::optional<Result<StageReply>>> o) -> boost::asio::awaitable<void> {
            auto staged = t->stage_playback(std::move(r));
            *o = co_await std::move(staged);
        };
        return async::spawn(io.executor(), body(transport, std::move(request), std::move(out)));
    }

    // Builds the answer a page would send. Duration and code stay empty unless given, which lets a
    // test leave out a duration that a ready answer needs.
    static StageReply reply(const std::string& token, StageReplyKind kind, std::optional<std::uint64_t> ms = {},
                            std::optional<std::string> code = {}) {
        StageReply r;
        r.token = token;
        r.kind = kind;
        r.duration_ms = ms;
        r.code = std::move(code);
        return r;
    }

    std::optional<Result<StageReply>> wait(const std::shared_ptr<std::optional<Result<StageReply>>>& out) {
        // 300 tries of 10 ms make about 3 s, less than the default stage timeout of 5 s. A default
        // stage that nobody answers therefore comes back empty here, not as a timeout error.
        for (int i = 0; i < 300 && !out->has_value(); ++i) std::this_thread::sleep_for(10ms);
        return *out;
    }
};

// The refused answers are sent first, while the stage waits. Each must leave it waiting, because
// the correct answer at the end can only be accepted by a stage that is still open. The second
// page exists to try the right token from the wrong owner.
TEST_F(TransportTest, OnlyTheExpectedAnswerOfTheStagedPageCompletesAStage) {
    auto page = transport->output_connected(false);
    auto other = transport->output_connected(false);
    ASSERT_TRUE(page && other);
    auto out = std::make_shared<std::optional<Result<StageReply>>>();
    auto task = stage(page->owner, "prepare", StageReplyKind::ready, out);
    const Json staged = next_message(*page);
    ASSERT_EQ(staged["type"], "music.stage");
    const std::string token = staged["token"];
    ASSERT_EQ(token.size(), 36u);
    EXPECT_EQ(staged["timeoutMs"], 5000);

    // One character short, then one too many: the token has to match as a whole, not by its
    // beginning or end.
    EXPECT_FALSE(transport->deliver_stage_reply(page->owner, reply(token.substr(1), StageReplyKind::ready, 5)));
    EXPECT_FALSE(transport->deliver_stage_reply(page->owner, reply(token + "0", StageReplyKind::ready, 5)));
    EXPECT_FALSE(transport->deliver_stage_reply(other->owner, reply(token, StageReplyKind::ready, 5)));
    // The right token from the right page, but "done" does not complete a stage that expects
    // "ready".
    EXPECT_FALSE(transport->deliver_stage_reply(page->owner, reply(token, StageReplyKind::done)));
    // A ready answer needs a duration from 1 to 86'400'000 ms, which is 24 hours. Zero, one
    // millisecond over and no duration at all are refused; the upper bound itself is accepted.
    EXPECT_FALSE(transport->deliver_stage_reply(page->owner, reply(token, StageReplyKind::ready, 0)));
    EXPECT_FALSE(transport->deliver_stage_reply(page->owner, reply(token, StageReplyKind::ready, 86'400'001)));
    EXPECT_FALSE(transport->deliver_stage_reply(page->owner, reply(token, StageReplyKind::ready)));
    EXPECT_TRUE(transport->deliver_stage_reply(page->owner, reply(token, StageReplyKind::ready, 86'400'000)));
    EXPECT_FALSE(transport->deliver_stage_reply(page->owner, reply(token, StageReplyKind::ready, 1)))
        << "a second answer for the same token";
    auto result = wait(out);
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ((*result)->duration_ms, std::optional<std::uint64_t>(86'400'000));
}

TEST_F(TransportTest, FailedAnswersTimeoutsAndMissingPagesGiveTheirCodes) {
    auto page = transport->output_connected(true);
    ASSERT_TRUE(page);
    struct Case {
        std::string stage;
        std::optional<std::string> code;
        std::string expected;
    };
    // A failure without a code, or with one that is not passed on such as "cancelled", becomes
    // music_playback_failed. The code "audio_unavailable" is the one whose result depends on the
    // stage: a notification gets a code of its own, while prepare and play share one.
    const Case cases[] = {
        {"play", std::nullopt, "music_playback_failed"},
        {"play", "buffer_timeout", "music_buffer_timeout"},
        {"play", "video_unavailable", "music_video_unavailable"},
        {"notification", "audio_unavailable", "music_notification_audio_unavailable"},
        {"prepare", "audio_unavailable", "music_audio_unavailable"},
        {"play", "audio_unavailable", "music_audio_unavailable"},
        {"notification", "autoplay_blocked", "music_autoplay_blocked"},
        {"play", "cancelled", "music_playback_failed"},
    };
    for (const auto& c : cases) {
        auto out = std::make_shared<std::optional<Result<StageReply>>>();
        const auto expect = c.stage == "prepare" ? StageReplyKind::ready : StageReplyKind::done;
        auto task = stage(page->owner, c.stage, expect, out);
        const std::string token = next_message(*page)["token"];
        // A failed answer is accepted whether the stage expects ready or done, and it ends the
        // stage with an error.
        ASSERT_TRUE(transport->deliver_stage_reply(page->owner, reply(token, StageReplyKind::failed, {}, c.code)));
        auto result = wait(out);
        ASSERT_TRUE(result && !result->ok()) << c.expected;
        EXPECT_EQ(result->error().code(), c.expected);
    }

    auto missing = std::make_shared<std::optional<Result<StageReply>>>();
    auto t1 = stage("no-such-page", "prepare", StageReplyKind::ready, missing);
    EXPECT_EQ(wait(missing)->error().code(), "music_output_missing");
    // The stage for the unknown page has already ended with its error, yet the front entry is
    // still a "stage_sent". A result entry for that stage in its place would fail the check.
    const auto trace = journal->recent_events()["entries"];
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front()["stage"], "stage_sent") << "no result for a stage that never waited: " << trace.front().dump();

    auto late = std::make_shared<std::optional<Result<StageReply>>>();
    // The page takes the message but never answers, so only the 50 ms limit can end this stage,
    // well inside the 3 s that wait() allows.
    auto t2 = stage(page->owner, "play", StageReplyKind::done, late, 50ms);
    (void)next_message(*page);
    EXPECT_EQ(wait(late)->error().code(), "music_output_timeout");
}

TEST_F(TransportTest, ASkipTakesThePlayingClipOnceThenAScanningJob) {
    auto page = transport->output_connected(false);
    ASSERT_TRUE(page);
    // Nothing is playing or being scanned yet, so there is nothing to skip.
    EXPECT_FALSE(transport->request_skip());
    auto guard = transport->register_recognition_job("job-2");
    EXPECT_FALSE(guard.skip_requested());

    auto out = std::make_shared<std::optional<Result<StageReply>>>();
    auto task = stage(page->owner, "play", StageReplyKind::done, out);
    const Json staged = next_message(*page);
    // The playing clip comes before the scanning job. The skip reaches the page as a message with
    // the stage's own token and job id, and the guard of job-2 stays unflagged.
    EXPECT_TRUE(transport->request_skip());
    const Json skip = next_message(*page);
    EXPECT_EQ(skip["type"], "music.skip");
    EXPECT_EQ(skip["token"], staged["token"]);
    EXPECT_EQ(skip["jobId"], "job-1");
    EXPECT_FALSE(guard.skip_requested());
    EXPECT_TRUE(transport->request_skip()) << "the clip is already flagged: the scanning job is next";
    EXPECT_TRUE(guard.skip_requested());
    // Clip and scanning job are both flagged by now, so a third request finds nothing left to
    // take.
    EXPECT_FALSE(transport->request_skip());
    // A skip only asks the page to stop. The stage stays open with the same token until the page
    // answers.
    ASSERT_TRUE(transport->deliver_stage_reply(page->owner, reply(staged["token"], StageReplyKind::done)));
    ASSERT_TRUE(wait(out)->ok());

    // A playing clip whose page has gone answers false, whatever is scanning.
    auto gone = transport->output_connected(false);
    auto out2 = std::make_shared<std::optional<Result<StageReply>>>();
    auto g2 = transport->register_recognition_job("job-3");
    auto t2 = stage(gone->owner, "play", StageReplyKind::done, out2);
    (void)next_message(*gone);
    // The stage's message was taken from the queue first, so the disconnect meets a stage that has
    // already been sent. It ends that stage at once, without waiting for its timeout.
    transport->output_disconnected(gone->owner);
    EXPECT_EQ(wait(out2)->error().code(), "music_output_disconnected");
}

TEST_F(TransportTest, StopsEndStagesAndTheClosedTransportTakesNoPage) {
    auto page = transport->output_connected(false);
    ASSERT_TRUE(page);
    const auto generation = transport->stop_generation();
    auto out = std::make_shared<std::optional<Result<StageReply>>>();
    auto task = stage(page->owner, "play", StageReplyKind::done, out);
    (void)next_message(*page);
    auto guard = transport->register_recognition_job("job-2");
    // With false the stop ends the running stage, flags the scanning job and raises the generation
    // by one, but the page stays connected and can still be found as ready.
    transport->stop_playback(false);
    EXPECT_EQ(wait(out)->error().code(), "music_output_disconnected");
    // The whole message is compared: a stop carries no token or job id, unlike a skip.
    EXPECT_EQ(next_message(*page), (Json{{"type", "music.stop"}}));
    EXPECT_TRUE(guard.skip_requested());
    EXPECT_EQ(transport->stop_generation(), generation + 1);
    EXPECT_EQ(transport->find_ready_output(std::nullopt), page->owner);

    std::vector<OutputConnection> pages;
    // One page is connected already, so 15 more reach the limit of 16. Even numbers from 0 to 14
    // pass true, which makes 8; the 7 odd ones and the first page pass false, which makes 8 as
    // well.
    for (int i = 0; i < 15; ++i) pages.push_back(*transport->output_connected(i % 2 == 0));
    EXPECT_FALSE(transport->output_connected(false)) << "a seventeenth page";
    const Json snapshot = transport->transport_snapshot();
    EXPECT_EQ(snapshot["liveOutputs"], 8);
    EXPECT_EQ(snapshot["previewOutputs"], 8);

    transport->stop_playback(true);
    EXPECT_TRUE(transport->is_closed());
    EXPECT_FALSE(transport->output_is_connected(page->owner));
    // A page that leaves after the close does not reopen anything: the next connection is still
    // refused.
    transport->output_disconnected(pages[0].owner);
    EXPECT_FALSE(transport->output_connected(false));
    auto closed = std::make_shared<std::optional<Result<StageReply>>>();
    auto t2 = stage(page->owner, "prepare", StageReplyKind::ready, closed);
    // On a closed transport the code is music_cancelled, not the music_output_missing that an
    // unknown page gets while it is open.
    EXPECT_EQ(wait(closed)->error().code(), "music_cancelled");
}

TEST(StageReplyReading, UnknownKeysAndIncompleteDiagnosticsAreRefused) {
    // The text stops before its last field and closing brace, so the next two checks differ only
    // in whether supportsWebm is present. One missing field is enough to refuse the whole answer.
    const std::string media =
        R"("media":{"part":"clip","readyState":4,"networkState":1,"mediaError":0,"currentMs":10,"paused":false,"muted":false,"volume":70,"supportsMp4":true)";
    EXPECT_TRUE(read_stage_reply(R"({"token":"t","kind":"failed",)" + media + R"(,"supportsWebm":false}})").ok());
    EXPECT_FALSE(read_stage_reply(R"({"token":"t","kind":"failed",)" + media + "}}").ok());
    // An extra key, a missing token and an unknown kind are each refused, though the rest of the
    // text is well formed.
    EXPECT_FALSE(read_stage_reply(R"({"token":"t","kind":"done","extra":1})").ok());
    EXPECT_FALSE(read_stage_reply(R"({"kind":"done"})").ok());
    EXPECT_FALSE(read_stage_reply(R"({"token":"t","kind":"finished"})").ok());
    EXPECT_FALSE(read_stage_reply("not json").ok());
    auto ready = read_stage_reply(R"({"token":"t","kind":"ready","durationMs":5000})");
    ASSERT_TRUE(ready.ok());
    EXPECT_EQ(ready->duration_ms, std::optional<std::uint64_t>(5000));
}

TEST(RightsDecision, EachDecisionHasItsStatusAndOnlyClearedOnesPlay) {
    using runtime::music::MusicRiskClassification;
    EXPECT_EQ(runtime::music::rights_status_code(MusicRiskClassification::credited_music), "music_credited_recording");
    EXPECT_EQ(runtime::music::rights_status_code(MusicRiskClassification::metadata_unavailable),
              "music_credits_unavailable");
    EXPECT_TRUE(runtime::music::rights_playable(MusicRiskClassification::local_filtered));
    EXPECT_TRUE(runtime::music::rights_playable(MusicRiskClassification::reviewed_permission));
    // The lack of a risk signal is not a clearance: this classification does not play, while the
    // filtered and the permitted ones above do.
    EXPECT_FALSE(runtime::music::rights_playable(MusicRiskClassification::no_risk_signal));
}

}  // namespace
}  // namespace korvanel::donation_music::transport
