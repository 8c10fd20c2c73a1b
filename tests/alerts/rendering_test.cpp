// Alert text: Vietnamese number and currency words, amount display,
// templates, the render context of an event and the sticker image search.
#include <gtest/gtest.h>

#include "alert_rendering/rendering.h"
#include "chat/payload_stickers.h"
#include "connectors/youtube_web/items.h"
#include "connectors/youtube_web/jewels.h"
#include "core/json.h"
#include "engine_records/money_event.h"

namespace korvanel::alerts::rendering {
namespace {

// One, four and five change their word after a tens word: 21 ends in "mốt", 24 in "tư" and 25 in
// "lăm", while 11 and 14 keep "một" and "bốn". A zero tens digit after a hundreds word is read
// "lẻ", as in 101 and 105.
TEST(AlertWords, NumbersInVietnamese) {
    // Digits are read in groups of three and an all-zero group is left out, so 1000005 goes from
    // "một triệu" straight to its last group. Above a thousand million the scale words are stacked
    // on "tỷ": 10^12 is "nghìn tỷ", 10^15 "triệu tỷ" and 10^18 "tỷ tỷ". The last row is the
    // largest 64-bit unsigned value and uses every scale.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "không"},
        {10, "mười"},
        {11, "mười một"},
        {14, "mười bốn"},
        {15, "mười lăm"},
        {21, "hai mươi mốt"},
        {24, "hai mươi tư"},
        {25, "hai mươi lăm"},
        {101, "một trăm lẻ một"},
        {105, "một trăm lẻ năm"},
        {110, "một trăm mười"},
        {115, "một trăm mười lăm"},
        {1001, "một nghìn không trăm lẻ một"},
        {1010, "một nghìn không trăm mười"},
        {105000, "một trăm lẻ năm nghìn"},
        {1005000, "một triệu năm nghìn"},
        {1000005, "một triệu không trăm lẻ năm"},
        {1000000000ULL, "một tỷ"},
        {1000000000000ULL, "một nghìn tỷ"},
        {1000000000000000ULL, "một triệu tỷ"},
        // Only the lowest group below 100 takes the hundreds form.
        {1073000000ULL, "một tỷ bảy mươi ba triệu"},
        {18446744073709551615ULL,
         "mười tám tỷ tỷ bốn trăm bốn mươi sáu triệu tỷ bảy trăm bốn mươi tư nghìn tỷ bảy mươi ba tỷ "
         "bảy trăm lẻ chín triệu năm trăm năm mươi mốt nghìn sáu trăm mười lăm"},
    };
    for (const auto& [n, words] : cases) EXPECT_EQ(number_to_vietnamese_words(n), words) << n;
}

// The shown and the spoken form treat surplus decimals differently. On screen 9.999 is cut to
// €9.99, while the spoken cents are rounded, so 99.9 cents become "một trăm xu" and the whole part
// stays nine.
TEST(AlertWords, AmountsShownAndSaid) {
    struct Case {
        const char* amount;
        const char* currency;
        const char* shown;
        const char* said;
    };
    // VND groups with dots and drops decimals; the other currencies group with commas and keep two
    // places. A currency without a symbol shows its code after the number, and one without a known
    // name is said as "đơn vị tiền tệ". The minus sign is shown but not spoken, and it disappears
    // when the amount comes out as zero. The longest amount is shown in full, but its words stop
    // at the largest 64-bit unsigned value.
    const Case cases[] = {
        {"50000", "VND", "50.000₫", "năm mươi nghìn Việt Nam đồng"},
        {"12.5", "USD", "$12.50", "mười hai đô la Mỹ năm mươi xu"},
        {"1234567.891", "USD", "$1,234,567.89",
         "một triệu hai trăm ba mươi tư nghìn năm trăm sáu mươi bảy đô la Mỹ tám mươi chín xu"},
        {"1000", "JPY", "¥1,000.00", "một nghìn yên Nhật"},
        {"10", "SGD", "10.00 SGD", "mười đô la Singapore"},
        {"-5000", "VND", "-5.000₫", "năm nghìn Việt Nam đồng"},
        {"-5", "USD", "$-5.00", "năm đô la Mỹ"},
        {"abc", "VND", "0₫", "không Việt Nam đồng"},
        {"5", "XYZ", "5.00 XYZ", "năm đơn vị tiền tệ"},
        {"0.5", "VND", "0₫", "không Việt Nam đồng"},
        {"9.999", "EUR", "€9.99", "chín euro một trăm xu"},
        {"0.995", "USD", "$0.99", "không đô la Mỹ một trăm xu"},
        {"1.5e3", "VND", "1.500₫", "một nghìn năm trăm Việt Nam đồng"},
        // A huge exponent is out of range: a non-number, not gigabytes of digits.
        {"1e999999999", "VND", "0₫", "không Việt Nam đồng"},
        {"-1e-999999999", "USD", "$0.00", "không đô la Mỹ"},
        {"79228162514264337593543950335", "VND", "79.228.162.514.264.337.593.543.950.335₫",
         "mười tám tỷ tỷ bốn trăm bốn mươi sáu triệu tỷ bảy trăm bốn mươi tư nghìn tỷ bảy mươi ba tỷ "
         "bảy trăm lẻ chín triệu năm trăm năm mươi mốt nghìn sáu trăm mười lăm Việt Nam đồng"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(amount_display_text(c.amount, c.currency), c.shown) << c.amount << " " << c.currency;
        EXPECT_EQ(currency_name_words(c.amount, c.currency), c.said) << c.amount << " " << c.currency;
    }
}

// Placeholders are filled one kind after another over the whole text, the donor name before the
// message. The name brings in "<donation_message>", which the later step turns into "hi
// <donor_name>"; that last placeholder stays as text because the name step is already over.
TEST(AlertTemplates, PlaceholderOrderAndWhiteSpace) {
    AlertQueueItem item;
    item.donor_name = "An <donation_message>";
    item.donation_message = "hi <donor_name>";
    item.donation_amount = "50.000₫";
    item.membership_quantity = 3;
    item.membership_quantity_words = "ba";
    EXPECT_EQ(render_template("<donor_name>: <donation_message>", item), "An hi <donor_name>: hi <donor_name>");
    // The no-break space counts as white space here, so a template made only of such characters
    // gives an empty text.
    EXPECT_EQ(render_template("  \n\t\u00a0 ", item), "");
    // A run of spaces and line breaks becomes one space, and so does the no-break space. The
    // months are not set yet, so their placeholder becomes nothing and the space before the
    // exclamation mark remains.
    EXPECT_EQ(render_template("Cảm ơn\n\n  bạn\u00a0đã tặng <membership_quantity> (<membership_quantity_words>) <membership_months>!", item),
              "Cảm ơn bạn đã tặng 3 (ba) !");
    item.membership_months = 14;
    item.membership_months_words = "mười bốn";
    EXPECT_EQ(render_template("<membership_months>/<membership_months_words>", item), "14/mười bốn");
}

// Uses three fields that the milestone test fills from the parsed renderer, so one comparison
// covers the way from the payload to the finished text.
const char* default_milestone_text() { return "<donor_name> · Hội viên <membership_months> tháng · <membership_level>"; }

// Sets only source, type and a fixed external id. The donor, money and quantity stay unset, so a
// test sees the fallbacks unless it fills them in itself.
runtime::MoneyEvent event_from(const char* source, runtime::MoneyEventType type) {
    runtime::MoneyEvent e;
    e.source = source;
    e.type = type;
    e.external_id = "x";
    return e;
}

TEST(AlertContext, FieldsOfAnEvent) {
    auto e = event_from("onecomme", runtime::MoneyEventType::gift_membership);
    // The original money wins over the separate amount argument: the text is $12.50 although "999"
    // is passed below. The lower-case currency code is accepted.
    e.original_money = runtime::OriginalMoney{"12.5", "usd"};
    // A quantity below one is raised to one, and the words follow the corrected number.
    e.quantity = -3;
    auto item = build_render_context(e, std::string("999"), 7, true);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->platform, "youtube");
    EXPECT_EQ(item->kind, "gift_membership");
    EXPECT_EQ(item->donor_name, "Một người xem");
    EXPECT_EQ(item->donation_amount, "$12.50");
    EXPECT_EQ(item->donate_method, "YouTube");
    EXPECT_EQ(item->membership_level, "membership");
    EXPECT_EQ(item->membership_quantity, 1);
    EXPECT_EQ(item->membership_quantity_words, "một");
    EXPECT_FALSE(item->membership_months);
    EXPECT_EQ(item->sequence, 7u);
    EXPECT_TRUE(item->preview);
    EXPECT_EQ(item->duration_ms, 8000u);
    EXPECT_EQ(item->starts_at, item->created_at);
    // The id is made for the item and is not the event's external id, which is just "x".
    EXPECT_EQ(item->id.size(), 36u);

    auto gank = event_from("gank", runtime::MoneyEventType::donation);
    gank.donor.name = "";
    // Without original money the separate amount is used and read as VND.
    auto g = build_render_context(gank, std::string("20000"), 1, false);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->donor_name, "");
    EXPECT_EQ(g->donation_amount, "20.000₫");
    EXPECT_EQ(g->donate_method, "GankNow");
    // With neither kind of amount both texts are empty, which differs from an amount of zero shown
    // as 0₫.
    auto none = build_render_context(gank, std::nullopt, 1, false);
    EXPECT_EQ(none->donation_amount, "");
    EXPECT_EQ(none->donation_amount_words, "");
    // A source that is not recognised gives no context, so callers must test the result before
    // reading it.
    EXPECT_FALSE(build_render_context(event_from("twitch", runtime::MoneyEventType::donation), std::nullopt, 1, false));
}

