// The chat image check read as a browser reads an address, the entity
// decoding of chat text and the emoji selections of the throws.
#include <gtest/gtest.h>

#include "chat/image_url.h"
#include "throwing_sticker/emoji_selection.h"

namespace korvanel {
namespace {

// The address is a std::string because the two length cases are built at run time.
struct ImageCase {
    std::string url;
    bool accepted;
};

// Texts a browser and a lenient parser read differently: each is refused
// outright rather than read one way here and another way on the page.
TEST(ChatImageUrl, ParserDifferentialInputsAreRefused) {
    // Scheme, host and first slash take 22 characters (8 + 13 + 1), so 2048 - 22 letters make an
    // address of exactly 2048, the longest accepted; one more is refused. Port 443 passes, even
    // written 0443, as it is the scheme's own. The raw bytes spell an ideographic full stop and a
    // full-width y, which browsers map to a plain dot and y. The first of those literals is split
    // so that the c of com is not taken into the hex escape.
    const ImageCase cases[] = {
        {"https://yt3.ggpht.com/a", true},
        {"https://yt3.ggpht.com/a\tb", false},
        {"https://yt3.ggpht.com/a\nb", false},
        {"https://yt3.ggpht.com/a\rb", false},
        {"https:\\\\yt3.ggpht.com/a", false},
        {"https://yt3.ggpht.com\\@evil.example/a", false},
        {"https://evil.example\\@yt3.ggpht.com/a", false},
        {"https://yt3%2eggpht.com/a", false},
        {"https://yt3.ggpht.com%2F@evil.example/a", false},
        {"https://yt3.ggpht\xE3\x80\x82" "com/a", false},
        {"https://\xEF\xBD\x99t3.ggpht.com/a", false},
        {"https://yt3.ggpht.com.evil.example/a", false},
        {"https://evil.example#@yt3.ggpht.com/a", false},
        {"https://yt3.ggpht.com:443/a", true},
        {"https://yt3.ggpht.com:0443/a", true},
        {"https://yt3.ggpht.com:8443/a", false},
        {" https://yt3.ggpht.com/a", false},
        {"https://yt3.ggpht.com/a ", false},
        {"HTTPS://YT3.GGPHT.COM/a", true},
        {"https://[::1]/a", false},
        {"https://yt3.ggpht.com/" + std::string(2048 - 22, 'a'), true},
        {"https://yt3.ggpht.com/" + std::string(2049 - 22, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chat::validate_image_url(c.url).has_value(), c.accepted) << c.url.substr(0, 80);
    }
}

TEST(ChatText, EntitiesAreDecodedOnceInAFixedOrder) {
    // The first case fixes the order: were &amp; decoded before &lt;, the text would become &lt;
    // and then a bare angle bracket. Hex references, &apos;, &nbsp; and upper-case names must come
    // out untouched.
    const std::pair<const char*, const char*> cases[] = {
        {"&amp;lt;", "&lt;"},
        {"&lt;b&gt;", "<b>"},
        {"&quot;hi&quot; &#39;there&#39;", "\"hi\" 'there'"},
        {"&#x27; &apos; &nbsp; &AMP; &LT;", "&#x27; &apos; &nbsp; &AMP; &LT;"},
        {"a &amp;&amp; b", "a && b"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(chat::decode_html_entities(in), out) << in;
}

using MessageEmoji = chat::EmojiImage;  // key, address, channel (member) emoji

TEST(EmojiThrows, ChatSelectionFollowsMembershipAndSettings) {
    const std::vector<MessageEmoji> emojis = {{"m1", "u/m1", true}, {"s1", "u/s1", false}, {"m2", "u/m2", true}};
    struct Case {
        bool member, include_standard, members_only, first_only;
        std::vector<std::string> urls;
    };
    // The filters run before first_only: a non-member with members_only off gets s1, although m1
    // stands first in the message. With members_only on, a non-member gets nothing, even with
    // standard emojis included.
    const Case cases[] = {
        {false, true, true, false, {}},
        {true, true, true, false, {"u/m1", "u/s1", "u/m2"}},
        {false, true, false, false, {"u/s1"}},
        {true, false, false, false, {"u/m1", "u/m2"}},
        {true, true, true, true, {"u/m1"}},
        {false, true, false, true, {"u/s1"}},
    };
    for (const auto& c : cases) {
        throwing_sticker::EmojiSettings settings;
        settings.include_standard = c.include_standard;
        settings.members_only = c.members_only;
        settings.first_only = c.first_only;
        EXPECT_EQ(throwing_sticker::emoji::chat_emoji_urls(emojis, c.member, settings), c.urls);
    }
    // The 250 copies share one address, so a result of 200 shows both that chat throws are capped
    // and that repeats are not merged.
    std::vector<MessageEmoji> many(250, MessageEmoji{"s", "u/s", false});
    throwing_sticker::EmojiSettings open;
    open.include_standard = true;
    open.members_only = false;
    open.first_only = false;
    EXPECT_EQ(throwing_sticker::emoji::chat_emoji_urls(many, false, open).size(), 200u);

    using throwing_sticker::paid_emoji::paid_emoji_urls;
    // The two flags choose channel emojis and standard emojis in that order. Paid emojis have no
    // cap at 200: the same 250 come back whole.
    EXPECT_EQ(paid_emoji_urls(emojis, true, false), (std::vector<std::string>{"u/m1", "u/m2"}));
    EXPECT_EQ(paid_emoji_urls(emojis, false, true), (std::vector<std::string>{"u/s1"}));
    EXPECT_EQ(paid_emoji_urls(many, true, true).size(), 250u);
}

TEST(EmojiThrows, ProviderEmojisNeedAGoodAddressAndAName) {
    const std::string good = "https://yt3.ggpht.com/e";
    // A name needs 1 to 256 characters and the address must pass the image check. Input order is
    // kept, so index 0 below is the 256-character name and index 1 the last entry.
    const std::vector<MessageEmoji> in = {
        {"", good, false},
        {std::string(257, 'n'), good, false},
        {std::string(256, 'n'), good, true},
        {"ok", "https://evil.example/e.png", false},
        {"kept", "HTTPS://yt3.ggpht.com/./e", false},
    };
    const auto kept = throwing_sticker::provider_chat::keep_valid_emojis(in);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].key.size(), 256u);
    EXPECT_TRUE(kept[0].custom);
    EXPECT_EQ(kept[1].url, "HTTPS://yt3.ggpht.com/./e");  // as received
}

}  // namespace
}  // namespace korvanel
