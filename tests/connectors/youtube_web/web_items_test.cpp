// Web chat items to money events: identity, the builders of each paid kind,
// the gift headers, milestones, the stored-event tests and jewel gifts.
#include <gtest/gtest.h>

#include <string>

#include "../alert_kind_listed.h"
#include "connectors/youtube_web/youtube_web.h"

namespace korvanel::connectors::youtube_web {
namespace {

using runtime::MoneyEventType;

constexpr const char* kChannel = "UCabcdefghijklmnopqrstuv";
constexpr const char* kPhoto = "https://yt3.ggpht.com/photo=s64";
constexpr const char* kGiftImage = "https://www.gstatic.com/youtube/img/pdg/gift/assets/bow.png";

Json text_value(const std::string& text) { return Json{{"simpleText", text}}; }

Json renderer_base(const std::string& id = "item-1") {
    return Json{{"id", id},
                {"timestampUsec", "1700000000000000"},
                {"authorExternalChannelId", kChannel},
                {"authorName", text_value("Mina")},
                {"authorPhoto", {{"thumbnails", Json::array({Json{{"url", kPhoto}, {"width", 64}}})}}}};
}

Json item(std::string_view kind, Json renderer) { return Json{{std::string(kind), std::move(renderer)}}; }

Json super_chat(const std::string& price, Json extra = Json::object()) {
    Json r = renderer_base();
    r["purchaseAmountText"] = text_value(price);
    r["message"] = text_value("hello");
    r.update(extra);
    return item(kPaidMessageRenderer, r);
}

Json membership(Json fields) {
    Json r = renderer_base();
    r.update(fields);
    return item(kMembershipItemRenderer, r);
}

Json gift_purchase_item(const std::string& header_text) {
    Json r = renderer_base();
    r.erase("authorName");
    r["header"] = {{"liveChatSponsorshipsHeaderRenderer",
                    {{"authorName", text_value("Gifter")},
                     {"primaryText", {{"runs", Json::array({Json{{"text", header_text}}})}}}}}};
    return item(kGiftPurchaseRenderer, r);
}

Json jewel_item(Json extra = Json::object()) {
    Json v = {{"id", "jewel-1"},
              {"authorName", {{"content", "  Mina  "}}},
              {"text", {{"content", "sent Bow"}}},
              {"giftImage", {{"sources", Json::array({Json{{"url", kGiftImage}, {"width", 48}}})}}}};
    v.update(extra);
    return Json{{"giftMessageViewModel", v}};
}

TEST(WebItemIdentity, TimestampUsecReadsOnlyPlainDigitTexts) {
    const Json usec = "1700000000000000";
    const auto at = parse_timestamp_usec(&usec);
    ASSERT_TRUE(at);
    EXPECT_EQ(runtime::format_instant(*at), "2023-11-14T22:13:20Z");
    for (const Json& bad : {Json("0"), Json("+1"), Json("-5"), Json("1234567890123456789"), Json(1700000000000000), Json("")}) {
        EXPECT_FALSE(parse_timestamp_usec(&bad)) << bad.dump();
    }
    Json r = renderer_base("has space");
    EXPECT_FALSE(item_identity(r));
    r = renderer_base();
    r["isPending"] = true;
    EXPECT_FALSE(item_identity(r));
    r["isPending"] = "true";  // the text does not count
    EXPECT_TRUE(item_identity(r));
}

TEST(WebItemPaid, ASecondMemberMakesAnItemNotPaid) {
    Json two = super_chat("₫50.000");
    two["trackingParams"] = "x";
    EXPECT_FALSE(paid_item_renderer(two));
    EXPECT_FALSE(build_money_event(two));
    EXPECT_FALSE(unconvertible_reason(two));
}

TEST(WebItemPaid, SuperChatCarriesItsPriceDonorAndRawCopy) {
    const auto e = build_money_event(super_chat("₫50.000"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, MoneyEventType::super_chat);
    EXPECT_TRUE(alert_kind_listed("youtube_web", *e));
    EXPECT_EQ(e->source, "youtube");
    EXPECT_EQ(e->external_id, "item-1");
    ASSERT_TRUE(e->original_money);
    EXPECT_EQ(e->original_money->amount, "50000");
    EXPECT_EQ(e->original_money->currency, "VND");
    EXPECT_EQ(e->donor.id.value_or(""), kChannel);
    EXPECT_EQ(e->donor.name.value_or(""), "Mina");
    EXPECT_EQ(e->donor.avatar.value_or(""), kPhoto);
    EXPECT_EQ(e->message.value_or(""), "hello");
    EXPECT_EQ(e->raw["youtubeWeb"]["rendererType"], kPaidMessageRenderer);

    // The copy in raw rebuilds the same event.
    const auto kept = renderer_kind(e->raw);
    ASSERT_TRUE(kept);
    const auto again = build_money_event(item(kept->name, *kept->renderer));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->external_id, e->external_id);
    EXPECT_EQ(again->occurred_at, e->occurred_at);
    EXPECT_EQ(again->original_money->amount, "50000");
    EXPECT_EQ(again->donor.id, e->donor.id);
}

TEST(WebItemPaid, UnreadablePartsGiveTheirReason) {
    Json sticker = super_chat("$5.00");
    sticker = item(kPaidStickerRenderer, sticker[std::string(kPaidMessageRenderer)]);
    const auto e = build_money_event(sticker);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, MoneyEventType::super_sticker);
    EXPECT_TRUE(alert_kind_listed("youtube_web", *e));
    EXPECT_FALSE(e->message);