// Runs the real YouTube parser first, so a change in how it stores the months or the level shows
// up here as well.
TEST(AlertContext, MembershipMilestoneGivesItsMonths) {
    const Json renderer = {{"id", "m-1"},
                           {"timestampUsec", "1700000000000000"},
                           {"authorExternalChannelId", "UC123"},
                           {"authorName", {{"simpleText", "Mina"}}},
                           {"headerPrimaryText", {{"simpleText", "Member for 2 years"}}},
                           {"headerSubtext", {{"simpleText", "Gold"}}},
                           {"message", {{"simpleText", "hai năm!"}}}};
    const auto milestone = connectors::youtube_web::milestone_event(Json{{"liveChatMembershipItemRenderer", renderer}});
    ASSERT_TRUE(milestone);
    const auto item = build_render_context(*milestone, std::nullopt, 1, false);
    ASSERT_TRUE(item);
    // Years in the header are turned into months: 2 × 12 = 24.
    EXPECT_EQ(item->membership_months, 24u);
    EXPECT_EQ(item->membership_months_words, "hai mươi tư");
    EXPECT_EQ(item->membership_level, "Gold");
    EXPECT_EQ(render_template(default_milestone_text(), *item), "Mina · Hội viên 24 tháng · Gold");

    // A membership without a milestone leaves the months unset, not zero.
    auto plain = event_from("youtube", runtime::MoneyEventType::membership);
    EXPECT_FALSE(build_render_context(plain, std::nullopt, 1, false)->membership_months);
}

