// The emoji feed's reading of a live-chat renderer: which actions give an
// entry, the paid mark, the bounds and the occurrence time.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "connectors/youtube_web/chat.h"
#include "core/time.h"

namespace korvanel::connectors::youtube_web_chat {
namespace {

constexpr const char* kFeedStream = "UCabcdefghijklmnopqrstuv";
constexpr const char* kFeedViewer = "UCviewer0000000000000001";

Json emoji_run(const std::string& channel) {
    return Json{{"emoji",
                 {{"emojiId", channel + "/wave"},
                  {"isCustomEmoji", true},
                  {"shortcuts", Json::array({":wave:"})},
                  {"image", {{"thumbnails", Json::array({Json{{"url", "https://yt3.ggpht.com/e=w48"}, {"width", 48}}})}}}}}};
}

Json message(Json fields = Json::object(), bool with_emoji = true) {
    Json runs = Json::array({Json{{"text", "hi "}}});
    if (with_emoji) runs.push_back(emoji_run(kFeedStream));
    Json r = {{"id", "m1"},
              {"timestampUsec", "1700000000000000"},
              {"authorExternalChannelId", kFeedViewer},
              {"message", {{"runs", runs}}}};
    r.update(fields);
    return r;
}

Json action(Json item) { return Json{{"addChatItemAction", {{"item", std::move(item)}}}}; }
Json text_action(Json fields = Json::object()) { return action(Json{{"liveChatTextMessageRenderer", message(fields)}}); }
Json renderer(Json actions) { return Json{{"actions", std::move(actions)}}; }

std::string iso(const EmojiFeedEntry& e) {
    return time::format_rfc3339_fixed(std::chrono::time_point_cast<std::chrono::nanoseconds>(e.occurred_at), 6);
}

TEST(EmojiFeed, ChannelEmojiMessageGivesAnEntry) {
    const auto entries = emoji_feed_entries(renderer(Json::array({text_action()})), kFeedStream);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message_id, "m1");
    EXPECT_EQ(entries[0].author_channel_id, kFeedViewer);
    ASSERT_EQ(entries[0].emojis.size(), 1u);
    EXPECT_TRUE(entries[0].emojis[0].channel_emoji);
    EXPECT_FALSE(entries[0].paid);
}

TEST(EmojiFeed, PaidRendererWinsOnlyWhenItIsAnObject) {
    const Json both = action(Json{{"liveChatPaidMessageRenderer", message({{"id", "paid"}})},
                                  {"liveChatTextMessageRenderer", message({{"id", "text"}})}});
    const Json broken = action(Json{{"liveChatPaidMessageRenderer", "x"}, {"liveChatTextMessageRenderer", message()}});
    const auto entries = emoji_feed_entries(renderer(Json::array({both, broken})), kFeedStream);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message_id, "paid");
    EXPECT_TRUE(entries[0].paid);
    EXPECT_FALSE(entries[1].paid);
}

TEST(EmojiFeed, RendererShapesThatGiveNothing) {
    EXPECT_TRUE(emoji_feed_entries(Json::array(), kFeedStream).empty());
    EXPECT_TRUE(emoji_feed_entries(Json{{"actions", Json::object()}}, kFeedStream).empty());
    const Json plain = action(Json{{"liveChatTextMessageRenderer", message(Json::object(), false)}});
    EXPECT_TRUE(emoji_feed_entries(renderer(Json::array({plain})), kFeedStream).empty());
}

