// The diagnostic trail: bounded lists, event references instead of ids,
// stage records and Warudo flight records with the bridge's timings.
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "engine_records/money_event.h"
#include "throwing_sticker/state.h"
#include "throwing_sticker/trace.h"

namespace korvanel::throwing_sticker {
namespace {

using namespace std::chrono_literals;

class TraceTest : public ::testing::Test {
protected:
    TraceClock now() const { return TraceClock{steady_, utc_}; }
    ThrowRequest request(std::string id) {
        ThrowRequest r;
        r.id = std::move(id);
        r.count = 1;
        r.size = 0.2;
        r.created = steady_;
        return r;
    }
    runtime::MoneyEvent event(std::string source, std::string external_id) {
        runtime::MoneyEvent e;
        e.source = std::move(source);
        e.external_id = std::move(external_id);
        e.type = runtime::MoneyEventType::super_sticker;
        return e;
    }

    ThrowTrace trace_;
    SteadyTime steady_ = SteadyTime{} + 1000h;
    time::PreciseTime utc_ = time::PreciseTime{} + 24h * 365 * 56;
};

TEST_F(TraceTest, RecordsCarryEventReferencesNotIds) {
    auto r = request("batch-1");
    r.image_url = "https://yt3.example/sticker.png";
    const std::string table = "s1,https://yt3.example/other.png\ns2,https://yt3.example/sticker.png\n";
    preparation::record_paid_preparation(trace_, r, event("streamlabs", "ext-42"), table, now());
    const std::string dumped = write_sorted(trace_.paid.back());
    EXPECT_EQ(dumped.find("ext-42"), std::string::npos);
    EXPECT_EQ(dumped.find("sticker.png"), std::string::npos);
    EXPECT_EQ(trace_.paid.back()["eventRef"], crypto::sha256_hex("ext-42").substr(0, 24));
    EXPECT_EQ(trace_.paid.back()["mediaRef"], crypto::sha256_hex(*r.image_url).substr(0, 24));
    EXPECT_EQ(trace_.paid.back()["stickerId"], "s2");
    EXPECT_EQ(trace_.paid.back()["kind"], "super_sticker");
    preparation::record_paid_preparation(trace_, request("b2"), event("tiktok", "x"), table, now());
    EXPECT_EQ(trace_.paid.back()["source"], "unknown");
    EXPECT_FALSE(trace_.paid.back().contains("stickerId"));
}

TEST_F(TraceTest, ListsDropTheirOldestAndOnlyFlightsCountIt) {
    for (int i = 0; i < 33; ++i) {
        preparation::record_paid_preparation(trace_, request("p" + std::to_string(i)), event("gank", "e"), "", now());
    }
    ASSERT_EQ(trace_.paid.size(), 32u);
    EXPECT_EQ(trace_.paid.front()["batchId"], "p1");
    for (int i = 0; i < 65; ++i) preparation::begin_flight(trace_, request("p32"), "f" + std::to_string(i), true, {});
    EXPECT_EQ(trace_.flights.size(), 64u);
    EXPECT_EQ(trace_.flights_evicted, 1u);
}

TEST_F(TraceTest, StagesOpenARecordOnlyForAStartAndCountRepeats) {
    auto r = request("b");
    preparation::record_stage(trace_, r, "launched", "", {}, false, now());
    EXPECT_TRUE(trace_.other.empty());
    preparation::record_stage(trace_, r, "preparing", "", {}, false, now());
    ASSERT_EQ(trace_.other.size(), 1u);
    EXPECT_EQ(trace_.other[0]["stage"], "preparing");
    EXPECT_EQ(trace_.other[0]["launched"], 0);
    steady_ += 1500ms;
    preparation::record_stage(trace_, r, "prepared", "", 12'700'000ns, true, now());
    EXPECT_EQ(trace_.other[0]["prepareMs"], 12);
    EXPECT_EQ(trace_.other[0]["ageMs"], 1500);
    preparation::record_stage(trace_, r, "completed", "", {}, false, now());
    preparation::record_stage(trace_, r, "completed", "", {}, false, now());
    EXPECT_EQ(trace_.other[0]["completed"], 2);
    preparation::record_stage(trace_, r, "cancelled", "capacity", {}, false, now());
    EXPECT_EQ(trace_.other[0]["lastReason"], "capacity");
}

TEST_F(TraceTest, IngressWithoutLocalInstantsAndFromTheFuture) {
    ChatIngress message;
    message.message_id = "chat-1";
    message.provider_at = utc_ + 3s;
    preparation::record_ingress(trace_, request("b"), message, "onecomme", now());
    const Json& record = trace_.other.back();
    EXPECT_EQ(record["providerAgeMs"], 0);
    EXPECT_FALSE(record.contains("receivedAt"));
    EXPECT_FALSE(record.contains("ingressMs"));
    EXPECT_EQ(record["kind"], "chat_command");

    message.received = steady_ - 10ms;
    message.normalized = steady_ - 9ms;
    preparation::record_ingress(trace_, request("c"), message, "onecomme", now());
    const Json& timed = trace_.other.back();
    EXPECT_EQ(timed["ingressMs"]["normalizeMs"], 1.0);
    EXPECT_TRUE(timed["ingressMs"]["collectorWaitMs"].is_null());
    EXPECT_EQ(timed["ingressMs"]["receiveToAcceptedMs"], 10.0);
}

TEST_F(TraceTest, PaidDecisionWritesTheThrowValueCanonically) {
    preparation::record_paid_decision(trace_, event("youtube", "e1"), {true, true}, std::string("5e4"), 5, "priced",
                                      now());
    preparation::record_paid_decision(trace_, event("youtube", "e2"), {}, std::string("lots"), 0, "no_value", now());
    EXPECT_EQ(trace_.paid_decisions[0]["throwValueVnd"], "50000");
    EXPECT_EQ(trace_.paid_decisions[0]["points"], 10);
    EXPECT_TRUE(trace_.paid_decisions[1]["throwValueVnd"].is_null());
    EXPECT_TRUE(trace_.paid_decisions[1]["points"].is_null());
}

class FlightTest : public TraceTest {
protected:
    void SetUp() override {
        preparation::record_stage(trace_, throw_, "preparing", "", {}, false, now());
        preparation::begin_flight(trace_, throw_, "job", false, Json::object());
    }
    Json& flight() { return trace_.flights.back(); }
    ThrowRequest throw_ = request("b");
};

TEST_F(FlightTest, BridgeTimingsAreRangeChecked) {
    Json ack = {{"timing", {{"bridgeParseMs", 60000}, {"unityWaitMs", 60000.5}, {"resourceMs", -1},
                            {"vertices", 180001}}}};
    preparation::apply_bridge_timing(trace_, "job", throw_, ack, now());
    EXPECT_EQ(flight()["bridgeTiming"], "unavailable_old_bridge");
    EXPECT_EQ(flight()["timingsMs"]["bridgeParseMs"], 60000);
    EXPECT_TRUE(flight()["timingsMs"]["unityWaitMs"].is_null());
    EXPECT_TRUE(flight()["timingsMs"]["resourceMs"].is_null());
    EXPECT_TRUE(flight()["vertices"].is_null());
    EXPECT_EQ(flight()["longestMeasuredStage"]["name"], "bridgeParseMs");
}

TEST_F(FlightTest, CreationEstimateNeedsACreationTimeWithinTheObservedWindow) {
    const auto accepted = time::parse_rfc3339_millis(flight()["acceptedAt"].get<std::string>());
    ASSERT_TRUE(accepted.ok());
    const std::int64_t at = time::to_unix_millis(*accepted);
    steady_ += 100ms;
    auto ack_at = [&](std::int64_t created) { return Json{{"timing", {{"version", 1}, {"createdAtMs", created}}}}; };
    preparation::apply_bridge_timing(trace_, "job", throw_, ack_at(at + 102), now());
    EXPECT_EQ(flight()["timingsMs"]["acceptedToCreatedEstimateMs"], 102);
    EXPECT_EQ(flight()["creationClock"], "same_host_wall_clock_estimate");
    EXPECT_EQ(flight()["bridgeTiming"], "available");
    preparation::apply_bridge_timing(trace_, "job", throw_, ack_at(at + 103), now());
    EXPECT_TRUE(flight()["timingsMs"]["acceptedToCreatedEstimateMs"].is_null());
    EXPECT_EQ(flight()["creationClock"], "unavailable_or_clock_skew");
}

TEST_F(FlightTest, OutcomesSettleContactAndAFinalFlightIgnoresLaterReports) {
    preparation::apply_bridge_outcome(trace_, "job", Json{{"hit", false}}, false);
    EXPECT_EQ(flight()["contact"], "pending");
    preparation::apply_bridge_outcome(trace_, "job", Json{{"hit", false}, {"contactRegion", "tail"}}, true);
    EXPECT_EQ(flight()["contact"], "not_hit");
    EXPECT_EQ(flight()["stage"], "cancelled");
    EXPECT_TRUE(flight()["contactRegion"].is_null());
    preparation::apply_bridge_outcome(trace_, "job", Json{{"hit", true}, {"reason", "completed"}}, true);
    EXPECT_EQ(flight()["contact"], "not_hit");
}

TEST_F(FlightTest, LongestStageTieGoesToTheLaterKey) {
    preparation::merge_flight_timings(trace_, "job", Json{{"loadMs", 7.5}, {"payloadMs", 7.5}, {"normalizeMs", 1}});
    EXPECT_EQ(flight()["longestMeasuredStage"], (Json{{"name", "payloadMs"}, {"ms", 7.5}}));
}

TEST(ExpressionNames, VowelsAndGazeAreNotExpressions) {
    EXPECT_FALSE(is_expression_name("LookUp"));
    EXPECT_FALSE(is_expression_name("A"));
    EXPECT_TRUE(is_expression_name("Joy"));
    EXPECT_TRUE(is_expression_name(""));
}

}  // namespace
}  // namespace korvanel::throwing_sticker
