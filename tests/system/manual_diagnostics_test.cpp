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
    redaction::SensitiveValues none;
    const Json small = manual_diagnostics::bounded_history(raw, 1200, none);
    ASSERT_GE(small["entries"].size(), 2u);
    bool gank = false;
    for (const auto& e : small["entries"]) gank = gank || e["source"] == "gank";
    EXPECT_TRUE(gank);
    EXPECT_EQ(small["entries"][0]["source"], "zypage");
}

TEST(RetainedMusicRequests, SightingsFoldIntoOneRecordPerRequest) {
    redaction::SensitiveValues none;
    const std::string link = "!music https://www.youtube.com/watch?v=dQw4w9WgXcQ 1:30";
    const Json seen = {{"source", "gank"}, {"externalId", "ev-1"}, {"message", link},
                       {"occurredAt", "2026-12-17T09:00:00.5+07:00"}};
    const Json capture = {{"recentEvents", Json::array({seen})}, {"rawEvents", Json::array({seen})}};
    const Json once = manual_diagnostics::retained_music_requests(capture, Json::array({seen}), none);
    EXPECT_EQ(once["observations"], 3);
    EXPECT_EQ(once["distinctRetainedRequests"], 1);
    EXPECT_EQ(once["replayObservationsCollapsed"], 2);
    ASSERT_EQ(once["entries"].size(), 1u);
    const Json& record = once["entries"][0];
    EXPECT_EQ(record["observationCount"], 3);
    EXPECT_EQ(record["retainedHistory"], "donationHistory");
    EXPECT_EQ(record["videoId"], "dQw4w9WgXcQ");
    EXPECT_EQ(record["requestedStartSeconds"], 90);
    EXPECT_EQ(record["timestampStatus"], "valid");
    EXPECT_EQ(record["occurredAt"], "2026-12-17T02:00:00.500Z");
    EXPECT_EQ(record["eventRef"].get<std::string>().size(), 24u);

    // Without an external id the references name the history: two records.
    Json anonymous = seen;
    anonymous.erase("externalId");
    const Json twice = manual_diagnostics::retained_music_requests(
        {{"recentEvents", Json::array({anonymous})}, {"rawEvents", Json::array({anonymous})}}, Json::array(), none);
    EXPECT_EQ(twice["distinctRetainedRequests"], 2);
}

TEST(RetainedMusicRequests, ItemsThatDoNotQualifyAreSkipped) {
    redaction::SensitiveValues none;
    const std::string a = "!music https://youtu.be/dQw4w9WgXcQ";
    const std::string b = "!music https://youtu.be/aaaaaaaaaaa";
    struct Case {
        const char* name;
        Json item;
        int observations;
        const char* source;
    };
    const Case cases[] = {
        {"message without a request hides the payload", {{"message", "cảm ơn"}, {"payload", {{"message", a}}}}, 0, nullptr},
        {"payload texts that disagree", {{"payload", {{"message", a}, {"data", {{"text", b}}}}}}, 0, nullptr},
        {"payload texts that agree", {{"payload", {{"message", a}, {"data", {{"text", a}}}}}}, 1, "unknown"},
        {"truncated true", {{"message", a}, {"messageTruncated", true}}, 0, nullptr},
        {"truncated 1", {{"message", a}, {"messageTruncated", 1}}, 0, nullptr},
        {"long source", {{"message", a}, {"source", std::string(40, 'x')}}, 1, "unknown"},
        {"source with a blank", {{"message", a}, {"source", "a b"}}, 1, "unknown"},
        {"bad time left out", {{"message", a}, {"source", "zypage"}, {"occurredAt", "yesterday"}}, 1, "zypage"},
    };
    for (const auto& c : cases) {
        const Json out = manual_diagnostics::retained_music_requests({{"recentEvents", Json::array({c.item})}}, Json::array(), none);
        EXPECT_EQ(out["observations"], c.observations) << c.name;
        if (c.source != nullptr) {
            ASSERT_EQ(out["entries"].size(), 1u) << c.name;
            EXPECT_EQ(out["entries"][0]["source"], c.source) << c.name;
            EXPECT_FALSE(out["entries"][0].contains("occurredAt")) << c.name;
        }
    }

    // Only the first 100 items of a history count, and records beyond the
    // section's budget are counted as omitted.
    Json many = Json::array();
    for (int i = 0; i < 200; ++i) many.push_back({{"message", a}, {"externalId", "ev-" + std::to_string(i)}});
    const Json out = manual_diagnostics::retained_music_requests({{"rawEvents", many}}, Json::array(), none);
    EXPECT_EQ(out["observations"], 100);
    EXPECT_EQ(out["distinctRetainedRequests"], 100);
    EXPECT_GT(out["omitted"].get<int>(), 0);
    EXPECT_EQ(out["included"].get<int>() + out["omitted"].get<int>(), 100);
    EXPECT_EQ(out["entries"].size(), out["included"].get<std::size_t>());
    EXPECT_LE(write_sorted(out["entries"]).size(), 15'360u + 2);
}

}  // namespace
}  // namespace korvanel::system
