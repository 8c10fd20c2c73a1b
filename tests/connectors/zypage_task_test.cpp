#include <gtest/gtest.h>

#include <cstdlib>

#include "connectors/zypage_task.h"
#include "core/async/io_runtime.h"
#include "harness/harness.h"
#include "standins/collector.h"
#include "standins/zypage_standin.h"

namespace korvanel::connectors::tasks::zypage {
namespace {

using namespace std::chrono_literals;
using standins::Collector;
using standins::Seen;
using standins::ZypageStandIn;

const std::string kPageUrl = "https://zypage.com/donate-music/page01";

// A flat realtime record with an id, which becomes the event's external id. It has no time or
// currency.
Json donation(const std::string& id, const std::string& amount = "20000") {
    return Json{{"type", "donation"}, {"amount", amount}, {"name", "An"}, {"id", id}};
}

// Member order matters: the certificate authority writes under the root, and the collector is
// built on the runtime, so each is declared after what it needs.
class ZypageTask : public ::testing::Test {
protected:
    void SetUp() override {
        // Created first, because the resolve list and both origins below need its port. The
        // variables must be set before the task connects.
        standin_ = std::make_unique<ZypageStandIn>(ca_);
        ::setenv("KORVANEL_TEST_RESOLVE", standin_->resolve_list().c_str(), 1);
        ::setenv("KORVANEL_TEST_CA_FILE", ca_.ca_file().c_str(), 1);
        collector_ = std::make_unique<Collector>(io_);
        const std::string port = std::to_string(standin_->port());
        // The origins keep the real host names and change just the port, so the certificate is
        // still checked against those names.
        options_.web_origin = "https://zypage.com:" + port;
        options_.realtime_origin = "https://zypage-default-rtdb.firebaseio.com:" + port;
        // Short times keep the tests quick; a test that needs another value sets it before calling
        // start.
        options_.backoff_base = 20ms;
        options_.stream_idle_limit = 2s;
        options_.poll_interval = 100ms;
    }
    // Without a cursor the task behaves as on a first run, where the first snapshot is a starting
    // point and no donation. With one, a snapshot that differs from it is new.
    void start(std::optional<std::string> cursor = std::nullopt, std::string url = kPageUrl) {
        task_ = async::spawn(io_.executor(), run_stream(url, "VND", std::move(cursor), collector_->sender(), io_, options_));
    }
    void TearDown() override {
        task_.abort();
        for (int i = 0; i < 200 && !task_.is_finished(); ++i) std::this_thread::sleep_for(5ms);
        collector_.reset();
        standin_.reset();
    }
    // Statuses of the stream (the poller's have their own transport).
    std::vector<Seen> stream_statuses() {
        std::vector<Seen> out;
        for (const auto& s : collector_->messages()) {
            if (s.kind == "status" && s.transport == "firebase-sse") out.push_back(s);
        }
        return out;
    }
    // Counts over the whole history, not since the last call, so a later wait must include the
    // statuses already seen.
    bool wait_stream_status(const std::string& status, std::size_t n, std::chrono::milliseconds limit = 10s) {
        return collector_->wait_for(
            [&](const std::vector<Seen>& seen) {
                std::size_t k = 0;
                for (const auto& s : seen) k += s.kind == "status" && s.transport == "firebase-sse" && s.status == status;
                return k >= n;
            },
            limit);
    }
    // Looks at both transports, so the code waited for must be one that tells stream and poller
    // apart.
    bool wait_error(const std::string& code) {
        return collector_->wait_for([&](const std::vector<Seen>& seen) {
            for (const auto& s : seen) {
                if (s.kind == "status" && s.error == code) return true;
            }
            return false;
        });
    }
    // The cursor shows that a record was handled even when it gave no event, as with a first
    // snapshot.
    bool wait_cursor(const std::string& id) {
        return collector_->wait_for([&](const std::vector<Seen>& seen) {
            for (const auto& s : seen) {
                if (s.kind == "cursor" && s.external_id == id) return true;
            }
            return false;
        });
    }
    // Ids in the order of arrival; an event without an id appears as an empty string.
    std::vector<std::string> delivered() {
        std::vector<std::string> ids;
        for (const auto& s : collector_->messages()) {
            if (s.kind == "event") ids.push_back(s.external_id.value_or(""));
        }
        return ids;
    }

