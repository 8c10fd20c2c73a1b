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
    const Case cases[] = {{R"(" a b ")", "a b"}, {R"("   ")", std::nullopt}, {"0", "0"}, {"-3", "-3"},
                          {"12.5", "12.5"},     {"true", std::nullopt},     {"null", std::nullopt}};
    for (const auto& c : cases) {
        const Json v = J(c.json);
        EXPECT_EQ(json_value_text(&v), c.text) << c.json;
    }
    EXPECT_EQ(json_value_text(nullptr), std::nullopt);
    EXPECT_EQ(first_string_field(J(R"({"id":"","_id":7})"), {"id", "_id"}), "7");
}

TEST(FieldRules, Counts) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> count;
    };
    const Case cases[] = {{R"("12")", 12},          {R"("012")", std::nullopt}, {R"("+12")", std::nullopt},
                          {R"("-1")", std::nullopt}, {R"("0")", std::nullopt},   {R"("1.0")", std::nullopt},
                          {R"(" ")", std::nullopt},  {"12.0", std::nullopt},     {"5", 5},
                          {"-5", std::nullopt}};
    for (const auto& c : cases) {
        const Json v = J(c.json);
        EXPECT_EQ(count_field(&v), c.count) << c.json;
    }
}

TEST(FieldRules, EventTimes) {
    struct Case {
        const char* json;
        std::int64_t unix_ms;
    };
    const Case cases[] = {{"9999999999", 9'999'999'999'000},  // 2286-11-20T17:46:39Z
                          {"10000000000", 10'000'000'000},      // 1970-04-26T17:46:40Z
                          {R"("10000000000")", 10'000'000'000},
                          {R"("2024-01-02T03:04:05+07:00")", 1'704'139'445'000},  // 2024-01-01T20:04:05Z
                          {"-5", -5000}};
    for (const auto& c : cases) {
        const Json v = J(c.json);
        EXPECT_EQ(time::to_unix_millis(parse_event_time(&v)), c.unix_ms) << c.json;
    }
    const auto before = time::now_utc();
    for (const char* now_case : {R"("abc")", "1.5", "null"}) {
        const Json v = J(now_case);
        EXPECT_GE(parse_event_time(&v), before) << now_case;
    }
}

TEST(FieldRules, CanonicalTextIgnoresMemberOrderOnly) {
    EXPECT_EQ(canonical_json_text(J(R"({"b":1,"a":"x"})")), R"({"a":"x","b":1})");
    EXPECT_EQ(json_digest(J(R"([{"b":1,"a":[{"d":1,"c":2}]}])")), json_digest(J(R"([{"a":[{"c":2,"d":1}],"b":1}])")));
    EXPECT_NE(json_digest(J("[1,2]")), json_digest(J("[2,1]")));
    EXPECT_EQ(json_digest(J("{}")).size(), 64u);
}

TEST(SeenIds, OldestIsForgottenFirst) {
    SeenIdCache cache(SeenIdCache::kSmall);
    for (int i = 0; i <= 4096; ++i) EXPECT_TRUE(cache.remember(std::to_string(i)));
    EXPECT_FALSE(cache.remember("4096"));
    EXPECT_TRUE(cache.remember("0"));
    EXPECT_EQ(cache.size(), 4096u);
    EXPECT_TRUE(cache.remember(""));
}

TEST(TaskHelpers, StreamElementsMessages) {
    EXPECT_EQ(streamelements::message_id(std::string("own"), J(R"({"data":{"id":"other"}})")), "own");
    EXPECT_EQ(streamelements::message_id(std::nullopt, J(R"({"data":{"id":" d1 "}})")), "d1");
    EXPECT_EQ(streamelements::message_id(std::nullopt, J(R"({"data":"x"})")), std::nullopt);
    EXPECT_TRUE(streamelements::youtube_raw_event_kind(std::string_view("superChatEvent")));
    EXPECT_FALSE(streamelements::youtube_raw_event_kind(std::string_view("superchatevent")));
    EXPECT_FALSE(streamelements::youtube_raw_event_kind(std::nullopt));
}

TEST(FeatureHelpers, StickerSearchIsBounded) {
    const std::unordered_map<std::string, std::string> table{{"known", "https://img/known.png"},
                                                             {"first", "https://img/first.png"}};
    std::uint32_t budget = 512;
    EXPECT_EQ(find_sticker_image(J(R"({"stickerId":"nope","sticker_id":"known"})"), 0, budget, &table),
              "https://img/known.png");
    budget = 512;
    EXPECT_EQ(find_sticker_image(J(R"({"b":{"stickerId":"known"},"a":{"stickerId":"first"}})"), 0, budget, &table),
              "https://img/first.png");
    Json deep = Json{{"stickerId", "known"}};
    for (int i = 0; i < 8; ++i) deep = Json{{"x", deep}};
    budget = 512;
    EXPECT_EQ(find_sticker_image(deep, 0, budget, &table), std::nullopt);
    budget = 512;
    EXPECT_EQ(find_sticker_image(deep["x"], 0, budget, &table), "https://img/known.png");
}

}  // namespace
}  // namespace korvanel::connectors::tasks
