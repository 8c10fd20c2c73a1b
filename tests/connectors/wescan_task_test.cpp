#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "connectors/wescan_task.h"
#include "core/async/io_runtime.h"
#include "harness/harness.h"
#include "standins/collector.h"
#include "standins/wescan_standin.h"

namespace korvanel::connectors::tasks::wescan {
namespace {

using namespace std::chrono_literals;
using standins::Collector;
using standins::Seen;
using standins::WescanStandIn;

// Its last segment is long enough for the banner parser; the refused-address test passes a shorter
// one instead.
const std::string kBanner = "https://stream.wescan.vn/donation/banner/banner0123456789ab";

Json donation(Json data) { return Json{{"type", "donation"}, {"data", std::move(data)}}; }

class WescanTask : public ::testing::Test {
protected:
    void start(std::vector<std::string> cert_names = WescanStandIn::hosts(), std::string banner = kBanner) {
        standin_ = std::make_unique<WescanStandIn>(ca_, std::move(cert_names));
        ::setenv("KORVANEL_TEST_RESOLVE", standin_->resolve_list().c_str(), 1);
        ::setenv("KORVANEL_TEST_CA_FILE", ca_.ca_file().c_str(), 1);
        collector_ = std::make_unique<Collector>(io_);
        const std::string port = std::to_string(standin_->port());
        WescanOptions o;
        o.api_origin = "https://api.wescan.vn:" + port;
        o.stream_origin = "https://stream.wescan.vn:" + port;
        o.pusher_port = standin_->port();
        // Short limits keep the failure tests quick. The back-off test computes its expected waits
        // from this 20 ms base, so change the two together.
        o.backoff_base = 20ms;
        o.subscribe_limit = 2s;
        o.ping_answer_limit = 300ms;
        o.deadline_tick = 20ms;
        options_ = o;
        task_ = async::spawn(io_.executor(), run(banner, collector_->sender(), io_, options_));
    }
    void TearDown() override {
        task_.abort();
        for (int i = 0; i < 200 && !task_.is_finished(); ++i) std::this_thread::sleep_for(5ms);
        collector_.reset();
        standin_.reset();
    }
    // Counts live statuses since the start; it does not ask whether the task is live now. After a
    // reconnect or an event a test must therefore wait for a higher number.
    bool wait_live(std::size_t n = 1) { return collector_->wait_count("status", n, "live"); }
    static std::vector<Seen> errors(const std::vector<Seen>& seen) {
        std::vector<Seen> out;
        for (const auto& s : seen) {
            if (s.kind == "status" && s.status == "error") out.push_back(s);
        }
        return out;
    }
    // Looks through the whole history each time, so an error that arrived before the call is found
    // too.
    bool wait_error(const std::string& code, std::chrono::milliseconds limit = 10s) {
        return collector_->wait_for(
            [&](const std::vector<Seen>& seen) {
                for (const auto& s : errors(seen)) {
                    if (s.error == code) return true;
                }
                return false;
            },
            limit);
    }