    testing::TempRoot root_;
    testing::TestCa ca_{root_.path()};
    std::unique_ptr<ZypageStandIn> standin_;
    async::IoRuntime io_{async::IoRuntimeOptions{2, 2}};
    std::unique_ptr<Collector> collector_;
    ZypageOptions options_;
    async::TaskHandle task_;
};

TEST_F(ZypageTask, FirstSnapshotIsTheStartingPointThenRecordsAreDelivered) {
    start();
    ASSERT_TRUE(wait_stream_status("live", 1));
    standin_->send(ZypageStandIn::put(donation("p1")));
    // p1 gives no event, so its cursor is the sign that the starting point is set before p2 is
    // sent.
    ASSERT_TRUE(wait_cursor("p1"));
    standin_->send(ZypageStandIn::put(donation("p2")));
    ASSERT_TRUE(collector_->wait_count("event", 1));
    ASSERT_TRUE(wait_cursor("p2"));
    EXPECT_EQ(delivered(), std::vector<std::string>{"p2"});
    std::vector<std::string> labels;
    for (const auto& s : collector_->messages()) {
        if (s.kind == "raw" && s.transport == "firebase-sse") labels.push_back(s.event_type.value_or(""));
    }
    // Both records leave a raw frame; the initial label marks the one that was not counted.
    EXPECT_EQ(labels, (std::vector<std::string>{"put:initial:donation", "put:donation"}));
    // A delivered event is followed by another live status, this one with the event flag set.
    ASSERT_TRUE(wait_stream_status("live", 2));
    EXPECT_TRUE(stream_statuses().back().event_flag);
}

TEST_F(ZypageTask, ReconnectSnapshotCountsOnlyNewDonations) {
    // With neither id nor time, this record can be recognised after a reconnect by its fingerprint
    // alone.
    const Json no_identity{{"type", "donation"}, {"amount", "30000"}, {"name", "Bình"}};
    start(std::string("p1"));
    ASSERT_TRUE(wait_stream_status("live", 1));
    standin_->send(ZypageStandIn::put(donation("p1")));  // the stored cursor: not again
    standin_->send(ZypageStandIn::put(no_identity));
    ASSERT_TRUE(collector_->wait_count("event", 1));
    standin_->close_stream();
    ASSERT_TRUE(wait_error("zypage_stream_closed"));
    ASSERT_TRUE(wait_stream_status("live", 3));  // live, live after the event, live again
    // The same record without id or time, as the next connection's snapshot.
    standin_->send(ZypageStandIn::put(no_identity));
    standin_->send(ZypageStandIn::put(donation("p3")));
    // Two events in total, the first and p3, prove that the repeated snapshot added none.
    ASSERT_TRUE(collector_->wait_count("event", 2));
    const auto ids = delivered();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].rfind("fingerprint:", 0), 0u);
    EXPECT_EQ(ids[1], "p3");
    standin_->close_stream();
    ASSERT_TRUE(wait_stream_status("reconnecting", 2));
    // The five are: first connection, the event without id, second connection, p3, third
    // connection.
    ASSERT_TRUE(wait_stream_status("live", 5));
    standin_->send(ZypageStandIn::put(donation("p4")));  // arrived while we were away
    ASSERT_TRUE(collector_->wait_count("event", 3));
    EXPECT_EQ(delivered().back(), "p4");
}

TEST_F(ZypageTask, BlocksAndCharactersSplitAcrossChunks) {
    start();
    ASSERT_TRUE(wait_stream_status("live", 1));
    // Used up as the starting point, so that the two records under test are delivered as events.
    standin_->send(ZypageStandIn::put(donation("p0")));
    ASSERT_TRUE(wait_cursor("p0"));
    Json record = donation("p1");
    record["text"] = "Tiền ủng hộ";
    const std::string body = "event: put\r\ndata: " + write_sorted(Json{{"path", "/"}, {"data", record}}) + "\r\n\r\n";
    const auto cut = body.find("\xe1\xbb\xa7") + 1;  // inside a three-byte character
    // Ends after the first byte of the character. Decoding chunk by chunk would spoil the name, so
    // bytes must be gathered until the block is complete.
    standin_->send(body.substr(0, cut));
    std::this_thread::sleep_for(50ms);
    // Stops two bytes before the end, which leaves half of the CRLF pair for the last send. The
    // pauses give the pieces a chance to arrive as separate reads.
    standin_->send(body.substr(cut, body.size() - cut - 2));
    std::this_thread::sleep_for(50ms);
    standin_->send(body.substr(body.size() - 2));
    // Two data lines reach the parser joined with a line break; both forms of the colon.
    standin_->send("event: put\ndata:{\"path\":\"/\",\ndata: \"data\":" + donation("p2").dump() + "}\n\n");
    ASSERT_TRUE(collector_->wait_count("event", 2));
    // Kept in a local, because the pointers collected below refer into it.
    const auto seen = collector_->messages();
    std::vector<const Seen*> events;
    for (const auto& s : seen) {
        if (s.kind == "event") events.push_back(&s);
    }
    EXPECT_EQ(events[0]->money->message.value_or(""), "Tiền ủng hộ");
    EXPECT_EQ(events[1]->external_id.value_or(""), "p2");
}

