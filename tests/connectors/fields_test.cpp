/*
 * Feeds small JSON values and hand-made inputs to the shared helpers that connector tasks use to
 * read messages from outside, and checks what each gives back. The field rules turn loosely typed
 * values into text, counts and times, and fall back to nothing, or to the current time, when a
 * value can't be used. The rest covers text and digests that don't depend on member order, a
 * bounded memory of seen ids, message ids and a bounded search for sticker images. Most tests are
 * tables of input and expected result, and no state passes between tests.
 */
#include <gtest/gtest.h>

#include "connectors/connectors.h"

namespace korvanel::connectors::tasks {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(FieldRules, TextOfAValue) {
    struct Case {
        const char* json;
        std::optional<std::string> text;
    };
    // Text is trimmed, and text that is blank after trimming counts as absent. Numbers are turned
    // into text, but booleans and null are not.
    const Case cases[] = {{R"(" a b ")", "a b"}, {R"("   ")", std::nullopt}, {"0", "0"}, {"-3", "-3"},
                          {"12.5", "12.5"},     {"true", std::nullopt},     {"null", std::nullopt}};
    for (const auto& c : cases) {
        const Json v = J(c.json);
        EXPECT_EQ(json_value_text(&v), c.text) << c.json;
    }
    EXPECT_EQ(json_value_text(nullptr), std::nullopt);
    // The empty id doesn't stop the search: the next name is tried, and its number 7 is returned
    // as text.
    EXPECT_EQ(first_string_field(J(R"({"id":"","_id":7})"), {"id", "_id"}), "7");
}

TEST(FieldRules, Counts) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> count;
    };
    // A count is a whole number above zero in its plainest spelling. A leading zero, a sign or a
    // decimal part rules it out, so even 12.0 is refused as a number.
    const Case cases[] = {{R"("12")", 12},          {R"("012")", std::nullopt}, {R"("+12")", std::nullopt},
                          {R"("-1")", std::nullopt}, {R"("0")", std::nullopt},   {R"("1.0")", std::nullopt},
                          {R"(" ")", std::nullopt},  {"12.0", std::nullopt},     {"5", 5},
                          {"-5", std::nullopt}};
    for (const auto& c : cases) {
        const Json v = J(c.json);
        EXPECT_EQ(count_field(&v), c.count) << c.json;
    }
}

// Every stamp a peer may send reads to its own date in any year 0000..9999,
// to the nanosecond its text gives; outside those years it reads as now. The
// nanosecond instant of the engine ends in 1677 and 2262, so these ends are
// in the table on both sides.
TEST(FieldRules, EventTimesKeepTheirDateInEveryFourDigitYear) {
    struct Case {
        const char* json;
        const char* utc;  // nullptr: now
    };
    // The unit depends on size: 9999999999 is read as seconds and lands in 2286, while 10000000000
    // is read as milliseconds, that is 10,000,000 seconds, and lands in April 1970. An offset can
    // also push a date out of range: 23:59:59-01:00 on the last day of 9999 is 00:59:59 UTC in
    // year 10000.
    constexpr Case cases[] = {
        // Whole seconds while |n| < 10^10, else milliseconds.
        {"9999999999", "2286-11-20T17:46:39Z"},
        {R"("9999999999")", "2286-11-20T17:46:39Z"},
        {"-9999999999", "1653-02-10T06:13:21Z"},
        {"-5", "1969-12-31T23:59:55Z"},
        {R"("-5")", "1969-12-31T23:59:55Z"},
        {"10000000000", "1970-04-26T17:46:40Z"},
        {R"("10000000000")", "1970-04-26T17:46:40Z"},
        {"-62167219200000", "0000-01-01T00:00:00Z"},
        {"-62167219200001", nullptr},
        {"-62135596800000", "0001-01-01T00:00:00Z"},
        {"-9223372036855", "1677-09-21T00:12:43.145Z"},
        {"9223372036855", "2262-04-11T23:47:16.855Z"},
        {"9246182400000", "2263-01-01T00:00:00Z"},
        {R"("253402300799999")", "9999-12-31T23:59:59.999Z"},
        {"253402300800000", nullptr},
        {"9223372036854775807", nullptr},
        {"18446744073709551615", nullptr},
        // RFC 3339 at its full precision, in UTC.
        {R"("0000-01-01T00:00:00Z")", "0000-01-01T00:00:00Z"},
        {R"("0001-01-01T00:00:00Z")", "0001-01-01T00:00:00Z"},
        {R"("1677-01-01T00:00:00Z")", "1677-01-01T00:00:00Z"},
        {R"("2262-12-31T23:59:59Z")", "2262-12-31T23:59:59Z"},
        {R"("2263-01-01T00:00:00Z")", "2263-01-01T00:00:00Z"},
        {R"("2286-11-20T17:46:39Z")", "2286-11-20T17:46:39Z"},
        {R"("9999-12-31T23:59:59.999999999Z")", "9999-12-31T23:59:59.999999999Z"},
        {R"("2025-01-31T08:05:09.123456789Z")", "2025-01-31T08:05:09.123456789Z"},
        {R"("1969-12-31T23:59:59.9995Z")", "1969-12-31T23:59:59.999500Z"},
        {R"("2024-01-02T03:04:05+07:00")", "2024-01-01T20:04:05Z"},
        // Past the years a stored timestamp holds, through the offset or a fifth digit.
        {R"("9999-12-31T23:59:59-01:00")", nullptr},
        {R"("0000-01-01T00:30:00+01:00")", nullptr},
        {R"("10000-01-01T00:00:00Z")", nullptr},
        {R"("-0001-01-01T00:00:00Z")", nullptr},
        {R"("abc")", nullptr},
        {"1.5", nullptr},
        {"null", nullptr},
    };
    for (const auto& c : cases) {
        const Json v = J(c.json);
        // Taken before the call, so that a fallback to the current time must lie between this
        // moment and a second reading made afterwards.
        const auto before = time::now_utc();
        const time::WideTime t = parse_event_time(&v);
        if (c.utc != nullptr) {
            // The format drops an absent fraction and otherwise writes it in groups of three
            // digits, so .9995 is expected back as .999500.
            EXPECT_EQ(time::format_rfc3339_shortest(t), c.utc) << c.json;
        } else {
            EXPECT_TRUE(t >= before && t <= time::now_utc())
                << c.json << " read as " << time::format_rfc3339_shortest(t);
        }
    }
    const auto before = time::now_utc();
    // A null pointer stands for a missing member and is read as now, like the unusable values in
    // the table.
    EXPECT_GE(parse_event_time(nullptr), before);
}

