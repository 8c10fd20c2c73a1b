// The runtime members of a diagnostics document bounded one by one, and the
// throw-trace and output summaries inside them.
#include <gtest/gtest.h>

#include "core/json.h"
#include "system/runtime_extras.h"

namespace korvanel::system::manual_diagnostics {
namespace {

const redaction::SensitiveValues kNone;

// Plain words: long runs of one letter read as secrets to the redaction.
std::string words(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += "a b ";
    out.resize(bytes);
    return out;
}

Json flight(int i, std::size_t bytes) {
    return {{"id", "f" + std::to_string(i)}, {"stage", "contact"}, {"note", words(bytes)},
            {"timingsMs", {{"loadMs", 3}, {"other", 1}}}};
}

TEST(RuntimeExtras, MembersComeFromTheSourceOrTheAlertRuntime) {
    Json extras = Json::object();
    for (int i = 0; i < 60; ++i) extras["extra" + std::to_string(i)] = std::string(40, 'e');
    Json source = extras;
    source["alertRuntime"] = {{"emoteWall", {{"enabled", true}}}, {"queued", 2}};
    source["behavior"] = {{"a", 1}};
    source["behaviorTruncated"] = true;
    source["audioRequest"] = {{"x", 1}};
    source["manualCapture"] = {{"x", 1}};
    source["youtubeApi"] = {{"streamTrace", {{"recent", Json::array({1, 2})}, {"count", 2}}}};
    const Json manual = runtime_extras(source, kNone, false);
    EXPECT_EQ(manual["emoteWall"]["enabled"], true);
    EXPECT_EQ(manual["alertRuntime"]["queued"], 2);
    EXPECT_EQ(manual["behaviorTruncated"], true);
    EXPECT_EQ(manual["behavior"]["a"], 1);
    EXPECT_FALSE(manual.contains("audioRequest"));
    EXPECT_FALSE(manual.contains("manualCapture"));
    EXPECT_TRUE(manual.contains("_diagnosticTruncated"));
    EXPECT_EQ(manual["extraRuntimeTruncated"], true);
    EXPECT_TRUE(manual["youtubeApi"]["streamTrace"].contains("recent"));
    const Json automatic = runtime_extras(source, kNone, true);
    EXPECT_FALSE(automatic["youtubeApi"]["streamTrace"].contains("recent"));
    EXPECT_EQ(automatic["youtubeApi"]["streamTrace"]["count"], 2);
}

TEST(RuntimeExtras, AiVoiceFailureKeepsItsNewestLines) {
    Json lines = Json::array();
    for (int i = 0; i < 1000; ++i) lines.push_back(std::to_string(i) + " " + words(96));
    Json steps = Json::array();
    for (int i = 0; i < 12; ++i) steps.push_back({{"step", i}, {"stdout", "noise"}});
    const Json report = {{"schemaVersion", 1}, {"status", "failed"},
                         {"lastFailure", {{"code", "x"}, {"stdout", {{"lines", lines}}}}}, {"recentSteps", steps}};
    const Json summary = ai_vocal_summary(report, kNone, false);
    const Json& kept = summary["lastFailure"]["stdout"]["lines"];
    ASSERT_GT(kept.size(), 2u);
    const std::string first = kept[0].get<std::string>();
    EXPECT_EQ(first.rfind("[report omitted: ", 0), 0u) << first;
    // The newest lines are the ones kept (the redaction then caps the list).
    EXPECT_GT(std::stoi(kept[1].get<std::string>()), 700);
    EXPECT_TRUE(summary["lastFailure"]["stderr"].is_null());
    EXPECT_EQ(summary["recentSteps"].size(), 8u);
    EXPECT_FALSE(summary["recentSteps"][0].contains("stdout"));
    EXPECT_EQ(summary["scope"], "bounded_redacted_local_ai_install_and_startup");
}

TEST(ThrowFlights, ListsKeepWholeRecordsWithinTheirBudgets) {
    Json flights = Json::array();
    // About 1,000 serialized bytes each: 16 fit in 16,384.
    for (int i = 0; i < 40; ++i) flights.push_back(flight(i, 1000 - 74));
    const Json trace = {{"flights", flights}, {"flightsOmitted", 3}, {"flightsEvicted", -4},
                        {"paid", Json::array({Json{{"note", words(20000)}}, Json{{"n", 1}}})}};
    auto [manual, cut] = throw_flights_summary(trace, kNone, false);
    EXPECT_TRUE(cut);
    ASSERT_EQ(write_sorted(manual["flights"][0]).size(), 1000u);
    EXPECT_EQ(manual["flights"].size(), 16u);
    EXPECT_EQ(manual["flightsOmitted"], 24 + 3);
    EXPECT_EQ(manual["flightsEvicted"], 0);
    EXPECT_EQ(manual["paid"].size(), 0u);  // a cut paid record ends its list
    EXPECT_EQ(manual["paidOmitted"], 2);
    EXPECT_EQ(manual["other"], Json::array());
    EXPECT_EQ(manual["otherOmitted"], 0);

    auto [automatic, cut2] = throw_flights_summary(trace, kNone, true);
    ASSERT_FALSE(automatic["flights"].empty());
    EXPECT_FALSE(automatic["flights"][0].contains("note"));
    EXPECT_EQ(automatic["flights"][0]["timingsMs"], (Json{{"loadMs", 3}}));

    // A flight too large for one record is kept as its compact form.
    auto [big, cut3] = throw_flights_summary(Json{{"flights", Json::array({flight(0, 20000)})}}, kNone, false);
    ASSERT_EQ(big["flights"].size(), 1u);
    EXPECT_FALSE(big["flights"][0].contains("note"));
}

TEST(ThrowFlights, OutputSummaryProjectsTheStatus) {
    Json history = Json::array();
    for (int i = 0; i < 50; ++i) history.push_back({{"at", i}, {"state", "ready"}, {"detail", "x"}});
    const Json status = {{"software", "vtube_studio"}, {"secretish", 1}, {"vts", nullptr},
                         {"obs", {{"clients", 2}, {"presence", {{"visible", 1}, {"x", 2}}}}}, {"stateHistory", history}};
    const Json manual = outputs_summary(status, kNone, false);
    EXPECT_EQ(manual["vts"], Json::object());
    EXPECT_FALSE(manual.contains("secretish"));
    EXPECT_FALSE(manual.contains("warudo"));
    EXPECT_EQ(manual["obs"]["presence"], (Json{{"visible", 1}}));
    EXPECT_EQ(manual["stateHistory"].size(), 16u);
    EXPECT_EQ(manual["stateHistory"][0], (Json{{"at", 0}, {"state", "ready"}}));
    EXPECT_EQ(outputs_summary(status, kNone, true)["stateHistory"].size(), 4u);

    // A trace without flights is redacted whole, with its output summarised.
    const Json extras = runtime_extras(Json{{"throwingTrace", {{"flights", 1}, {"output", status}}}}, kNone, false);
    EXPECT_EQ(extras["throwingTrace"]["flights"], 1);
    EXPECT_EQ(extras["throwingTrace"]["output"]["software"], "vtube_studio");
}

}  // namespace
}  // namespace korvanel::system::manual_diagnostics
