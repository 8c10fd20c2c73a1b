// The recent-events settings: what the reader keeps, the rules in their
// order, and the text form the store keeps and the routes answer.
#include <gtest/gtest.h>

#include "core/json.h"
#include "store/feature_settings.h"

namespace korvanel::store::features {
namespace {

// The expected sentences are spelled out here in UTF-8 bytes, so a change of wording in the
// program fails the tests.
const std::string kTopN = "S\xE1\xBB\x91 event ph\xE1\xBA\xA3i n\xE1\xBA\xB1m trong kho\xE1\xBA\xA3ng 1\xE2\x80\x93" "30";
const std::string kFont = "C\xE1\xBB\xA1 ch\xE1\xBB\xAF t\xE1\xBB\x95ng th\xE1\xBB\x83 ph\xE1\xBA\xA3i n\xE1\xBA\xB1m trong kho\xE1\xBA\xA3ng 7\xE2\x80\x93" "14";
const std::string kTitle = "Ti\xC3\xAAu \xC4\x91\xE1\xBB\x81 Event g\xE1\xBA\xA7n \xC4\x91\xC3\xA2y ph\xE1\xBA\xA3i c\xC3\xB3 1\xE2\x80\x93" "80 k\xC3\xBD t\xE1\xBB\xB1";
// Split before the c because c is a hex digit and would otherwise be read as part of the escape
// \xA3.
const std::string kSchema = "Recent Events schemaVersion kh\xC3\xB4ng \xC4\x91\xC6\xB0\xE1\xBB\xA3" "c h\xE1\xBB\x97 tr\xE1\xBB\xA3";

// Counts pieces, not bytes: a three-byte letter repeated 80 times gives 240 bytes.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

struct RuleCase {
    const char* name;
    // Applied as a merge patch over the defaults: keys named here replace the default, keys left
    // out keep it, and a null would remove the key.
    Json change;
    std::string message;  // "" = valid
};

TEST(RecentEventsSettings, RulesAreCheckedInOrder) {
    const RuleCase cases[] = {
        {"default", Json::object(), ""},
        {"topN 0", {{"topN", 0}}, kTopN},
        {"topN 31", {{"topN", 31}}, kTopN},
        {"topN 1", {{"topN", 1}}, ""},
        {"topN 30", {{"topN", 30}}, ""},
        {"fontSize 6", {{"fontSize", 6}}, kFont},
        {"fontSize 15", {{"fontSize", 15}}, kFont},
        {"fontSize 7", {{"fontSize", 7}}, ""},
        {"blank title", {{"title", " \t\xE3\x80\x80 "}}, kTitle},
        {"80 letters with diacritics", {{"title", repeat("\xE1\xBB\x87", 80)}}, ""},
        {"81 letters", {{"title", repeat("a", 81)}}, kTitle},
        {"schema 2 before topN 0", {{"schemaVersion", 2}, {"topN", 0}}, kSchema},
    };
    // The title limit counts letters, as two cases show together: 80 three-byte letters pass at
    // 240 bytes, while 81 plain ones fail at 81. The last case breaks two rules at once and
    // expects the schema sentence, which fixes the order of the checks.
    for (const auto& c : cases) {
        Json doc = default_recent_events_settings();
        doc.merge_patch(c.change);
        auto checked = validate_recent_events_settings(doc);
        EXPECT_EQ(checked.ok() ? "" : checked.error().message(), c.message) << c.name;
    }
    // Validation also returns the cleaned document, so callers must store its result and not the
    // input.
    Json padded = default_recent_events_settings();
    padded["title"] = "  Top \xC2\xA0";
    EXPECT_EQ(validate_recent_events_settings(padded).value()["title"], "Top");
}

TEST(RecentEventsSettings, TheReaderKeepsTheEightKeysOnly) {
    // The keys are out of order, one is unknown, and showRealEventsOnly is missing. The text form
    // below drops the unknown key, fills the missing one with false and restores the fixed order.
    auto read = read_recent_events_settings(std::string_view(
        R"({"extra":1,"fontSize":9,"title":"T","topN":3,"enabled":true,"schemaVersion":1,"showPlatform":false,"showTimerChange":true})"));
    ASSERT_TRUE(read.ok()) << read.error().full_text();
    EXPECT_EQ(recent_events_settings_text(*read),
              R"({"schemaVersion":1,"enabled":true,"topN":3,"title":"T","showPlatform":false,"showTimerChange":true,"showRealEventsOnly":false,"fontSize":9})");
    // The texts fail in turn for a missing showPlatform, a fontSize written as 10.0, a topN given
    // as a string, and a fontSize of null. The last shows that a key which may be absent still may
    // not be null.
    for (const char* bad : {
             R"({"schemaVersion":1,"enabled":true,"topN":3,"title":"T","showTimerChange":true})",
             R"({"schemaVersion":1,"enabled":true,"topN":3,"title":"T","showPlatform":true,"showTimerChange":true,"fontSize":10.0})",
             R"({"schemaVersion":1,"enabled":true,"topN":"3","title":"T","showPlatform":true,"showTimerChange":true})",
             R"({"schemaVersion":1,"enabled":true,"topN":3,"title":"T","showPlatform":true,"showTimerChange":true,"fontSize":null})",
         }) {
        EXPECT_FALSE(read_recent_events_settings(std::string_view(bad)).ok()) << bad;
    }
}

TEST(TimerAppearanceReader, ShowDaysMayBeMissingButNotNull) {
    std::string text = to_text(default_timer_appearance());
    Json doc = Json::parse(text);
    doc["showDays"] = true;
    // This key is optional as well; the later check expects DM Mono in its place.
    doc.erase("overlayTitleFontFamily");
    EXPECT_TRUE(read_timer_appearance(write_sorted(doc)).value().show_days);
    // showDays was true and read as true just before, so the false expected below comes from its
    // absence and not from a reader that ignores the key.
    doc.erase("showDays");
    auto missing = read_timer_appearance(write_sorted(doc));
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->show_days);
    EXPECT_EQ(missing->overlay_title_font_family, "DM Mono");
    doc["showDays"] = nullptr;
    EXPECT_FALSE(read_timer_appearance(write_sorted(doc)).ok());
    // Takes the null out again, leaving the missing color as the only reason for the refusal
    // below.
    doc.erase("showDays");
    doc.erase("color");
    EXPECT_FALSE(read_timer_appearance(write_sorted(doc)).ok());
}

}  // namespace
}  // namespace korvanel::store::features