    EXPECT_EQ(unconvertible_reason(super_chat("₹1,00,000")).value_or(""), "youtube_web_money_ambiguous");
    Json no_id = super_chat("$5");
    no_id[std::string(kPaidMessageRenderer)]["id"] = "a b";
    EXPECT_EQ(unconvertible_reason(no_id).value_or(""), "youtube_web_identity_missing");
    EXPECT_EQ(unconvertible_reason(gift_purchase_item("Sent 0 Mina gift memberships")).value_or(""),
              "youtube_web_gift_quantity_unknown");
    EXPECT_EQ(unconvertible_reason(membership({{"headerSubtext", text_value("Welcome to Silver")}})).value_or(""),
              "youtube_web_membership_nonpurchase_or_unknown");
    EXPECT_FALSE(unconvertible_reason(membership({{"headerSubtext", text_value("Welcome to Silver!")}})));
}

TEST(WebItemPaid, DonorNameMustBeReadableButTheEventStays) {
    Json long_name = super_chat("$5");
    long_name[std::string(kPaidMessageRenderer)]["authorName"] = text_value(std::string(513, 'a'));
    const auto e = build_money_event(long_name);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->donor.name);
    Json blank = super_chat("$5");
    blank[std::string(kPaidMessageRenderer)]["authorName"] = text_value("   ");
    EXPECT_FALSE(build_money_event(blank)->donor.name);
}

struct HeaderCase {
    const char* text;
    std::int64_t count;  // 0: nothing
};

