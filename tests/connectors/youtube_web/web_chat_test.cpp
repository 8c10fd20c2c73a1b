// Web chat messages for the chat features (ids, emojis, badges, commands,
// segments) and the Data API form of live-chat messages.
#include <gtest/gtest.h>

#include <string>

#include "connectors/youtube_stream.h"
#include "connectors/youtube_web/youtube_web.h"

namespace korvanel::connectors {
namespace {

using youtube_web_chat::EmojiEntry;

constexpr const char* kStream = "UCabcdefghijklmnopqrstuv";
constexpr const char* kOther = "UCzzzzzzzzzzzzzzzzzzzzzz";
constexpr const char* kViewer = "UCviewer0000000000000001";
constexpr const char* kEmojiImage = "https://yt3.ggpht.com/emoji=w48";

Json custom_emoji(const std::string& channel, const std::string& name, Json shortcuts = Json::array({":wave:"})) {
    return Json{{"emoji",
                 {{"emojiId", channel + "/" + name},
                  {"isCustomEmoji", true},
                  {"shortcuts", std::move(shortcuts)},
                  {"image", {{"thumbnails", Json::array({Json{{"url", kEmojiImage}, {"width", 48}}})}}}}}};
}

Json text_item(Json message, Json extra = Json::object()) {
    Json r = {{"id", "m1"},
              {"timestampUsec", "1700000000000000"},
              {"authorExternalChannelId", kViewer},
              {"message", std::move(message)}};
    r.update(extra);
    return Json{{"liveChatTextMessageRenderer", r}};
}

Json runs(std::vector<Json> list) { return Json{{"runs", Json(std::move(list))}}; }
Json text_run(const std::string& t) { return Json{{"text", t}}; }

TEST(WebChatMessage, CarriesIdsTimeFlagsAndSegments) {
    const Json badge = {{"liveChatAuthorBadgeRenderer",
                         {{"customThumbnail", {{"thumbnails", Json::array({Json{{"url", kEmojiImage}}})}}},
                          {"tooltip", "Member (6 months)"}}}};
    const auto chat = youtube_web_chat::chat_message(
        text_item(runs({text_run("hi "), custom_emoji(kStream, "wave")}), {{"authorBadges", Json::array({badge})}}),
        kStream);
    ASSERT_TRUE(chat);
    const auto& m = chat->message;
    EXPECT_EQ(m.id, "m1");
    EXPECT_EQ(m.author_id, kViewer);
    ASSERT_TRUE(m.body);
    EXPECT_EQ(m.body->text, "hi :wave:");
    EXPECT_TRUE(m.member);
    EXPECT_FALSE(m.moderator);
    EXPECT_EQ(time::format_rfc3339_shortest(m.sent_at), "2023-11-14T22:13:20Z");
    EXPECT_EQ(m.command, "");
    ASSERT_EQ(chat->images.size(), 1u);
    EXPECT_TRUE(chat->images[0].custom);
    ASSERT_EQ(m.body->emotes.size(), 1u);
    EXPECT_TRUE(m.body->emotes[0].member);
    EXPECT_EQ(m.body->emotes[0].aliases.front(), ":wave:");
    EXPECT_EQ(chat->image_count, 1u);

    EXPECT_FALSE(youtube_web_chat::chat_message(text_item(runs({text_run("x")}), {{"authorExternalChannelId", "viewer"}}), kStream));
    EXPECT_FALSE(youtube_web_chat::chat_message(text_item(runs({text_run("x")}), {{"isModerated", true}}), kStream));
    const auto plus = youtube_web_chat::chat_message(text_item(runs({text_run("x")}), {{"timestampUsec", "+1700000000000000"}}), kStream);
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->occurred_at, runtime::Instant(std::chrono::seconds(1'700'000'000)));
}

TEST(WebChatMessage, CustomEmojisOfOtherChannelsAreLeftOut) {
    const Json r = text_item(runs({custom_emoji(kOther, "a"), custom_emoji(std::string(youtube_web::kGlobalEmojiChannel), "b"),
                                   custom_emoji(kStream, "c"), custom_emoji(kStream, "x/y")}))["liveChatTextMessageRenderer"];
    const auto emojis = youtube_web_chat::message_emojis(r, kStream);
    ASSERT_EQ(emojis.size(), 2u);
    EXPECT_EQ(emojis[0].id, std::string(youtube_web::kGlobalEmojiChannel) + "/b");
    EXPECT_FALSE(emojis[0].channel_emoji);
    EXPECT_TRUE(emojis[1].channel_emoji);

    Json many = Json::array();
    for (int i = 0; i < 200; ++i) many.push_back(custom_emoji(kStream, "e" + std::to_string(i)));
    EXPECT_EQ(youtube_web_chat::message_emojis(Json{{"message", {{"runs", many}}}}, kStream).size(), 200u);
    many.push_back(custom_emoji(kStream, "last"));
    EXPECT_TRUE(youtube_web_chat::message_emojis(Json{{"message", {{"runs", many}}}}, kStream).empty());
}

TEST(WebChatMessage, BadgesGiveMemberAndModerator) {
    const std::pair<const char*, bool> labels[] = {
        {"Member", true},           {"New member", true},        {"Member (6 months)", true},
        {"Member (2+ years)", true}, {"Member (1 month)", true},  {"Member (0 months)", false},
        {"Member (1000 months)", false}, {"Sponsor", false},      {"Member (6 weeks)", false},
    };
    for (const auto& [label, member] : labels) {
        EXPECT_EQ(youtube_web_chat::is_member_label({label}), member) << label;
    }
    EXPECT_FALSE(youtube_web_chat::is_member_label({}));
    const Json owner = {{"authorBadges", Json::array({Json{{"liveChatAuthorBadgeRenderer", {{"icon", {{"iconType", "OWNER"}}}}}}})}};
    EXPECT_TRUE(youtube_web_chat::author_flags(owner).moderator);
    const Json iconed_member = {{"authorBadges", Json::array({Json{{"liveChatAuthorBadgeRenderer",
                                                                    {{"icon", {{"iconType", "VERIFIED"}}},
                                                                     {"tooltip", "Member"},
                                                                     {"customThumbnail", {{"thumbnails", Json::array({Json{{"url", kEmojiImage}}})}}}}}}})}};
    EXPECT_FALSE(youtube_web_chat::author_flags(iconed_member).member);
}

TEST(WebChatMessage, CommandsAreTheWholeMessage) {
    auto command = [](Json message) {
        return youtube_web_chat::command_text(Json{{"message", std::move(message)}}).value_or("<none>");
    };
    EXPECT_EQ(command(Json{{"simpleText", "  !Throw "}}), "!throw");
    EXPECT_EQ(command(Json{{"simpleText", "!throw now"}}), "");
    EXPECT_EQ(command(runs({custom_emoji(kStream, "a"), text_run("!throw")})), "");
    EXPECT_EQ(command(runs({text_run("!th"), text_run("row")})), "!throw");
    EXPECT_EQ(command(Json{{"runs", Json::array()}, {"simpleText", "!x"}}), "<none>");
    EXPECT_EQ(command(Json("!throw")), "<none>");
}

TEST(WebChatSegments, RunsBecomeTextAndEmotes) {
    const std::vector<EmojiEntry> wave = {{std::string(kStream) + "/wave", kEmojiImage, true}};
    auto segments = [&](Json message, const std::vector<EmojiEntry>& emojis) {
        return youtube_web_chat::message_chat_input(Json{{"message", std::move(message)}}, emojis);
    };
    const auto simple = segments(Json{{"simpleText", "plain"}}, {});
    EXPECT_EQ(simple.text, "plain");
    EXPECT_TRUE(simple.emotes.empty());

    Json too_many = Json::array();
    for (int i = 0; i < 513; ++i) too_many.push_back(text_run("a"));
    EXPECT_EQ(segments(Json{{"runs", too_many}, {"simpleText", "fallback"}}, {}).text, "fallback");
    EXPECT_EQ(segments(Json{{"runs", too_many}}, {}).text, "");

    EXPECT_EQ(segments(runs({custom_emoji(kStream, "wave")}), wave).text, ":wave:");
    EXPECT_EQ(segments(runs({custom_emoji(kStream, "wave", Json::array())}), wave).text, "wave");
    EXPECT_EQ(segments(runs({text_run("a"), custom_emoji(kStream, "unknown")}), wave).text, "a");

    const auto long_run = segments(runs({text_run(std::string(16'380, 'a')), text_run("too long"),
                                         custom_emoji(kStream, "wave"), text_run("ok")}),
                                   wave);
    EXPECT_EQ(long_run.text, std::string(16'380, 'a') + "ok");  // ":wave:" does not fit; its emote stays
    ASSERT_EQ(long_run.emotes.size(), 1u);
    EXPECT_EQ(long_run.emotes[0].id, std::string(kStream) + "/wave");

    Json forty_two = Json::array();
    for (int i = 0; i < 42; ++i) forty_two.push_back(custom_emoji(kStream, "wave"));
    forty_two.push_back(text_run("tail"));
    const auto capped = segments(Json{{"runs", forty_two}}, wave);
    EXPECT_EQ(capped.emotes.size(), 40u);
    EXPECT_EQ(capped.text.substr(capped.text.size() - 4), "tail");
}

struct ApiCase {
    const char* name;
    Json snippet;
    const char* amount;  // nullptr: no event
    const char* currency;
};

Json api_message(Json snippet, Json id = "api-1") {
    return Json{{"id", std::move(id)},
                {"snippet", std::move(snippet)},
                {"authorDetails", {{"channelId", kViewer}, {"displayName", " Mina "}}}};
}

TEST(YoutubeStreamMapping, PaidMessagesNeedExactMicrosAndACode) {
    auto sc = [](Json micros, Json currency) {
        return Json{{"type", "superChatEvent"},
                    {"publishedAt", "2023-11-14T22:13:20.123456Z"},
                    {"superChatDetails", {{"amountMicros", std::move(micros)}, {"currency", std::move(currency)}}}};
    };
    const ApiCase cases[] = {
        {"string micros", sc("5000000", "USD"), "5", "USD"},
        {"number micros", sc(2500000, "usd"), "2.5", "USD"},
        {"tiny", sc("123", "EUR"), "0.000123", "EUR"},
        {"spaces", sc(" 20000 ", "VND"), "0.02", "VND"},
        {"zero", sc("0", "USD"), nullptr, ""},
        {"sign", sc("+5", "USD"), nullptr, ""},
        {"point", sc("5.0", "USD"), nullptr, ""},
        {"too big", sc("18446744073709551616", "USD"), nullptr, ""},
        {"symbol", sc("5000000", "$"), nullptr, ""},
        {"four letters", sc("5000000", "USDT"), nullptr, ""},
        {"case of type", Json{{"type", "SuperChatEvent"}}, nullptr, ""},
    };
    for (const auto& c : cases) {
        const auto e = youtube_stream::map_live_chat_message(api_message(c.snippet));
        if (c.amount == nullptr) {
            EXPECT_FALSE(e) << c.name;
            continue;
        }
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->original_money->amount, c.amount) << c.name;
        EXPECT_EQ(e->original_money->currency, c.currency) << c.name;
        EXPECT_EQ(e->source, "youtube");
        EXPECT_EQ(e->donor.name.value_or(""), "Mina");
    }
    const auto precise = youtube_stream::map_live_chat_message(api_message(sc("5000000", "USD")));
    EXPECT_EQ(runtime::format_instant(precise->occurred_at), "2023-11-14T22:13:20.123456Z");
}

TEST(YoutubeStreamMapping, MembershipsGiftsAndReceivedGifts) {
    const auto sponsor = youtube_stream::map_live_chat_message(api_message(Json{{"type", "newSponsorEvent"}}));
    ASSERT_TRUE(sponsor);
    EXPECT_EQ(sponsor->type, runtime::MoneyEventType::membership);
    EXPECT_FALSE(sponsor->membership_level);
    for (const Json& count : {Json(5), Json("5")}) {
        const auto gift = youtube_stream::map_live_chat_message(api_message(
            Json{{"type", "membershipGiftingEvent"}, {"membershipGiftingDetails", {{"giftMembershipsCount", count}}}}));
        ASSERT_TRUE(gift);
        EXPECT_EQ(gift->quantity, 5);
    }
    for (const Json& count : {Json(0), Json(-1), Json("05"), Json(2.5)}) {
        EXPECT_FALSE(youtube_stream::map_live_chat_message(api_message(
            Json{{"type", "membershipGiftingEvent"}, {"membershipGiftingDetails", {{"giftMembershipsCount", count}}}})));
    }
    const Json received = api_message(Json{{"type", "giftMembershipReceivedEvent"}}, 42);
    EXPECT_FALSE(youtube_stream::map_live_chat_message(received));
    const auto gift = youtube_stream::map_gift_membership_received(received);
    ASSERT_TRUE(gift);
    EXPECT_EQ(gift->external_id, "42:gift-received");
    EXPECT_EQ(gift->raw, (Json{{"giftReceived", true}, {"recipientRedacted", true}}));
    EXPECT_FALSE(youtube_stream::map_live_chat_message(api_message(Json{{"type", "superChatEvent"}}, "  ")));
}

}  // namespace
}  // namespace korvanel::connectors