    // The certificate authority is initialised from the root's path, and the collector is built on
    // the I/O runtime, so each must be declared after what it uses.
    testing::TempRoot root_;
    testing::TestCa ca_{root_.path()};
    std::unique_ptr<WescanStandIn> standin_;
    async::IoRuntime io_{async::IoRuntimeOptions{2, 2}};
    std::unique_ptr<Collector> collector_;
    WescanOptions options_;
    async::TaskHandle task_;
};

TEST_F(WescanTask, PushedDonationBecomesRawFrameEventAndLiveStatus) {
    start();
    ASSERT_TRUE(wait_live());
    // Taken once the task is live, this is the index of the first message caused by the push: raw
    // frame, event and status follow at offsets 0, 1 and 2.
    const auto before = collector_->messages().size();
    standin_->push(WescanStandIn::notification(donation({{"amount", "50000"}, {"name", "Lan"}, {"transaction_id", "t1"}})));
    ASSERT_TRUE(collector_->wait_count("event", 1));
    // A handled donation sends another live status, flagged as caused by an event; the first one
    // came from connecting.
    ASSERT_TRUE(wait_live(2));
    const auto seen = collector_->messages();
    ASSERT_GE(seen.size(), before + 3);
    const Seen& raw = seen[before];
    EXPECT_EQ(raw.kind, "raw");
    EXPECT_EQ(raw.source, "wescan");
    EXPECT_EQ(raw.transport.value_or(""), "wescan-pusher");
    EXPECT_EQ(raw.event_type.value_or(""), "donation");
    EXPECT_EQ(raw.external_id.value_or(""), "donation:t1");
    EXPECT_TRUE(raw.normalized);
    EXPECT_EQ(seen[before + 1].kind, "event");
    EXPECT_EQ(seen[before + 1].money->original_money->amount, "50000");
    EXPECT_EQ(seen[before + 2].status, "live");
    EXPECT_TRUE(seen[before + 2].event_flag);
    EXPECT_EQ(seen.front().status, "connecting");
}

TEST_F(WescanTask, SameFramesAgainCarryTheSameExternalIds) {
    start();
    ASSERT_TRUE(wait_live());
    // One frame has its own id and two have none. Those two differ only in timetoken, a delivery
    // detail, so they must get the same fingerprint.
    const std::string with_id = WescanStandIn::notification(donation({{"amount", "1000"}, {"donation_id", "d7"}}));
    const std::string without_id = WescanStandIn::notification(donation({{"amount", "2000"}, {"name", "An"}, {"timetoken", "1"}}));
    const std::string redelivered = WescanStandIn::notification(donation({{"amount", "2000"}, {"name", "An"}, {"timetoken", "2"}}));
    for (const auto& f : {with_id, without_id, with_id, redelivered}) standin_->push(f);
    // The task does not drop repeats: four pushes give four events. Repeats carry equal ids, which
    // is what lets a later step recognise them.
    ASSERT_TRUE(collector_->wait_count("event", 4));
    std::vector<std::string> ids;
    for (const auto& s : collector_->messages()) {
        if (s.kind == "event") ids.push_back(s.external_id.value_or(""));
    }
    EXPECT_EQ(ids[0], "donation:d7");
    EXPECT_EQ(ids[2], ids[0]);
    EXPECT_EQ(ids[1].rfind("fingerprint:", 0), 0u);
    EXPECT_EQ(ids[3], ids[1]);
}

TEST_F(WescanTask, UnrecognizedDonationReportsAndTheSocketStays) {
    start();
    ASSERT_TRUE(wait_live());
    // Four pushes with four fates: an unreadable amount is stored and reported, a follow is stored
    // silently, a frame for another channel is ignored, and a valid donation is stored and sent as
    // an event.
    standin_->push(WescanStandIn::notification(donation({{"amount", "abc"}, {"id", "x"}})));
    standin_->push(WescanStandIn::notification(Json{{"type", "follow"}, {"data", {{"name", "A"}}}}));
    standin_->push(WescanStandIn::notification(donation({{"amount", "5"}, {"id", "y"}}), "someone-else"));
    standin_->push(WescanStandIn::notification(donation({{"amount", "5"}, {"id", "z"}})));
    // The valid donation was pushed last on the same socket, so its event shows that the three
    // frames before it have been dealt with.
    ASSERT_TRUE(collector_->wait_count("event", 1));
    ASSERT_TRUE(wait_live(2));
    const auto seen = collector_->messages();
    EXPECT_EQ(Collector::count(seen, "raw"), 3u);  // the foreign channel's frame is not stored
    const auto errs = errors(seen);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].error.value_or(""), "wescan_donation_unrecognized");
    EXPECT_EQ(seen.back().kind, "status");
    // Still the first socket: a donation that cannot be read is no reason to reconnect.
    EXPECT_EQ(standin_->sockets.load(), 1);
    for (const auto& s : seen) {
        if (s.kind == "raw" && s.event_type == "follow") {
            EXPECT_FALSE(s.normalized);
        }
    }
}