TEST(WebItemGifts, GiftHeadersGiveTheirCount) {
    const HeaderCase cases[] = {
        {"Sent 5 Mina gift memberships", 5}, {"Sent 1 Mina gift membership", 1},
        {"Sent 2 Mina gift membership", 0},  {"Gifted 5 Mina memberships!", 5},
        {"Gifted 1 Mina membership", 1},     {"Gifted 1 Mina memberships", 0},
        {"Sent 0 Mina gift memberships", 0}, {"Sent 05 Mina gift memberships", 0},
        {"Sent 1001 Mina gift memberships", 0}, {"Sent 1000 Mina gift memberships", 1000},
        {"Sent 5  gift memberships", 0},     {"sent 5 Mina gift memberships", 0},
    };
    for (const auto& c : cases) {
        const Json gift = gift_purchase_item(c.text);
        const auto count = gift_purchase(gift[std::string(kGiftPurchaseRenderer)]);
        EXPECT_EQ(count.value_or(0), c.count) << c.text;
    }
    Json with_emoji = gift_purchase_item("Sent 5 Mina gift memberships");
    with_emoji[std::string(kGiftPurchaseRenderer)]["header"]["liveChatSponsorshipsHeaderRenderer"]["primaryText"]["runs"]
        .push_back(Json{{"emoji", {{"emojiId", "x"}}}});
    EXPECT_FALSE(gift_purchase(with_emoji[std::string(kGiftPurchaseRenderer)]));

    const auto e = build_money_event(gift_purchase_item("Gifted 5 Mina memberships!"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, MoneyEventType::gift_membership);
    EXPECT_TRUE(alert_kind_listed("youtube_web", *e));
    EXPECT_EQ(e->quantity, 5);
    EXPECT_EQ(e->donor.name.value_or(""), "Gifter");  // from the header
    EXPECT_FALSE(e->original_money);
}

TEST(WebItemGifts, RedemptionIsAMembershipOfTheRecipient) {
    const auto e = gift_redemption(item(kGiftRedemptionRenderer, renderer_base("abc")));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->external_id, "abc:gift-received");
    EXPECT_EQ(e->type, MoneyEventType::membership);
    EXPECT_TRUE(alert_kind_listed("youtube_web", *e, "gift_received"));
    EXPECT_FALSE(e->membership_level);
    EXPECT_FALSE(build_money_event(item(kGiftRedemptionRenderer, renderer_base("abc"))));
    Json deleted = renderer_base("abc");
    deleted["isDeleted"] = true;
    EXPECT_FALSE(gift_redemption(item(kGiftRedemptionRenderer, deleted)));
}