TEST(AlertStickers, JewelGiftShowsItsGiftImage) {
    const std::string image = "https://www.gstatic.com/youtube/img/pdg/gift/assets/bow.png";
    const Json gift = {{"giftMessageViewModel",
                        {{"id", "jewel-1"},
                         {"authorName", {{"content", "Mina"}}},
                         {"text", {{"content", "sent Bow"}}},
                         {"giftImage", {{"sources", Json::array({Json{{"url", image}, {"width", 48}}})}}}}}};
    const auto e = connectors::youtube_web::jewels::parse_gift(gift, runtime::Instant{});
    ASSERT_TRUE(e);
    const auto item = build_render_context(*e, std::nullopt, 1, false);
    ASSERT_TRUE(item);
    // The image address from the gift's sources arrives unchanged as the sticker address.
    EXPECT_EQ(item->sticker_url.value_or(""), image);
    EXPECT_EQ(item->donation_amount, "");
}

TEST(AlertStickers, KnownIdAndPayloadImages) {
    auto sticker = event_from("youtube", runtime::MoneyEventType::super_sticker);
    sticker.raw = Json::parse(R"({"superStickerMetadata": {"stickerId": "emoji_heart_face"}})");
    auto item = build_render_context(sticker, std::nullopt, 1, false);
    // Both the item and its address are checked before the next lines dereference them.
    ASSERT_TRUE(item && item->sticker_url);
    EXPECT_NE(item->sticker_url->find("emoji_heart_face"), std::string::npos);
    // The id is also found under the snake-case key and inside an array, and leads to the same
    // address.
    EXPECT_EQ(chat::known_sticker_image_url(Json::parse(R"({"a": [{"sticker_id": "emoji_heart_face"}]})")),
              item->sticker_url);
    // The id itself is compared with its case.
    EXPECT_FALSE(chat::known_sticker_image_url(Json::parse(R"({"stickerId": "Emoji_Heart_Face"})")));

    auto chat = event_from("youtube", runtime::MoneyEventType::super_chat);
    chat.raw = sticker.raw;
    // The event type decides: the same payload on a super chat gives no sticker.
    EXPECT_FALSE(build_render_context(chat, std::nullopt, 1, false)->sticker_url);

    struct Case {
        const char* payload;
        const char* found;  // "" for none
    };
    // Key names match whatever their case and separators, and a found address is normalised:
    // lower-case host, no default port, a slash for an empty path. Addresses that are not https,
    // point to local or private hosts, or carry a user name are passed over. A plain "url" counts
    // only inside a sticker object, and nothing below an author or avatar key counts. An address
    // in an object seven levels down is found, eight levels down it is not.
    const Case cases[] = {
        {R"({"stickerUrl": "https://img.example.com/a.png"})", "https://img.example.com/a.png"},
        {R"({"Sticker-Image_URL": "HTTPS://IMG.Example.com:443"})", "https://img.example.com/"},
        {R"({"stickerUrl": "//img.example.com/a.png", "giftImage": "https://cdn.example.net/g.webp"})",
         "https://cdn.example.net/g.webp"},
        {R"({"stickerUrl": "http://img.example.com/a.png"})", ""},
        {R"({"stickerUrl": "https://localhost/a.png"})", ""},
        {R"({"stickerUrl": "https://printer.local/a.png"})", ""},
        {R"({"stickerUrl": "https://192.168.1.10/a.png"})", ""},
        {R"({"stickerUrl": "https://172.20.0.1/a.png"})", ""},
        {R"({"stickerUrl": "https://127.1/a.png"})", ""},
        {R"({"stickerUrl": "https://[::1]/a.png"})", ""},
        {R"({"stickerUrl": "https://user:pw@img.example.com/a.png"})", ""},
        {R"({"url": "https://img.example.com/plain.png"})", ""},
        {R"({"sticker": {"url": "https://img.example.com/ctx.png"}})", "https://img.example.com/ctx.png"},
        {R"({"authorPhoto": {"stickerUrl": "https://img.example.com/face.png"}})", ""},
        {R"({"donorAvatar": [{"giftImage": "https://img.example.com/face.png"}]})", ""},
        {R"({"a": {"b": {"c": {"d": {"e": {"f": {"g": {"h": {"stickerUrl": "https://img.example.com/deep.png"}}}}}}}}})", ""},
        {R"({"a": {"b": {"c": {"d": {"e": {"f": {"g": {"stickerUrl": "https://img.example.com/ok.png"}}}}}}}})",
         "https://img.example.com/ok.png"},
    };
    for (const auto& c : cases) {
        // A fresh budget for each row keeps one search from limiting the next.
        std::size_t budget = 512;
        const auto found = chat::sticker_image_from_payload(Json::parse(c.payload), 0, false, budget);
        EXPECT_EQ(found.value_or(""), c.found) << c.payload;
    }
    // The budget is shared: a search that has used it up finds nothing more.
    Json wide = Json::array();
    // The 600 empty objects use up the budget of 512 before the search reaches the valid address
    // at the end.
    for (int i = 0; i < 600; ++i) wide.push_back(Json::object());
    wide.push_back(Json{{"stickerUrl", "https://img.example.com/late.png"}});
    std::size_t budget = 512;
    EXPECT_FALSE(chat::sticker_image_from_payload(wide, 0, false, budget));
}

}  // namespace
}  // namespace korvanel::alerts::rendering