// Bad data must not end the stream: the cancel with data comes last, and its error can be reported
// only if the blocks before it were survived.
TEST_F(ZypageTask, ControlEventsAndBadData) {
    start();
    ASSERT_TRUE(wait_stream_status("live", 1));
    standin_->send(ZypageStandIn::sse("keep-alive", "null"));
    standin_->send(ZypageStandIn::sse("put", "not json"));
    standin_->send("event: cancel\n\n");  // no data: ignored
    standin_->send("data: \xff\xfe\n\n");  // read as two U+FFFD: no JSON
    standin_->send(ZypageStandIn::sse("cancel", "null"));
    ASSERT_TRUE(wait_error("zypage_stream_cancel"));
    std::vector<std::string> labels;
    for (const auto& s : collector_->messages()) {
        if (s.kind == "raw") labels.push_back(s.event_type.value_or(""));
    }
    // The label begins with the block's event name. A block without an event line has the type
    // message, the default of server-sent events.
    EXPECT_NE(std::find(labels.begin(), labels.end(), "put:parse_error"), labels.end());
    EXPECT_NE(std::find(labels.begin(), labels.end(), "message:parse_error"), labels.end());
}

// The 6 taken off is the length of the field name with its colon and space, so 2,097,153 bytes are
// sent in all. Without a bound, a stream that never ends a block would grow the buffer forever.
TEST_F(ZypageTask, PendingBytesAreBounded) {
    start();
    ASSERT_TRUE(wait_stream_status("live", 1));
    // 2 MiB and one byte without a block separator.
    standin_->send("data: " + std::string(2 * 1024 * 1024 + 1 - 6, 'x'));
    ASSERT_TRUE(wait_error("zypage_stream_frame_too_large"));
}

TEST_F(ZypageTask, WrongHostCertificateIsRefused) {
    standin_ = std::make_unique<ZypageStandIn>(ca_, std::vector<std::string>{"other.example.test"});
    const std::string port = std::to_string(standin_->port());
    ::setenv("KORVANEL_TEST_RESOLVE", standin_->resolve_list().c_str(), 1);
    options_.web_origin = "https://zypage.com:" + port;
    options_.realtime_origin = "https://zypage-default-rtdb.firebaseio.com:" + port;
    start();
    ASSERT_TRUE(wait_error("zypage_stream_failed"));
    EXPECT_EQ(standin_->streams.load(), 0);
    EXPECT_EQ(Collector::count(collector_->messages(), "status", "live"), 0u);
}

TEST_F(ZypageTask, SilentStreamIsNoticed) {
    // Set before the start, in place of the fixture's 2 s. A silent connection raises no error by
    // itself, so just this limit can reveal it.
    options_.stream_idle_limit = 300ms;
    start();
    ASSERT_TRUE(wait_stream_status("live", 1));
    standin_->stall_stream();
    ASSERT_TRUE(wait_error("zypage_stream_read_timeout"));
    ASSERT_TRUE(wait_stream_status("reconnecting", 1));
}

TEST_F(ZypageTask, HttpFailureCarriesTheStatusAndBacksOff) {
    standin_->stream_status = 401;
    start();
    // Four errors give three gaps to measure.
    ASSERT_TRUE(wait_stream_status("error", 4));
    const auto statuses = stream_statuses();
    EXPECT_EQ(statuses.front().status, "connecting");
    std::vector<const Seen*> errs;
    for (const auto& s : statuses) {
        if (s.status == "error") errs.push_back(&s);
    }
    EXPECT_EQ(errs[0]->error.value_or(""), "zypage_stream_http_401");
    // With the 20 ms base the gaps must be at least 20, 40 and 80 ms. There is no upper bound, as
    // a busy machine can stretch them.
    for (std::size_t i = 0; i + 1 < errs.size(); ++i) {
        // The plain back-off of the reconnect counter: 1, 2, 4 ... times the base.
        EXPECT_GE(errs[i + 1]->at - errs[i]->at, std::chrono::milliseconds(20 << i)) << i;
    }
}