TEST(WebItemMembership, NewMemberLevelComesFromTheWelcomeHeader) {
    const auto e = build_money_event(membership({{"headerSubtext", text_value("Welcome to Silver!")}}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, MoneyEventType::membership);
    EXPECT_TRUE(alert_kind_listed("youtube_web", *e));
    EXPECT_EQ(e->membership_level.value_or(""), "Silver");
    EXPECT_FALSE(build_money_event(membership({{"headerSubtext", text_value("Welcome to Silver")}})));
    EXPECT_FALSE(build_money_event(
        membership({{"headerSubtext", text_value("Welcome to Silver!")}, {"message", text_value("hi")}})));
}

struct MonthsCase {
    const char* header;
    std::int64_t months;  // 0: nothing
};

TEST(WebItemMembership, MilestoneMonthsAndTheMilestoneEvent) {
    const MonthsCase cases[] = {{"Member for 2 years", 24}, {"Member for 1 month", 1},  {"Member for 007 months", 7},
                                {"Member for 0 months", 0}, {"Member for 12345 months", 0},
                                {"Member for 3 months!", 0}, {"Member for 3", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(milestone_months(Json{{"headerPrimaryText", text_value(c.header)}}).value_or(0), c.months) << c.header;
    }
    const Json milestone = membership({{"headerPrimaryText", text_value("Member for 6 months")},
                                       {"headerSubtext", text_value("Gold")},
                                       {"message", text_value("six months!")}});
    const auto e = milestone_event(milestone);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->membership_level.value_or(""), "Gold");
    EXPECT_EQ(e->message.value_or(""), "six months!");
    EXPECT_TRUE(is_membership_renderer(*e));
    EXPECT_TRUE(alert_kind_listed("youtube_web", *e, "membership_milestone"));
    EXPECT_FALSE(paid_renderer_kind(kMembershipItemRenderer, milestone[std::string(kMembershipItemRenderer)]));

    Json moderated = milestone;
    moderated[std::string(kMembershipItemRenderer)]["isModerated"] = true;
    EXPECT_FALSE(milestone_event(moderated));

    const auto newcomer = build_money_event(membership({{"headerSubtext", text_value("Welcome to Silver!")}}));
    EXPECT_FALSE(is_membership_renderer(*newcomer));
}

TEST(WebItemStored, RecoveredNeedsAWebRendererOrAMatchingRestrictedMessage) {
    auto e = *build_money_event(super_chat("$5"));
    EXPECT_FALSE(is_recovered_event(e));
    e.raw["youtubeWeb"]["recovered"] = true;
    EXPECT_TRUE(is_recovered_event(e));

    auto redemption = *gift_redemption(item(kGiftRedemptionRenderer, renderer_base("abc")));
    redemption.raw["youtubeWeb"]["recovered"] = true;
    EXPECT_FALSE(renderer_kind(redemption.raw));
    EXPECT_FALSE(is_recovered_event(redemption));

    runtime::MoneyEvent restricted;
    restricted.source = "youtube";
    restricted.external_id = "api-1";
    restricted.raw = Json{{"id", "api-1"},
                          {"snippet", {{"type", "superChatEvent"},
                                       {"superChatDetails", {{"amountMicros", "5000000"}, {"currency", "USD"}}}}},
                          {"youtubeWeb", {{"recovered", true}, {"transport", "youtube_web_restricted_api"}}}};
    EXPECT_TRUE(is_recovered_event(restricted));
    restricted.external_id = "api-2";
    EXPECT_FALSE(is_recovered_event(restricted));
}

TEST(WebJewels, GiftReadsBackOnlyWhileItsCopyIsTheSameGift) {
    const runtime::Instant at(std::chrono::seconds(1'700'000'000));
    const auto e = jewels::parse_gift(jewel_item(), at);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, MoneyEventType::super_sticker);
    EXPECT_EQ(e->donor.name.value_or(""), "Mina");
    EXPECT_FALSE(e->donor.id);
    EXPECT_EQ(e->message.value_or(""), "sent Bow");
    EXPECT_EQ(e->occurred_at, at);
    EXPECT_EQ(jewels::gift_event(*e).value_or(""), kGiftImage);

    auto recovered = *e;
    recovered.raw["youtubeWeb"]["recovered"] = true;
    EXPECT_FALSE(jewels::gift_event(recovered));
    auto origin = *e;
    origin.raw["youtubeWeb"]["timestampOrigin"] = "page";
    EXPECT_FALSE(jewels::gift_event(origin));
    auto edited = *e;
    edited.message = "sent Rose";
    EXPECT_FALSE(jewels::gift_event(edited));
    auto priced = *e;
    priced.original_money = runtime::OriginalMoney{"1", "USD"};
    EXPECT_FALSE(jewels::gift_event(priced));
    EXPECT_FALSE(renderer_kind(e->raw));
}

TEST(WebJewels, ItemsThatDoNotReadGiveNoGift) {
    const runtime::Instant at{};
    EXPECT_FALSE(jewels::parse_gift(jewel_item({{"isDeleted", nullptr}}), at));
    EXPECT_TRUE(jewels::parse_gift(jewel_item({{"isDeleted", false}}), at));
    Json two = jewel_item();
    two["other"] = 1;
    EXPECT_FALSE(jewels::parse_gift(two, at));
    EXPECT_FALSE(jewels::parse_gift(jewel_item({{"authorName", {{"content", "   "}}}}), at));
    const Json sources = Json::array({Json{{"url", "https://www.gstatic.com/youtube/img/pdg/gift/assets/a.png"}, {"width", 24}},
                                      Json{{"url", "https://www.gstatic.com/youtube/img/pdg/gift/assets/b.png"}, {"width", 48}},
                                      Json{{"url", "https://www.gstatic.com/youtube/img/pdg/gift/assets/c.png"}, {"width", 48}},
                                      Json{{"url", "https://evil.example/c.png"}, {"width", 96}}});
    const auto widest = jewels::parse_gift(jewel_item({{"giftImage", {{"sources", sources}}}}), at);
    ASSERT_TRUE(widest);
    EXPECT_EQ(jewels::gift_event(*widest).value_or(""), "https://www.gstatic.com/youtube/img/pdg/gift/assets/c.png");
    EXPECT_FALSE(jewels::parse_gift(
        jewel_item({{"giftImage", {{"sources", Json::array({Json{{"url", "https://evil.example/c.png"}}})}}}}), at));
}

}  // namespace
}  // namespace korvanel::connectors::youtube_web
