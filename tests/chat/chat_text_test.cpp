// The chat text readers every chat source goes through: standard emojis, the
// OneComme HTML (emoji images and the chat input), the provider chat record's
// builders and the gift-membership privacy copy.
#include <gtest/gtest.h>

#include <string>

#include "chat/emoji.h"
#include "chat/record.h"
#include "chat/tokenizer.h"
#include "core/json.h"

namespace korvanel {
namespace {

using chat::extract_message_emojis;
using chat::find_standard_emojis;
using chat::parse_onecomme_comment;
using chat::parse_youtube_chat_message;
using chat::push_text;
using chat::segment_message_text;
using chat::tokenize_message;

const std::string kGrin = "\xF0\x9F\x98\x80";                        // 😀
// Two code points, the thumb and a skin tone, that count as one emoji.
const std::string kThumbsMedium = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // 👍🏽
// The heart U+2764 followed by the variation selector U+FE0F, which stays in the text but is left
// out of the image key.
const std::string kRedHeart = "\xE2\x9D\xA4\xEF\xB8\x8F";              // ❤️
// On a host that the reader accepts for custom emoji; the refused cases use example.com instead.
const std::string kChannelImage = "https://yt3.ggpht.com/emoji/wave=w48-h48";

// The key is the emoji's code points in lowercase hex, at least four digits each and joined by
// underscores, as in 0023_20e3.
std::string noto(const std::string& key) { return "https://fonts.gstatic.com/s/e/notoemoji/15.1/" + key + "/72.png"; }

std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The extra text lands inside the tag, so a case can add a class or a second src. The alt text is
// no standard emoji, so a refused tag can't yield an image through its alt instead.
std::string custom_tag(const std::string& url, const std::string& extra = "") {
    return "<img src=\"" + url + "\" data-custom-emoji=\"true\" alt=\":e:\"" + extra + ">";
}

// A custom emoji tag whose text between "<" and ">" is `inner` bytes long.
std::string padded_tag(std::size_t inner) {
    std::string body = "img src=\"" + kChannelImage + "\" data-custom-emoji=\"true\"";
    // The requested length must not be below the body's own, or the unsigned subtraction wraps and
    // append throws.
    body.append(inner - body.size(), ' ');
    return "<" + body + ">";
}

Json packet(const std::string& comment, const char* service = "youtube") {
    return Json{{"service", service}, {"data", {{"comment", comment}}}};
}

TEST(StandardEmojis, FoundByClusterWithoutTheVariationSelector) {
    struct Case {
        std::string text;
        std::vector<std::string> urls;
    };
    // Going over a limit gives an empty list, not a shortened one: 200 emojis come back in full
    // and 201 give none, though they take just 804 bytes. The last case is 4 bytes of emoji and
    // 16,381 letters, 16,385 in all. Invalid UTF-8 gives no emoji and no error.
    const Case cases[] = {
        {"gg " + kThumbsMedium + " and " + kRedHeart, {noto("1f44d_1f3fd"), noto("2764")}},
        {"\xE2\x9B\x93\xE2\x80\x8D\xF0\x9F\x92\xA5", {noto("26d3_200d_1f4a5")}},  // ⛓‍💥, one cluster
        {kGrin + kGrin, {noto("1f600"), noto("1f600")}},
        {"#\xEF\xB8\x8F\xE2\x83\xA3", {noto("0023_20e3")}},  // the keycap number sign
        {"plain text, no emoji \xFF\xFE", {}},
        {repeat(kGrin, 200), std::vector<std::string>(200, noto("1f600"))},
        {repeat(kGrin, 201), {}},
        {kGrin + std::string(16'385 - kGrin.size(), 'a'), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_standard_emojis(c.text), c.urls) << c.text.substr(0, 40);
    // Pins the size of the emoji table, so adding or removing a key means changing this number.
    EXPECT_EQ(chat::standard_emoji_keys().size(), 3778u);
}

TEST(StandardEmojis, SegmentationKeepsTheTextAndTakesAtMost40Tokens) {
    const auto one = segment_message_text("hi " + kRedHeart);
    EXPECT_EQ(one.text, "hi " + kRedHeart);
    ASSERT_EQ(one.emotes.size(), 1u);
    // The entry keeps the emoji's bytes as typed, selector included, while its URL uses the key
    // without it.
    EXPECT_EQ(one.emotes[0], (chat::EmoteCatalogEntry{kRedHeart, kRedHeart, noto("2764"), false, {kRedHeart}}));

    // Here too many emojis are cut to the first 40 allowed, unlike find_standard_emojis, which
    // returns nothing past its limit.
    EXPECT_EQ(segment_message_text(repeat(kGrin, 45)).emotes.size(), 40u);
    // Only the first 4,096 clusters are looked at.
    EXPECT_TRUE(segment_message_text(std::string(4096, 'a') + kGrin).emotes.empty());
    // The emoji is cluster 4,096, the last one looked at; one more letter in front, as above, and
    // it is missed.
    EXPECT_EQ(segment_message_text(std::string(4095, 'a') + kGrin).emotes.size(), 1u);
    // One byte over 16,384 empties the text altogether instead of cutting it.
    const auto over = segment_message_text(std::string(16'385, 'a'));
    EXPECT_TRUE(over.text.empty());
    EXPECT_EQ(segment_message_text(std::string(16'384, 'a')).text.size(), 16'384u);
}

TEST(OneCommeHtml, EmojiImagesInDocumentOrder) {
    struct Case {
        const char* name;
        Json packet;
        std::vector<std::pair<std::string, bool>> images;  // url, custom
    };
    // The host is not an accepted one, but the tag isn't marked custom, so its alt text decides
    // and gives the standard image.
    const std::string standard_alt = "<img class=\"emoji\" src=\"https://example.com/x.png\" alt=\"" + kGrin + "\">";
    // A tag gives a custom image when data-custom-emoji is exactly "true" and its host is
    // accepted; data-src goes before src. A gift class or a repeated src, whatever its letter
    // case, drops the tag. In long_run_is_text the brackets hold 4 + 4,092 + 4 = 4,100 bytes, so
    // the run is read as text and its emoji is found.
    const Case cases[] = {
        {"custom", packet("a " + custom_tag(kChannelImage) + " " + kRedHeart), {{kChannelImage, true}, {noto("2764"), false}}},
        {"data_src_first", packet("<img data-src=\"" + kChannelImage + "\" src=\"https://yt3.ggpht.com/other\" data-custom-emoji=\"true\">"),
         {{kChannelImage, true}}},
        {"gift_class", packet(custom_tag(kChannelImage, " class=\"gift-image\"")), {}},
        {"src_twice", packet(custom_tag(kChannelImage, " SRC=\"" + kChannelImage + "\"")), {}},
        {"refused_host", packet(custom_tag("https://example.com/e.png")), {}},
        {"custom_not_true", packet("<img src=\"" + kChannelImage + "\" data-custom-emoji=\"1\" alt=\"" + kGrin + "\">"),
         {{noto("1f600"), false}}},
        {"alt_standard", packet(standard_alt), {{noto("1f600"), false}}},
        {"single_quotes", packet("<img src='" + kChannelImage + "' data-custom-emoji='true'>"), {{kChannelImage, true}}},
        {"other_service", packet(custom_tag(kChannelImage), "twitch"), {}},
        {"too_many", packet(repeat(standard_alt, 201)), {}},
        {"too_long", packet(custom_tag(kChannelImage) + std::string(16'384, ' ')), {}},
        // A bracketed run over 4,096 bytes is text, and the text's emoji still count.
        {"long_run_is_text", packet("<img " + std::string(4092, 'x') + kGrin + ">"), {{noto("1f600"), false}}},
        {"longest_tag", packet(padded_tag(4096)), {{kChannelImage, true}}},
        {"tag_one_byte_over", packet(padded_tag(4097)), {}},
    };
    for (const auto& c : cases) {
        const auto images = extract_message_emojis(c.packet);
        // Fatal, because the loop below indexes both lists by the same position.
        ASSERT_EQ(images.size(), c.images.size()) << c.name;
        for (std::size_t i = 0; i < images.size(); ++i) {
            EXPECT_EQ(images[i].url, c.images[i].first) << c.name;
            EXPECT_EQ(images[i].custom, c.images[i].second) << c.name;
            if (images[i].custom) {
                EXPECT_TRUE(images[i].key.starts_with("onecomme:")) << c.name;
                // Nine characters of prefix and 64 after it. A standard emoji has no such key and
                // uses its URL.
                EXPECT_EQ(images[i].key.size(), 9u + 64u) << c.name;
            } else {
                EXPECT_EQ(images[i].key, images[i].url) << c.name;
            }
        }
    }
}

TEST(ChatInputTokenizer, TextAndEmotesOfAComment) {
    struct Case {
        const char* name;
        std::string comment;
        std::string text;
        std::size_t emotes;
    };
    // Each tag has its own URL, e0 to e44, so the checks after the loop can tell which ones were
    // kept and in what order.
    std::string forty_five;
    for (int i = 0; i < 45; ++i) forty_five += custom_tag("https://yt3.ggpht.com/e" + std::to_string(i));
    // Tags vanish without leaving a space, even refused ones, so words on either side join.
    // Entities are decoded in a single pass: &amp;lt; becomes &lt; and not a bare bracket.
    const Case cases[] = {
        {"plain", "gg " + kGrin + " &quot;ok&quot;", "gg " + kGrin + " \"ok\"", 1},
        {"joined", "good" + custom_tag(kChannelImage) + "game", "goodgame", 1},
        {"refused_host", "a" + custom_tag("https://example.com/e.png") + "b", "ab", 0},
        {"entity_once", "&amp;lt;", "&lt;", 0},
        {"forty_five", forty_five, "", 40},
        {"at_limit", std::string(16'384, 'a'), std::string(16'384, 'a'), 0},
        {"over_limit", std::string(16'385, 'a'), "", 0},
    };
    for (const auto& c : cases) {
        const auto input = tokenize_message(packet(c.comment));
        EXPECT_EQ(input.text, c.text) << c.name;
        EXPECT_EQ(input.emotes.size(), c.emotes) << c.name;
    }
    const auto ordered = tokenize_message(packet(forty_five));
    ASSERT_EQ(ordered.emotes.size(), 40u);
    EXPECT_EQ(ordered.emotes.front().url, "https://yt3.ggpht.com/e0");
    // The first 40 are kept in order, so e40 to e44 are the ones dropped.
    EXPECT_EQ(ordered.emotes.back().url, "https://yt3.ggpht.com/e39");
    EXPECT_EQ(ordered.emotes.front().label, "Member emoji");
    EXPECT_TRUE(ordered.emotes.front().member);
    // A comment that isn't a string, or a packet that isn't an object, reads as empty text and
    // must not throw.
    EXPECT_TRUE(tokenize_message(Json{{"data", {{"comment", 5}}}}).text.empty());
    EXPECT_TRUE(tokenize_message(Json::array()).text.empty());
}

TEST(ChatInputTokenizer, APieceThatWouldOverflowIsDroppedWhole) {
    chat::ChatInput input;
    push_text(input, std::string(16'000, 'a'));
    push_text(input, std::string(400, 'b') + kGrin);  // 16,404 bytes: dropped with its emoji
    // The dropped piece doesn't close the input: 16,000 + 4 bytes still fit under 16,384, so this
    // later emoji goes in.
    push_text(input, kGrin);
    EXPECT_EQ(input.text, std::string(16'000, 'a') + kGrin);
    EXPECT_EQ(input.emotes.size(), 1u);
}

// A valid comment with the given fields laid over it, so each case differs from an accepted one
// just by what it passes.
Json onecomme(Json data) {
    Json base = {{"id", "c1"}, {"userId", "u1"}, {"timestamp", "2024-01-01T00:00:00.123456789Z"}, {"comment", "hi"}};
    base.update(data);
    return Json{{"service", "youtube"}, {"data", base}};
}

TEST(ProviderChat, OneCommeComments) {
    // The command is the trimmed, lowercased comment, while the body keeps the spaces and capitals
    // as typed.
    const auto command = parse_onecomme_comment(onecomme({{"comment", "  !ThRow  "}, {"isModerator", true}}));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->command, "!throw");
    EXPECT_TRUE(command->moderator);
    EXPECT_FALSE(command->member);
    EXPECT_EQ(command->id, "c1");
    EXPECT_EQ(command->author_id, "u1");
    // All nine fractional digits must survive parsing and formatting.
    EXPECT_EQ(time::format_rfc3339_shortest(command->sent_at), "2024-01-01T00:00:00.123456789Z");
    ASSERT_TRUE(command->body);
    EXPECT_EQ(command->body->text, "  !ThRow  ");
    // A command is a single word; with more text after it the comment is still accepted, but its
    // command is empty.
    EXPECT_EQ(parse_onecomme_comment(onecomme({{"comment", "!throw now"}}))->command, "");
    // The channel owner counts as a moderator without the moderator flag.
    EXPECT_TRUE(parse_onecomme_comment(onecomme({{"isOwner", true}, {"isMember", true}}))->moderator);

    // Gifts, memberships, system and auto-moderated messages are not chat, and an empty or
    // overlong id, an unreadable time or another service is refused outright.
    const Json refused[] = {
        onecomme({{"hasGift", true}}),
        onecomme({{"giftType", "superchat"}}),
        onecomme({{"membership", Json::object()}}),
        onecomme({{"meta", {{"type", "system"}}}}),
        onecomme({{"autoModerated", true}}),
        onecomme({{"id", ""}}),
        onecomme({{"id", std::string(257, 'i')}}),
        onecomme({{"userId", std::string(129, 'u')}}),
        onecomme({{"timestamp", "yesterday"}}),
        onecomme({{"comment", std::string(16'385, 'c')}}),
        Json{{"service", "twitch"}, {"data", onecomme(Json::object())["data"]}},
    };
    for (const auto& p : refused) EXPECT_FALSE(parse_onecomme_comment(p)) << p.dump().substr(0, 120);
    // An empty gift type and a membership that isn't an object don't mark a gift, so this stays
    // ordinary chat.
    EXPECT_TRUE(parse_onecomme_comment(onecomme({{"giftType", ""}, {"membership", "no"}})));
}

Json api_message(const std::string& text, Json extra = Json::object()) {
    Json m = {{"id", "m1"},
              {"snippet",
               {{"type", "textMessageEvent"},
                {"publishedAt", "2024-01-01T00:00:00.5Z"},
                {"authorChannelId", "UCsnippet"},
                {"textMessageDetails", {{"messageText", text}}}}},
              {"authorDetails", {{"channelId", "UCauthor"}, {"isChatSponsor", true}, {"isChatOwner", true}}}};
    // The update replaces whole top-level values: passing an empty authorDetails removes the
    // channel id and both flags. To change one snippet field, the tests edit the message
    // afterwards.
    m.update(extra);
    return m;
}

TEST(ProviderChat, DataApiMessages) {
    // The emoji after the word makes this more than a command, so the command is empty; the same
    // text without it gives !go below.
    const auto m = parse_youtube_chat_message(api_message(" !Go " + kGrin));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->command, "");
    EXPECT_EQ(m->author_id, "UCauthor");
    EXPECT_TRUE(m->member);
    EXPECT_TRUE(m->moderator);
    ASSERT_TRUE(m->body);
    EXPECT_EQ(m->body->emotes.size(), 1u);
    EXPECT_EQ(parse_youtube_chat_message(api_message(" !Go "))->command, "!go");
    // The author comes from authorDetails when it has a channel id, and from the snippet
    // otherwise.
    EXPECT_EQ(parse_youtube_chat_message(api_message("x", {{"authorDetails", Json::object()}}))->author_id, "UCsnippet");

    // Trailing spaces don't count towards the 4,000 limit, so these 4,003 characters pass while
    // 4,001 letters are refused.
    EXPECT_TRUE(parse_youtube_chat_message(api_message(std::string(4000, 'a') + "   ")));
    EXPECT_FALSE(parse_youtube_chat_message(api_message(std::string(4001, 'a'))));
    Json paid = api_message("x");
    paid["snippet"]["type"] = "superChatEvent";
    EXPECT_FALSE(parse_youtube_chat_message(paid));
    Json no_time = api_message("x");
    // A message without a publish time is refused rather than given a made-up one.
    no_time["snippet"].erase("publishedAt");
    EXPECT_FALSE(parse_youtube_chat_message(no_time));
}

}  // namespace
}  // namespace korvanel