TEST(FieldRules, CanonicalTextIgnoresMemberOrderOnly) {
    EXPECT_EQ(canonical_json_text(J(R"({"b":1,"a":"x"})")), R"({"a":"x","b":1})");
    // Members are put in order at every depth, including objects inside arrays. Array elements
    // keep their places, so the next check expects [1,2] and [2,1] to differ.
    EXPECT_EQ(json_digest(J(R"([{"b":1,"a":[{"d":1,"c":2}]}])")), json_digest(J(R"([{"a":[{"c":2,"d":1}],"b":1}])")));
    EXPECT_NE(json_digest(J("[1,2]")), json_digest(J("[2,1]")));
    EXPECT_EQ(json_digest(J("{}")).size(), 64u);
}

TEST(SeenIds, OldestIsForgottenFirst) {
    SeenIdCache cache(SeenIdCache::kSmall);
    // These are 4,097 ids for a cache of 4,096, so remembering the last one pushes out "0".
    for (int i = 0; i <= 4096; ++i) EXPECT_TRUE(cache.remember(std::to_string(i)));
    EXPECT_FALSE(cache.remember("4096"));
    // "0" was forgotten and so counts as new again. Adding it drops another id, which keeps the
    // size at 4,096.
    EXPECT_TRUE(cache.remember("0"));
    EXPECT_EQ(cache.size(), 4096u);
    EXPECT_TRUE(cache.remember(""));
}

TEST(TaskHelpers, StreamElementsMessages) {
    // An id given beside the message wins over the one in its data. Without it, data.id is used
    // after trimming, and data that is not an object gives no id.
    EXPECT_EQ(streamelements::message_id(std::string("own"), J(R"({"data":{"id":"other"}})")), "own");
    EXPECT_EQ(streamelements::message_id(std::nullopt, J(R"({"data":{"id":" d1 "}})")), "d1");
    EXPECT_EQ(streamelements::message_id(std::nullopt, J(R"({"data":"x"})")), std::nullopt);
    EXPECT_TRUE(streamelements::youtube_raw_event_kind(std::string_view("superChatEvent")));
    // Kinds are matched by exact case, and an absent kind is not an error but simply no match.
    EXPECT_FALSE(streamelements::youtube_raw_event_kind(std::string_view("superchatevent")));
    EXPECT_FALSE(streamelements::youtube_raw_event_kind(std::nullopt));
}

TEST(FeatureHelpers, StickerSearchIsBounded) {
    const std::unordered_map<std::string, std::string> table{{"known", "https://img/known.png"},
                                                             {"first", "https://img/first.png"}};
    // Set afresh before each search, so that no result depends on what an earlier search left of
    // it.
    std::uint32_t budget = 512;
    // The first id is not in the table, so the search must go on to the other spelling instead of
    // giving up.
    EXPECT_EQ(find_sticker_image(J(R"({"stickerId":"nope","sticker_id":"known"})"), 0, budget, &table),
              "https://img/known.png");
    budget = 512;
    // Both branches would match. The one under "a" wins although "b" comes first in the text.
    EXPECT_EQ(find_sticker_image(J(R"({"b":{"stickerId":"known"},"a":{"stickerId":"first"}})"), 0, budget, &table),
              "https://img/first.png");
    Json deep = Json{{"stickerId", "known"}};
    // Eight wrappers put the id at depth 8, which is too deep to be found. Taking one off, as the
    // last check does, brings it to depth 7, within the limit.
    for (int i = 0; i < 8; ++i) deep = Json{{"x", deep}};
    budget = 512;
    EXPECT_EQ(find_sticker_image(deep, 0, budget, &table), std::nullopt);
    budget = 512;
    EXPECT_EQ(find_sticker_image(deep["x"], 0, budget, &table), "https://img/known.png");
}

}  // namespace
}  // namespace korvanel::connectors::tasks
