// The pure readers under the web chat: prices, the reduced raw copy, text
// values, the chat image check and the YouTube address forms.
#include <gtest/gtest.h>

#include <string>

#include "chat/image_url.h"
#include "connectors/youtube_web/youtube_web.h"

namespace korvanel::connectors::youtube_web {
namespace {

Json reader_text_value(const std::string& text) { return Json{{"simpleText", text}}; }

struct PriceCase {
    const char* text;
    const char* amount;  // nullptr: nothing
    const char* currency;
};

class WebPrice : public ::testing::TestWithParam<PriceCase> {};

TEST_P(WebPrice, ReadsOnlyCertainPrices) {
    const auto& c = GetParam();
    const auto got = money::parse_amount(Json{{"purchaseAmountText", reader_text_value(c.text)}});
    if (c.amount == nullptr) {
        EXPECT_FALSE(got) << c.text << " gave " << (got ? got->amount + " " + got->currency : "");
    } else {
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(got->amount, c.amount) << c.text;
        EXPECT_EQ(got->currency, c.currency) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WebPrice,
    ::testing::Values(PriceCase{"₫50.000", "50000", "VND"}, PriceCase{"50.000 ₫", "50000", "VND"},
                      PriceCase{"₫ 20.000,5", nullptr, ""}, PriceCase{"₫10.00", "10", "VND"},
                      PriceCase{"$1,234.56", "1234.56", "USD"}, PriceCase{"$1.234,56", "1234.56", "USD"},
                      PriceCase{"$1 234,56", "1234.56", "USD"}, PriceCase{"$1,2345", nullptr, ""},
                      PriceCase{"$12.3.4", nullptr, ""}, PriceCase{"¥1.000", "1000", "JPY"},
                      PriceCase{"¥1,000", "1000", "JPY"}, PriceCase{"￥500", "500", "JPY"},
                      PriceCase{"₹1,00,000", nullptr, ""}, PriceCase{"BHD 1.500", "1.5", "BHD"},
                      PriceCase{"USD 1.500", "1500", "USD"}, PriceCase{"€0,00", nullptr, ""},
                      PriceCase{"5€", "5", "EUR"}, PriceCase{"US$5 USD", nullptr, ""}, PriceCase{"5", nullptr, ""},
                      PriceCase{"CA$5.00", "5", "CAD"}, PriceCase{"5.00 cad", "5", "CAD"},
                      PriceCase{"1.234,56\xC2\xA0€", "1234.56", "EUR"}, PriceCase{"RM10", "10", "MYR"},
                      PriceCase{"Rp 10.000", "10000", "IDR"}, PriceCase{"đ5.000", "5000", "VND"},
                      PriceCase{"$$5", nullptr, ""}, PriceCase{"US 5", nullptr, ""}));

TEST(WebPriceChecks, LengthCurrencyAndMicrosMustAgree) {
    const std::string padded = "$5" + std::string(127, ' ');  // 129 bytes, reads as $5 once trimmed
    EXPECT_FALSE(money::parse_amount(Json{{"purchaseAmountText", reader_text_value(padded)}}));
    auto with = [](const char* text, Json extra) {
        Json r = {{"purchaseAmountText", reader_text_value(text)}};
        r.update(extra);
        return money::parse_amount(r);
    };
    EXPECT_FALSE(with("€5", {{"currency", "USD"}}));
    EXPECT_EQ(with("$5", {{"currency", "usd"}})->currency, "USD");
    EXPECT_EQ(with("$5", {{"currency", "US$"}})->currency, "USD");
    EXPECT_EQ(with("$5.00", {{"amountMicros", "5000000"}})->amount, "5");
    EXPECT_FALSE(with("$5.00", {{"amountMicros", "5000001"}}));
    EXPECT_FALSE(with("$5.00", {{"amountMicros", "0"}}));
    EXPECT_FALSE(with("$5.00", {{"amountMicros", "5e6"}}));
    EXPECT_FALSE(with("$5.00", {{"amountMicros", 5000000}}));
}

TEST(WebText, FlattensRunsAndRefusesWhatDoesNotFit) {
    const Json runs = {{"runs", Json::array({Json{{"text", "Hi "}},
                                             Json{{"emoji", {{"emojiId", "👋"}, {"shortcuts", {":wave:"}}}}},
                                             Json{{"text", "!"}}})}};
    EXPECT_EQ(message_text(runs).value_or("<none>"), "Hi :wave:!");
    EXPECT_EQ(message_text(Json{{"runs", Json::array({Json{{"emoji", {{"emojiId", "😀"}}}}})}}).value_or(""), "😀");
    EXPECT_FALSE(message_text(Json{{"runs", Json::array({Json{{"text", "a"}}, 5})}}));
    Json big = {{"simpleText", std::string(16'385, 'a')}, {"runs", Json::array({Json{{"text", "a"}}})}};
    EXPECT_FALSE(message_text(big));
    EXPECT_FALSE(message_text(Json{{"runs", Json::array({Json{{"text", std::string(16'385, 'a')}}})}}));

    EXPECT_TRUE(valid_short_text(&runs["runs"][0]["text"]) == std::nullopt);  // "Hi " has a blank
    for (const char* bad : {"", "a b", "a\tb", "a\xC2\xA0" "b", "a\xE3\x80\x80" "b"}) {
        const Json v = bad;
        EXPECT_FALSE(valid_short_text(&v)) << bad;
    }
    const Json ok = std::string(256, 'x');
    const Json too_long = std::string(257, 'x');
    EXPECT_TRUE(valid_short_text(&ok));
    EXPECT_FALSE(valid_short_text(&too_long));
    const Json control = "a\xC2\x85";
    EXPECT_FALSE(bounded_text(&control, 10));
}

TEST(WebRawCopy, KeepsOnlyBoundedMembers) {
    Json r = {{"id", "x1"},
              {"currency", std::string(300, 'U')},
              {"authorIsChatSponsor", true},
              {"message", 5},
              {"headerSubtext", {{"runs", Json::array({Json{{"text", std::string(10'000, 'a')}},
                                                        Json{{"text", std::string(10'000, 'b')}}})}}},
              {"authorName", {{"runs", Json::array({Json{{"emoji", {{"emojiId", "x"}, {"isCustomEmoji", "true"}}}},
                                                    Json{{"emoji", {{"emojiId", "y"}, {"shortcuts", Json::array({":a:", 3, ":b:", ":c:", ":d:", ":e:", ":f:", ":g:", ":h:", ":i:"})}}}}})}}},
              {"trackingParams", "dropped"},
              {"authorPhoto", {{"thumbnails", Json::array({Json{{"url", "https://yt3.ggpht.com/a"}, {"width", 32}},
                                                            Json{{"url", "https://yt3.ggpht.com/b"}, {"width", 64}},
                                                            Json{{"url", "//yt3.ggpht.com/c"}, {"width", 64}},
                                                            Json{{"url", "https://yt3.ggpht.com/" + std::string(2030, 'd')}, {"width", 999}}})}}}};
    const Json copy = sanitize_renderer(r, true);
    EXPECT_EQ(copy["id"], "x1");
    EXPECT_FALSE(copy.contains("currency"));
    EXPECT_FALSE(copy.contains("trackingParams"));
    EXPECT_EQ(copy["authorIsChatSponsor"], true);
    EXPECT_TRUE(copy["message"].is_null());
    EXPECT_TRUE(copy["headerSubtext"].is_null());
    ASSERT_EQ(copy["authorName"]["runs"].size(), 1u);
    EXPECT_EQ(copy["authorName"]["runs"][0]["emoji"]["shortcuts"].size(), 7u);  // first 8, without the number
    EXPECT_EQ(copy["authorPhoto"]["thumbnails"][0]["url"], "https://yt3.ggpht.com/c");
    EXPECT_FALSE(copy.contains("header"));
    EXPECT_EQ(sanitize_renderer(Json("x"), true), Json::object());
}

TEST(WebRawCopy, BadgesAreBoundedAndLabelled) {
    Json badges = Json::array();
    for (int i = 0; i < 16; ++i) badges.push_back(i % 2 ? Json{{"other", i}} : Json{{"liveChatAuthorBadgeRenderer", {{"tooltip", "Member"}}}});
    EXPECT_EQ(sanitize_renderer(Json{{"authorBadges", badges}}, true)["authorBadges"].size(), 8u);
    badges.push_back(Json{{"liveChatAuthorBadgeRenderer", Json::object()}});
    EXPECT_FALSE(sanitize_renderer(Json{{"authorBadges", badges}}, true).contains("authorBadges"));

    const auto badge = sanitize_badge(Json{{"liveChatAuthorBadgeRenderer",
                                            {{"icon", {{"iconType", std::string(70, 'A')}}},
                                             {"tooltip", 5},
                                             {"accessibility", {{"accessibilityData", {{"label", "  "}}}}}}}});
    ASSERT_TRUE(badge);
    const Json& b = (*badge)["liveChatAuthorBadgeRenderer"];
    EXPECT_EQ(b["icon"]["iconType"], "UNKNOWN");
    EXPECT_FALSE(b.contains("tooltip"));
    EXPECT_EQ(b["accessibility"]["accessibilityData"]["label"], "Unknown");
    EXPECT_FALSE(sanitize_badge(Json{{"other", 1}}));
}

struct ImageCase {
    std::string url;
    bool accepted;
};

TEST(ChatImageUrl, OnlyHttpsOnTheKnownImageHosts) {
    const ImageCase cases[] = {
        {"https://yt3.ggpht.com/a/b=s64-c", true},
        {"http://yt3.ggpht.com/a", false},
        {"https://YT4.GGPHT.COM/a", true},
        {"https://yt3.ggpht.com:443/a", true},
        {"https://yt3.ggpht.com:8443/a", false},
        {"https://user@yt3.ggpht.com/a", false},
        {"https://u:p@yt3.ggpht.com/a", false},
        {"https://yt3.ggpht.com/a#", false},
        {"https://lh3.googleusercontent.com/a?x=1", true},
        {"https://lh0.googleusercontent.com/a", false},
        {"https://lh7.googleusercontent.com/a", false},
        {"https://fonts.gstatic.com/s/e/notoemoji/15.1/1f600/72.png", true},
        {"https://fonts.gstatic.com/s/e/notoemoji/15.1/1f600/72.png?x", false},
        {"https://fonts.gstatic.com/s/e/notoemoji/15.1/1f600/72.PNG", false},
        {"https://fonts.gstatic.com/s/e/notoemoji/%31/72.png", false},
        {"https://fonts.gstatic.com/s/e/notoemoji/", false},
        {"https://fonts.gstatic.com/other/72.png", false},
        {"https://www.gstatic.com/youtube/img/pdg/gift/assets/bow.png", true},
        {"https://www.gstatic.com/other.png", false},
        {"https://evil.example/a.png", false},
        {"//yt3.ggpht.com/a", false},
        {"yt3.ggpht.com/a", false},
        {"https://yt3.ggpht.com/" + std::string(2048 - 22, 'a'), true},
        {"https://yt3.ggpht.com/" + std::string(2049 - 22, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chat::validate_image_url(c.url).has_value(), c.accepted) << c.url.substr(0, 80);
    }
    EXPECT_EQ(chat::validate_image_url("https://YT3.ggpht.com:443/a/./b/../c").value_or(""),
              "https://yt3.ggpht.com/a/c");
}

struct UrlCase {
    const char* text;
    const char* strict;   // parse_live_url; nullptr: nothing
    const char* lenient;  // video_id_from_url
};

TEST(YoutubeUrlForms, StrictAndLenientReadings) {
    const UrlCase cases[] = {
        {"  dQw4w9WgXcQ ", "dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"dQw4w9WgXcQx", nullptr, nullptr},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&v=aaaaaaaaaaa", nullptr, "dQw4w9WgXcQ"},
        {"http://www.youtube.com/watch?v=dQw4w9WgXcQ", nullptr, "dQw4w9WgXcQ"},
        {"https://m.youtube.com/live/dQw4w9WgXcQ", "dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"https://youtube.com/live/dQw4w9WgXcQ?v=aaaaaaaaaaa", nullptr, "dQw4w9WgXcQ"},
        {"https://www.youtube.com/live_chat?is_popout=1&v=dQw4w9WgXcQ", "dQw4w9WgXcQ", nullptr},
        {"https://www.youtube.com/watch/x?v=dQw4w9WgXcQ", nullptr, "dQw4w9WgXcQ"},
        {"https://studio.youtube.com/video/dQw4w9WgXcQ/livestreaming", "dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"https://studio.youtube.com/video/dQw4w9WgXcQ/edit", nullptr, nullptr},
        {"https://studio.youtube.com/live_chat?v=dQw4w9WgXcQ", "dQw4w9WgXcQ", nullptr},
        {"https://youtu.be:8080/dQw4w9WgXcQ", nullptr, nullptr},
        {"https://youtu.be/dQw4w9WgXcQ/extra", nullptr, "dQw4w9WgXcQ"},
        {"https://www.youtube.com:443/shorts/dQw4w9WgXcQ", "dQw4w9WgXcQ", "dQw4w9WgXcQ"},
        {"https://user@www.youtube.com/watch?v=dQw4w9WgXcQ", nullptr, nullptr},
        {"https://www.youtube.com.evil/watch?v=dQw4w9WgXcQ", nullptr, nullptr},
        {"https://www.youtube.com/watch?%76=dQw4w9WgXcQ", "dQw4w9WgXcQ", "dQw4w9WgXcQ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_live_url(c.text).value_or("<none>"), c.strict ? c.strict : "<none>") << c.text;
        EXPECT_EQ(video_id_from_url(c.text).value_or("<none>"), c.lenient ? c.lenient : "<none>") << c.text;
    }
    using youtube_web_browser::is_live_chat_page_url;
    EXPECT_TRUE(is_live_chat_page_url("https://www.youtube.com/live_chat?is_popout=1&v=dQw4w9WgXcQ#x", "dQw4w9WgXcQ"));
    EXPECT_FALSE(is_live_chat_page_url("https://youtube.com/live_chat?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"));
    EXPECT_FALSE(is_live_chat_page_url("https://www.youtube.com/live_chat?v=aaaaaaaaaaa", "dQw4w9WgXcQ"));
    EXPECT_TRUE(is_channel_id("UC" + std::string(22, 'a')));
    EXPECT_FALSE(is_channel_id("UC" + std::string(21, 'a')));
    EXPECT_FALSE(is_channel_id("UC" + std::string(23, 'a')));
    EXPECT_FALSE(is_channel_id("uc" + std::string(22, 'a')));
    EXPECT_TRUE(is_channel_id("UC0123456789abcdefghij_-"));
    EXPECT_FALSE(is_channel_id("UU0123456789abcdefghij_-"));
    EXPECT_FALSE(is_channel_id("UC0123456789abcdefghij_."));
}

}  // namespace
}  // namespace korvanel::connectors::youtube_web
