// The diagnostic summary and the manual capture built from the inputs the
// support routes gather.
#include <gtest/gtest.h>

#include "core/json.h"
#include "system/manual_diagnostics.h"

namespace korvanel::system {
namespace {

TEST(DiagnosticSummary, CountsNamesAndTimesNotContent) {
    Json rows = Json::array();
    rows.push_back({{"source", "zypage"}, {"transport", "zypage-rest"}, {"eventType", "donation"},
                    {"receivedAt", "2026-01-01T10:00:00Z"}, {"normalized", true}, {"payload", nullptr}});
    rows.push_back({{"source", "zypage"}, {"transport", "firebase-sse"}, {"eventType", "donation"},
                    {"receivedAt", "2026-01-01T09:00:00Z"}, {"normalized", false}});
    rows.push_back({{"source", 7}, {"eventType", "x"}});
    Json events = Json::array();
    for (int i = 0; i < 150; ++i) events.push_back({{"source", "wescan"}, {"eventType", "donation"}, {"status", "processed"}});
    const Json capture = {{"rawEvents", events},
                          {"timer", {{"mode", "running"}}},
                          {"connections", Json::array({{{"source", "wescan"}, {"status", "error"},
                                                        {"lastError", "wescan_socket_closed at https://x.test/?t=1"}}})}};
    const Json s = diagnostic_summary(capture, rows, nullptr);
    const Json& z = s["connectorCapture"]["bySource"]["zypage"];
    EXPECT_EQ(z["frames"], 2);
    EXPECT_EQ(z["normalizedFrames"], 1);
    EXPECT_EQ(z["payloadBytes"], 4);  // null written as JSON; a missing payload counts 0
    EXPECT_EQ(z["lastReceivedAt"], "2026-01-01T10:00:00Z");
    EXPECT_EQ(z["transports"], (Json::array({"firebase-sse", "zypage-rest"})));
    EXPECT_TRUE(s["connectorCapture"]["bySource"].contains("unknown"));
    EXPECT_EQ(s["connectorCapture"]["window"], 3);
    ASSERT_EQ(s["eventFlow"].size(), 1u);
    EXPECT_EQ(s["eventFlow"][0]["count"], 100);
    EXPECT_EQ(s["behavior"]["timerMode"], "running");
    EXPECT_TRUE(s["behavior"]["timerRemainingSeconds"].is_null());
    EXPECT_EQ(s["connections"][0]["lastError"], "wescan_socket_closed at [url]");
    EXPECT_EQ(s["connections"][0]["failure"]["code"], "unclassified_connector_error");
    EXPECT_EQ(s["privacy"]["rawPayloadIncluded"], false);
}

TEST(ManualCapture, HistoriesSecretsAndConnectorFacts) {
    Json raw = Json::array();
    for (int i = 0; i < 300; ++i) {
        Json item = {{"source", i == 150 ? "gank" : "zypage"}, {"message", "cảm ơn sk-live-token-1234 " + std::to_string(i)}};
        if (i >= 200) item["payload"] = {{"diagnosticOmitted", 1}, {"originalBytes", 40000}};
        raw.push_back(item);
    }
    raw[99]["source"] = "gank";
    const Json capture = {{"rawEvents", raw}, {"recentEvents", Json::array()}, {"ledger", Json::array()}};
    Json provider = {{"youtubeApi", {{"token", "sk-live-token-1234"}, {"streamTrace", Json::array({1, 2})}}}};
    const Json doc = manual_diagnostics::capture(capture, Json::array(), nullptr, Json::array(), provider);

    const Json& history = doc["manualCapture"]["normalizedEvents"];
    EXPECT_EQ(history["availableInSnapshot"], 300);
    EXPECT_LE(history["included"].get<int>(), 100);
    EXPECT_EQ(history["storedPayloadsOmitted"], 100);
    const std::string text = write_sorted(doc);
    EXPECT_EQ(text.find("sk-live-token-1234"), std::string::npos);
    EXPECT_FALSE(doc["manualCapture"]["connectorBehavior"]["youtubeApi"].contains("streamTrace"));
    EXPECT_TRUE(doc["youtubeApi"].contains("streamTrace"));
    EXPECT_FALSE(provider["youtubeApi"].contains("streamTrace"));
    EXPECT_EQ(doc["privacy"]["canonicalYouTubeLinksIncluded"], false);
    EXPECT_EQ(doc["privacy"]["connectorSecretsIncluded"], false);
    EXPECT_FALSE(doc.contains("audioRequest"));
    EXPECT_EQ(doc["manualCapture"]["settingsTruncated"], false);
    EXPECT_TRUE(doc["manualCapture"]["settings"]["timer"].is_null());

    // Under a small budget both sources are still seen, in list order.
    manual_diagnostics::SensitiveValues none;
    const Json small = manual_diagnostics::bounded_history(raw, 1200, none);
    ASSERT_GE(small["entries"].size(), 2u);
    bool gank = false;
    for (const auto& e : small["entries"]) gank = gank || e["source"] == "gank";
    EXPECT_TRUE(gank);
    EXPECT_EQ(small["entries"][0]["source"], "zypage");
}

TEST(CopyListedKey, CopiesPresentMembersNullIncluded) {
    const nlohmann::json record = nlohmann::json::parse(R"({"a":{"deep":[1,2]},"n":null})");
    const auto a = manual_diagnostics::copy_listed_key(record, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, "a");
    EXPECT_EQ(a->second, nlohmann::json::parse(R"({"deep":[1,2]})"));
    const auto n = manual_diagnostics::copy_listed_key(record, "n");
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->second.is_null());
    EXPECT_FALSE(manual_diagnostics::copy_listed_key(record, "missing"));
    EXPECT_FALSE(manual_diagnostics::copy_listed_key(nlohmann::json("a"), "a"));
    EXPECT_FALSE(manual_diagnostics::copy_listed_key(nlohmann::json::array({"a"}), "a"));
}

}  // namespace
}  // namespace korvanel::system