TEST_F(WescanTask, ClosedSocketReportsTheCodeAndBacksOff) {
    start();
    ASSERT_TRUE(wait_live());
    // Five short attempts in a row: the counter reported with each failure
    // counts up, the waits double, and the fifth drops the cached bootstrap.
    for (int i = 1; i <= 5; ++i) {
        standin_->close_socket();
        // Waits for the next live status before closing again, so each round breaks an established
        // connection and causes one failure.
        ASSERT_TRUE(wait_live(static_cast<std::size_t>(i + 1))) << i;
    }
    const auto seen = collector_->messages();
    const auto errs = errors(seen);
    ASSERT_EQ(errs.size(), 5u);
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(errs[i].error.value_or(""), "wescan_socket_closed");
        // Attempts run from 0 to 4. Going live in between does not reset the counter when the
        // connection lasted so briefly.
        EXPECT_EQ(errs[i].attempt, i);
    }
    // Each error is followed by "reconnecting" no sooner than the back-off.
    // Both are stamped when the collector takes them, so an error taken late
    // shortens the gap seen: an eighth of the wait is allowed for it, which
    // still tells each doubling from the one before.
    std::size_t k = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!(seen[i].kind == "status" && seen[i].status == "error")) continue;
        for (std::size_t j = i + 1; j < seen.size(); ++j) {
            if (seen[j].kind == "status" && seen[j].status == "reconnecting") {
                // The waits are 40, 80, 160, 320 and 640 ms, the last cut to 600. With an eighth
                // allowed, the least accepted gaps are 35, 70, 140, 280 and 525 ms, each still
                // longer than the full wait before it.
                const auto wanted = std::chrono::milliseconds(20 * (1 << std::min<std::size_t>(k + 1, 6)));
                const auto least = std::min(wanted, std::chrono::milliseconds(600));
                EXPECT_GE(seen[j].at - seen[i].at, least - least / 8) << k;
                break;
            }
        }
        ++k;
    }
    // Every connection logs in, so the first one and five reconnects make 6. The page and the
    // script are cached between attempts and fetched far less often.
    EXPECT_EQ(standin_->logins.load(), 6);
    EXPECT_EQ(standin_->pages.load(), 2);  // first fill, and again after the fifth failure
    EXPECT_EQ(standin_->scripts.load(), 2);
}

TEST_F(WescanTask, WrongHostCertificateIsRefused) {
    // The certificate is issued for another name only. The handshake has to fail before any
    // request is sent, which is why the login counter stays at 0.
    start({"other.example.test"});
    ASSERT_TRUE(wait_error("wescan_login_failed"));
    EXPECT_EQ(standin_->logins.load(), 0);
    EXPECT_EQ(Collector::count(collector_->messages(), "status", "live"), 0u);
}

TEST_F(WescanTask, MaskedServerFrameEndsTheConnection) {
    start();
    ASSERT_TRUE(wait_live());
    // The WebSocket protocol forbids a server to mask its frames and has the client end the
    // connection. The donation inside is otherwise valid, so an event would mean the frame had
    // been accepted.
    standin_->push_masked(WescanStandIn::notification(donation({{"amount", "5"}, {"id", "m"}})));
    ASSERT_TRUE(wait_error("wescan_socket_transport_error"));
    EXPECT_EQ(Collector::count(collector_->messages(), "event"), 0u);
}

TEST_F(WescanTask, MessagesAreLimitedToTwoMebibytes) {
    start();
    ASSERT_TRUE(wait_live());
    // Exactly the limit is read (and ignored: not a Pusher object); one byte more ends the connection.
    standin_->push("\"" + std::string(2 * 1024 * 1024 - 2, 'a') + "\"");
    // The donation that follows shows that the connection survived a message of exactly 2,097,152
    // bytes, counting the two quotes. The next message has 2,097,153.
    standin_->push(WescanStandIn::notification(donation({{"amount", "5"}, {"id", "big"}})));
    ASSERT_TRUE(collector_->wait_count("event", 1));
    standin_->push("\"" + std::string(2 * 1024 * 1024 - 1, 'a') + "\"");
    ASSERT_TRUE(wait_error("wescan_socket_transport_error"));
}

