#include <gtest/gtest.h>

#include "runtime/connectors/chat_ingress.h"

namespace korvanel::runtime::chat_ingress_diagnostics {
namespace {

using connectors::ChatIngressTiming;
using connectors::ProviderChatMessage;

TEST(ChatIngress, KeepsTheLast32AndCountsImages) {
    ChatIngressDiagnostics d;
    ProviderChatMessage plain;
    plain.sent_at = time::now_utc_precise();
    for (int i = 0; i < 33; ++i) record_chat_message(d, "onecomme", 4, plain, i == 0 ? 3 : 0);
    const Json j = d.to_json(4);
    EXPECT_EQ(j["totalDelivered"], 33);
    EXPECT_EQ(j["messagesWithImages"], 1);
    EXPECT_EQ(j["structuredImages"], 3);
    ASSERT_EQ(j["recent"].size(), 32u);
    EXPECT_EQ(j["recent"][0]["sequence"], 2);
    EXPECT_EQ(j["recent"][31]["sequence"], 33);
    EXPECT_EQ(j["recent"][31]["transport"], "unknown");
    EXPECT_TRUE(j["recent"][31]["receivedAt"].is_null());
    EXPECT_TRUE(j["recent"][31]["normalizeMs"].is_null());
    EXPECT_EQ(j["scope"], "thisAppProcess");
}

TEST(ChatIngress, TimingSpansAndUnknownNames) {
    ChatIngressDiagnostics d;
    const auto now = std::chrono::steady_clock::now();
    ProviderChatMessage m;
    m.sent_at = time::now_utc_precise() + std::chrono::seconds(60);  // provider clock ahead
    m.ingress = ChatIngressTiming{"onecomme_push", now - std::chrono::milliseconds(5), now, std::nullopt};
    record_chat_message(d, "streamelements", 1, m, 0);
    const Json r = d.to_json(1)["recent"][0];
    EXPECT_EQ(r["source"], "unknown");
    EXPECT_EQ(r["transport"], "onecomme_push");
    EXPECT_NEAR(r["normalizeMs"].get<double>(), 5.0, 0.001);
    EXPECT_TRUE(r["collectorWaitMs"].is_null());
    EXPECT_TRUE(r["receiveToDeliveredMs"].is_null());
    EXPECT_LT(r["providerAgeAtReceiveMs"].get<std::int64_t>(), 0);
}

}  // namespace
}  // namespace korvanel::runtime::chat_ingress_diagnostics