struct StampCase {
    Json stamp;
    const char* iso;  // nullptr: no entry; "" only the count is checked
    std::int64_t micros = 0;
};
TEST(EmojiFeed, TimestampAndIdentifiers) {
    const StampCase cases[] = {
        {"-1000000", "1969-12-31T23:59:59.000000Z"}, {"-1", "1969-12-31T23:59:59.999999Z"},
        {"0", "1970-01-01T00:00:00.000000Z"},        {"+5", "1970-01-01T00:00:00.000005Z"},
        {"-9223372036854775808", "", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", nullptr},            {"+", nullptr},
        {"", nullptr},                               {" 1", nullptr},
        {1700000000000000, nullptr},
    };
    for (const auto& c : cases) {
        const auto entries = emoji_feed_entries(renderer(Json::array({text_action({{"timestampUsec", c.stamp}})})), kFeedStream);
        if (c.iso == nullptr) {
            EXPECT_TRUE(entries.empty()) << c.stamp.dump();
        } else {
            ASSERT_EQ(entries.size(), 1u) << c.stamp.dump();
            if (*c.iso == '\0') {
                EXPECT_EQ(entries[0].occurred_at.time_since_epoch().count(), c.micros);
            } else {
                EXPECT_EQ(iso(entries[0]), c.iso) << c.stamp.dump();
            }
        }
    }
    EXPECT_TRUE(emoji_feed_entries(renderer(Json::array({text_action({{"id", std::string(257, 'a')}})})), kFeedStream).empty());
    EXPECT_TRUE(emoji_feed_entries(renderer(Json::array({text_action({{"authorExternalChannelId", ""}})})), kFeedStream).empty());
    EXPECT_EQ(emoji_feed_entries(renderer(Json::array({text_action({{"authorExternalChannelId", "someone"}})})), kFeedStream)
                  .size(),
              1u);
}

TEST(EmojiFeed, OnlyTheFirstThousandActionsAreRead) {
    Json many = Json::array();
    for (int i = 0; i < 1500; ++i) many.push_back(text_action({{"id", "m" + std::to_string(i)}}));
    EXPECT_EQ(emoji_feed_entries(renderer(many), kFeedStream).size(), 1000u);
    Json late = Json::array();
    for (int i = 0; i < 1000; ++i) late.push_back(Json{{"other", i}});
    late.push_back(text_action());
    EXPECT_TRUE(emoji_feed_entries(renderer(late), kFeedStream).empty());
}

// The throw triggers' feed reads its messages through the same entries, with
// the emojis as chat images: a global YouTube emoji alone gives nothing.
TEST(EmojiFeed, CollectedMessagesFollowTheEntries) {
    const Json both = action(Json{{"liveChatPaidMessageRenderer", message({{"id", "paid"}})},
                                  {"liveChatTextMessageRenderer", message({{"id", "text"}})}});
    Json global = message({{"id", "global"}}, false);
    global["message"]["runs"].push_back(emoji_run("UCsomeoneelse00000000000"));
    const Json early = text_action({{"id", "early"}, {"timestampUsec", "-1"}});
    const auto collected = collect_message_emojis(
        renderer(Json::array({both, action(Json{{"liveChatTextMessageRenderer", global}}), early})), kFeedStream);
    ASSERT_EQ(collected.size(), 2u);
    EXPECT_EQ(collected[0].id, "paid");
    EXPECT_TRUE(collected[0].paid);
    EXPECT_EQ(collected[0].author_id, kFeedViewer);
    ASSERT_EQ(collected[0].images.size(), 1u);
    EXPECT_TRUE(collected[0].images[0].custom);
    EXPECT_EQ(collected[0].images[0].key, std::string(kFeedStream) + "/wave");
    EXPECT_EQ(collected[0].sent_at.time_since_epoch(), std::chrono::microseconds(1700000000000000));
    EXPECT_EQ(collected[1].id, "early");
    EXPECT_EQ(collected[1].sent_at.time_since_epoch(), std::chrono::microseconds(-1));

    Json many = Json::array();
    for (int i = 0; i < 1001; ++i) many.push_back(text_action({{"id", "m" + std::to_string(i)}}));
    EXPECT_EQ(collect_message_emojis(renderer(many), kFeedStream).size(), 1000u);
}

}  // namespace
}  // namespace korvanel::connectors::youtube_web_chat