TEST_F(WescanTask, SilentConnectionIsPingedThenDropped) {
    start();
    ASSERT_TRUE(wait_live());
    // The Pusher activity timeout is in seconds and is announced when a connection opens, so the
    // one already open keeps its earlier value.
    standin_->activity_timeout = 1;
    standin_->close_socket();  // reconnect so the short activity timeout applies
    ASSERT_TRUE(wait_live(2));
    // The first silence is answered (the stand-in pongs), the second is not.
    ASSERT_TRUE(collector_->wait_for([&](const auto&) { return standin_->pusher_pings.load() >= 1; }, 5s));
    // Stalling only after a ping has been seen covers both paths: an answered ping keeps the
    // connection, and an unanswered one ends it after the 300 ms limit.
    standin_->stall_socket();
    ASSERT_TRUE(wait_error("wescan_socket_heartbeat_timeout"));
}

TEST_F(WescanTask, UnconfirmedSubscriptionsTimeOut) {
    start();
    standin_->confirm_subscriptions = false;
    // Well below the fixture's 2 seconds, so the second task gives up on the missing confirmation
    // quickly.
    options_.subscribe_limit = 300ms;
    // The options of a running task are its own copy; start a second task.
    task_.abort();
    task_ = async::spawn(io_.executor(), run(kBanner, collector_->sender(), io_, options_));
    ASSERT_TRUE(wait_error("wescan_socket_subscription_timeout"));
}

TEST_F(WescanTask, RefusedBannerAddressEndsTheTask) {
    start(WescanStandIn::hosts(), "https://stream.wescan.vn/donation/banner/short");
    ASSERT_TRUE(wait_error("invalid_wescan_banner_url"));
    for (int i = 0; i < 200 && !task_.is_finished(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(task_.is_finished());
    // The error is the only message: the address is checked before a connecting status is sent. No
    // retry can mend a bad address, so the task ends instead of backing off.
    EXPECT_EQ(collector_->messages().size(), 1u);
    EXPECT_EQ(standin_->logins.load(), 0);
}

TEST_F(WescanTask, ShutdownEndsTheTask) {
    start();
    ASSERT_TRUE(wait_live());
    // Nothing aborts the task here. It has to notice that the receiving end is closed and return
    // by itself, within 400 × 5 ms = 2 seconds.
    collector_->close();
    for (int i = 0; i < 400 && !task_.is_finished(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(task_.is_finished());
}

// The channel named by the banner's config answer is subscribed as given, so
// only Pusher's channel characters pass, and no channel that needs a signature.
TEST(WescanConfigAnswer, ChannelKeepsOnlyPusherCharacters) {
    auto answer = [](std::string channel) { return Json{{"data", {{"socket_channel", std::move(channel)}}}}; };
    // Every kind of character that may pass, punctuation included; the channel comes back
    // unchanged.
    EXPECT_EQ(socket_channel(answer("aZ09_-=@,.;")).value_or(""), "aZ09_-=@,.;");
    EXPECT_TRUE(socket_channel(answer(std::string(180, 'c'))));
    // A space, a slash, a non-ASCII letter, an empty name and 181 characters are refused; 180 is
    // the longest that passes. The private- and presence- prefixes are refused although their
    // characters are all allowed.
    const std::vector<std::string> refused{"a b", "a/b", "caf\xc3\xa9", "", std::string(181, 'c'), "private-c",
                                           "presence-c"};
    for (const auto& bad : refused) EXPECT_FALSE(socket_channel(answer(bad))) << bad;
    // An answer of the wrong shape, with a number for the channel or an array at the top, gives an
    // empty result and no exception.
    EXPECT_FALSE(socket_channel(Json{{"data", {{"socket_channel", 7}}}}));
    EXPECT_FALSE(socket_channel(Json::array()));
}

}  // namespace
}  // namespace korvanel::connectors::tasks::wescan