TEST_F(ZypageTask, RefusedPageAddressEndsWithoutPoller) {
    // The parent segment makes the address invalid, which no retry can mend, so the task ends by
    // itself rather than backing off.
    start(std::nullopt, "https://zypage.com/u/donate-music/../x");
    ASSERT_TRUE(wait_error("invalid_zypage_overlay_url"));
    for (int i = 0; i < 200 && !task_.is_finished(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(task_.is_finished());
    // Two poll intervals of 100 ms: a poller left running would have asked for the page by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(standin_->pages.load(), 0);
    EXPECT_EQ(standin_->streams.load(), 0);
}

TEST_F(ZypageTask, MusicRequestBecomesOneEnrichmentEvent) {
    // The time and the dotted amount go through the same mapping as realtime records, so 20.000 is
    // expected below as 20000.
    const Json entry{{"order", {{"amount", "20.000"}, {"name", "An"}, {"message", "bài này"}, {"time", 1704164645}}},
                     {"music", {{"key", "k1"}}}};
    standin_->set_queue(200, write_sorted(Json{{"data", {{"donate", Json{{"music", {{"list", {entry}}}}}.dump()},
                                                         {"info", {{"currency", "vnd"}}}}}}));
    start();
    ASSERT_TRUE(collector_->wait_count("enrichment", 1));
    // Four queue requests mean that the same entry has been served again several times, which
    // gives a duplicate the chance to show.
    ASSERT_TRUE(collector_->wait_for([&](const auto&) { return standin_->queues.load() >= 4; }));
    const auto seen = collector_->messages();
    EXPECT_EQ(Collector::count(seen, "enrichment"), 1u);  // later cycles see it as known
    const Seen* enrichment = nullptr;
    const Seen* item = nullptr;
    std::size_t currency_frames = 0;
    for (const auto& s : seen) {
        if (s.kind == "enrichment") enrichment = &s;
        if (s.kind == "raw" && s.event_type == "music_queue:item") item = &s;
        if (s.kind == "raw" && s.event_type == "music_queue:currency") ++currency_frames;
    }
    // Both pointers stay null if no such message came, so this must hold before they are read.
    ASSERT_TRUE(enrichment && item);
    const auto& m = *enrichment->money;
    EXPECT_EQ(m.type, runtime::MoneyEventType::donate_music);
    EXPECT_EQ(m.source, "zypage");
    EXPECT_EQ(m.external_id, "music:k1");
    EXPECT_EQ(m.original_money->amount, "20000");
    EXPECT_EQ(m.original_money->currency, "VND");
    EXPECT_EQ(m.donor.name.value_or(""), "An");
    EXPECT_FALSE(m.allow_zero_amount);
    // The event's raw part pairs the untouched entry with the shop currency, already in upper case
    // though the response said vnd.
    EXPECT_EQ(m.raw, (Json{{"shopCurrency", "VND"}, {"item", entry}}));
    EXPECT_EQ(item->transport.value_or(""), "zypage-rest");
    EXPECT_EQ(item->external_id.value_or(""), "music:k1");
    EXPECT_TRUE(item->normalized);
    // The currency is reported when first learnt, not again on each cycle.
    EXPECT_EQ(currency_frames, 1u);
    EXPECT_EQ(standin_->pages.load(), 1);  // the shop id is kept
    bool live_after = false;
    for (const auto& s : seen) live_after |= s.kind == "status" && s.transport == "zypage-rest" && s.event_flag;
    EXPECT_TRUE(live_after);
}

// The poller repeats its request all the time, so an unchanged problem must not fill the log with
// a frame per cycle.
TEST_F(ZypageTask, InvalidEntriesAndRepeatedFailuresAreReportedOnce) {
    const Json invalid{{"order", {{"amount", "1"}}}};  // no music object
    standin_->set_queue(200, write_sorted(Json{{"data", {{"donate", {{"music", {{"list", {invalid}}}}}}}}}));
    start();
    // Three requests serve the same invalid entry before the answer changes to a failure.
    ASSERT_TRUE(collector_->wait_for([&](const auto&) { return standin_->queues.load() >= 3; }));
    standin_->set_queue(503, "{}");
    // Read after the switch to 503, so the three further requests counted from here meet the
    // failure.
    const int at = standin_->queues.load();
    ASSERT_TRUE(collector_->wait_for([&](const auto&) { return standin_->queues.load() >= at + 3; }));
    std::size_t invalid_frames = 0, error_frames = 0;
    for (const auto& s : collector_->messages()) {
        invalid_frames += s.kind == "raw" && s.event_type == "music_queue:invalid_item";
        if (s.kind == "raw" && s.event_type == "music_queue:error") {
            ++error_frames;
            EXPECT_EQ(s.payload, (Json{{"error", "zypage_music_queue_http_503"}}));
        }
    }
    EXPECT_EQ(invalid_frames, 1u);
    EXPECT_EQ(error_frames, 1u);
}

}  // namespace
}  // namespace korvanel::connectors::tasks::zypage
