// StreamElements: widget addresses, Astro feed mapping, stored payloads, and
// the YouTube roundtrip's windows on a clock the test moves.
#include <gtest/gtest.h>

#include "alert_kind_listed.h"

#include <algorithm>

#include "connectors/connectors.h"
#include "connectors/streamelements.h"
#include "connectors/streamelements_roundtrip.h"
#include "connectors/streamelements_task.h"
#include "runtime/connectors/settings.h"
#include "runtime/events.h"

namespace korvanel::connectors::streamelements {
namespace {

using runtime::MoneyEventType;

struct WidgetCase {
    const char* url;
    bool accepted;
};
class WidgetAddress : public ::testing::TestWithParam<WidgetCase> {};
TEST_P(WidgetAddress, AcceptsOnlyHostWidgetAddresses) {
    auto widget = validate_widget_url(GetParam().url);
    ASSERT_EQ(widget.has_value(), GetParam().accepted) << GetParam().url;
    if (!widget) return;
    EXPECT_EQ(widget->room, "room1");
    EXPECT_EQ(widget->widget, "w2");
    EXPECT_EQ(widget->token, "tok3");
}
INSTANTIATE_TEST_SUITE_P(Table, WidgetAddress, ::testing::Values(
    WidgetCase{"https://streamelements.com/host/room1/w2/tok3", true},
    WidgetCase{"  https://STREAMELEMENTS.com/host/room1//w2/tok3/  ", true},
    WidgetCase{"https://streamelements.com/host/room1/w2/tok3/five", false},
    WidgetCase{"https://streamelements.com/host/room1/w2", false},
    WidgetCase{"http://streamelements.com/host/room1/w2/tok3", false},
    WidgetCase{"https://example.com/host/room1/w2/tok3", false},
    WidgetCase{"https://streamelements.com/overlay/room1/w2/tok3", false}), [](const auto& info) { return "case" + std::to_string(info.index); });

Json activity(const char* data) {
    return Json{{"type", "message"}, {"topic", "channel.activities"}, {"id", "m1"}, {"data", Json::parse(data)}};
}

struct ActivityCase {
    const char* name;
    const char* data;
    std::optional<MoneyEventType> type;
    std::string source = "youtube";
    std::int64_t quantity = 1;
    bool snap = false;
};
class ActivityMapping : public ::testing::TestWithParam<ActivityCase> {};
TEST_P(ActivityMapping, FollowsTheTable) {
    const auto& c = GetParam();
    auto event = map_message(activity(c.data));
    ASSERT_EQ(event.has_value(), c.type.has_value()) << c.name;
    if (!event) return;
    EXPECT_EQ(event->type, *c.type) << c.name;
    EXPECT_EQ(event->source, c.source) << c.name;
    EXPECT_EQ(event->quantity, c.quantity) << c.name;
    EXPECT_EQ(event->vnd_snap_hint.has_value(), c.snap) << c.name;
    EXPECT_TRUE(alert_kind_listed("streamelements", *event)) << c.name;
}
INSTANTIATE_TEST_SUITE_P(Table, ActivityMapping, ::testing::Values(
    ActivityCase{"tip", R"({"type":"tip","provider":"twitch","amount":5,"currency":"usd","_id":"a"})", MoneyEventType::donation, "streamelements"},
    ActivityCase{"tip capital", R"({"type":"Tip","amount":5,"currency":"USD"})", std::nullopt},
    ActivityCase{"superchat twitch", R"({"type":"superchat","provider":"twitch","data":{"amount":5,"currency":"USD"}})", std::nullopt},
    ActivityCase{"superchat no provider", R"({"type":"superchat","data":{"amount":5,"currency":"USD"}})", MoneyEventType::super_chat},
    ActivityCase{"usd cents", R"({"type":"superchat","provider":"youtube","data":{"amount":"4.99","currency":"USD"}})", MoneyEventType::super_chat, "youtube", 1, true},
    ActivityCase{"usd whole", R"({"type":"superchat","provider":"youtube","data":{"amount":"5.00","currency":"USD"}})", MoneyEventType::super_chat},
    ActivityCase{"eur cents", R"({"type":"superchat","provider":"youtube","data":{"amount":"4.99","currency":"EUR"}})", MoneyEventType::super_chat},
    ActivityCase{"sticker kind", R"({"type":"superchat","data":{"amount":1,"currency":"USD","messageType":"SUPER_STICKER"}})", MoneyEventType::super_sticker},
    ActivityCase{"sponsor comment", R"({"type":"sponsor","data":{"comment":"hi"}})", std::nullopt},
    ActivityCase{"sponsor gifted", R"({"type":"sponsor","data":{"gifted":"TRUE"}})", std::nullopt},
    ActivityCase{"sponsor", R"({"type":"sponsor","provider":"YouTube","data":{"tier":"Gold"}})", MoneyEventType::membership},
    ActivityCase{"gift count", R"({"type":"communityGiftPurchase","data":{"giftMembershipsCount":0,"giftCount":"5"}})", MoneyEventType::gift_membership, "youtube", 5},
    ActivityCase{"gift over limit", R"({"type":"communityGiftPurchase","data":{"quantity":20000}})", std::nullopt}), [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ActivityMapping, DigestIdIgnoresKeyOrder) {
    Json a{{"type", "message"}, {"topic", "channel.activities"},
           {"data", Json::parse(R"({"type":"tip","amount":1,"currency":"USD","data":{"x":1,"y":2}})")}};
    Json b{{"topic", "channel.activities"}, {"type", "message"},
           {"data", Json::parse(R"({"data":{"y":2,"x":1},"currency":"USD","amount":1,"type":"tip"})")}};
    auto ea = map_message(a), eb = map_message(b);
    ASSERT_TRUE(ea && eb);
    EXPECT_EQ(ea->external_id.rfind("activity:", 0), 0u);
    EXPECT_EQ(ea->external_id.size(), 9u + 64u);
    EXPECT_EQ(ea->external_id, eb->external_id);
}

TEST(ActivityMapping, GiftedSponsorIsAnAlertWhoseStoredPayloadKeepsNoRecipient) {
    const Json message = activity(
        R"({"type":"sponsor","provider":"youtube","activityGroup":"g1","data":{"gifted":"TRUE","displayName":"Rec","providerId":"UCr"}})");
    EXPECT_FALSE(map_message(message));
    auto gift = map_gift_received(message);
    ASSERT_TRUE(gift);
    EXPECT_EQ(gift->external_id, "streamelements:g1:gift-received");
    EXPECT_EQ(gift->donor.name, "Rec");
    EXPECT_TRUE(alert_kind_listed("streamelements", *gift, "gift_received"));
    const Json stored = stored_payload(message);
    EXPECT_EQ(stored, Json::parse(
        R"({"type":"message","topic":"channel.activities","id":"m1","recipientRedacted":true,"giftReceived":true})"));
    EXPECT_FALSE(map_message(stored));
}

TEST(ActivityMapping, StoredPayloadOfAPaidEventReplaysToTheSameEvent) {
    const Json message = activity(
        R"({"type":"superchat","provider":"youtube","activityGroup":"g2","createdAt":"2024-01-02T03:04:05Z","data":{"amount":"4.99","currency":"USD","displayName":"V"}})");
    auto live = map_message(message);
    auto replayed = map_message(Json::parse(stored_payload(message).dump()));
    ASSERT_TRUE(live && replayed);
    EXPECT_EQ(runtime::to_json(*live), runtime::to_json(*replayed));
}

TEST(SubscribeResponse, ErrorTruthiness) {
    namespace t = tasks::streamelements;
    for (const char* yes : {"true", "1", "0.0", "\"x\"", "[0]", "{\"a\":1}"}) {
        const Json v = Json::parse(yes);
        EXPECT_TRUE(t::error_truthy(&v)) << yes;
    }
    for (const char* no : {"null", "false", "0", "\"  \"", "[]", "{}"}) {
        const Json v = Json::parse(no);
        EXPECT_FALSE(t::error_truthy(&v)) << no;
    }
    EXPECT_FALSE(t::error_truthy(nullptr));
}

// ---- Roundtrip -------------------------------------------------------------

using tasks::streamelements::Origin;
using tasks::streamelements::StreamElementsPending;
using namespace std::chrono_literals;

runtime::MoneyEvent paid(std::string id, std::string amount = "5", std::string name = "Viewer",
                         MoneyEventType type = MoneyEventType::super_chat) {
    runtime::MoneyEvent e;
    e.type = type;
    e.source = "youtube";
    e.external_id = std::move(id);
    e.donor.name = std::move(name);
    e.original_money = runtime::OriginalMoney{std::move(amount), "USD"};
    e.message = "Hello  there";
    e.occurred_at = runtime::Instant(std::chrono::seconds(1'700'000'000));
    return e;
}
runtime::MoneyEvent member(std::string id, MoneyEventType type = MoneyEventType::membership, std::int64_t qty = 1) {
    runtime::MoneyEvent e = paid(std::move(id), "0", "Viewer", type);
    e.original_money.reset();
    e.message.reset();
    e.quantity = qty;
    return e;
}
runtime::MoneyEvent at(runtime::MoneyEvent e, std::chrono::milliseconds shift) {
    e.occurred_at += shift;
    return e;
}

class Roundtrip : public ::testing::Test {
protected:
    StreamElementsPending pending;
    StreamElementsPending::Clock::time_point t0 = StreamElementsPending::Clock::time_point{} + 1000s;
    std::vector<std::string> sent;
    void handle(runtime::MoneyEvent e, Origin o, std::chrono::milliseconds after) {
        if (auto out = pending.handle_activity(std::move(e), o, t0 + after)) sent.push_back(out->external_id);
    }
    void sweep(std::chrono::milliseconds after) {
        for (auto& e : pending.sweep(t0 + after)) sent.push_back(e.external_id);
    }
};

TEST_F(Roundtrip, ActivitySuperChatAloneGoesOutAfterFourSeconds) {
    handle(paid("act"), Origin::activity_feed, 0ms);
    sweep(3750ms);
    EXPECT_TRUE(sent.empty());
    sweep(4000ms);
    EXPECT_EQ(sent, std::vector<std::string>{"act"});
}

TEST_F(Roundtrip, ChatCopyAfterActivityCopyCountsOnce) {
    handle(paid("act"), Origin::activity_feed, 0ms);
    handle(at(paid("chat", "5", " viewer "), 2s), Origin::raw_chat, 2000ms);
    sweep(10s);
    EXPECT_EQ(sent, std::vector<std::string>{"chat"});
}

TEST_F(Roundtrip, ActivityCopyAfterChatCopyIsDropped) {
    handle(paid("chat"), Origin::raw_chat, 0ms);
    handle(at(paid("act"), 3s), Origin::activity_feed, 3000ms);
    sweep(10s);
    EXPECT_EQ(sent, std::vector<std::string>{"chat"});
}

TEST_F(Roundtrip, SameOriginCopiesWithOtherIdsBothCount) {
    handle(paid("a1"), Origin::activity_feed, 0ms);
    handle(at(paid("a2"), 5s), Origin::activity_feed, 5000ms);
    sweep(20s);
    EXPECT_EQ(sent, (std::vector<std::string>{"a1", "a2"}));
}

TEST_F(Roundtrip, AmountsWrittenDifferentlyDoNotMatch) {
    handle(paid("act", "5"), Origin::activity_feed, 0ms);
    handle(paid("chat", "5.00"), Origin::raw_chat, 1000ms);
    sweep(10s);
    EXPECT_EQ(sent, (std::vector<std::string>{"chat", "act"}));
}

struct MembershipGap {
    std::chrono::milliseconds gap;
    std::vector<std::string> expected;
};
class MembershipRoundtrip : public Roundtrip, public ::testing::WithParamInterface<MembershipGap> {};
TEST_P(MembershipRoundtrip, MergesOrSendsEachCopy) {
    const auto gap = GetParam().gap;
    handle(member("act"), Origin::activity_feed, 0ms);
    for (auto t = 250ms; t < gap; t += 250ms) sweep(t);
    handle(at(member("chat"), gap), Origin::raw_chat, gap);
    for (auto t = gap; t < gap + 10s; t += 250ms) sweep(t);
    EXPECT_EQ(sent, GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Gaps, MembershipRoundtrip, ::testing::Values(
    MembershipGap{3s, {"chat"}},             // merged, the live-chat copy as base
    MembershipGap{20s, {"act"}},             // sent alone after 8 s, the late copy dropped
    MembershipGap{40s, {"act", "chat"}}), [](const auto& info) { return "case" + std::to_string(info.index); });   // too far apart: both

TEST_F(Roundtrip, MergedMembershipTakesTheMissingAvatarAndTheEarlierTime) {
    auto activity_copy = member("act");
    activity_copy.donor.avatar = "https://a/x.png";
    activity_copy.raw = Json{{"from", "activity"}};
    auto chat_copy = at(member("chat"), 3s);
    chat_copy.raw = Json{{"from", "chat"}};
    (void)pending.handle_activity(activity_copy, Origin::activity_feed, t0);
    auto merged = pending.handle_activity(chat_copy, Origin::raw_chat, t0 + 3s);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->external_id, "chat");
    EXPECT_EQ(merged->donor.avatar, "https://a/x.png");
    EXPECT_EQ(merged->occurred_at, activity_copy.occurred_at);
    EXPECT_EQ(merged->raw, Json::parse(R"({"streamElementsMembership":{"activity":{"from":"activity"},"chat":{"from":"chat"}}})"));
}

TEST_F(Roundtrip, GiftPurchasesOfOtherCountsStayApart) {
    handle(member("act", MoneyEventType::gift_membership, 5), Origin::activity_feed, 0ms);
    handle(member("chat", MoneyEventType::gift_membership, 10), Origin::raw_chat, 1000ms);
    sweep(9s);
    EXPECT_EQ(sent, (std::vector<std::string>{"act", "chat"}));
}

TEST_F(Roundtrip, ViewerKnownByIdOnOneSideAndNameOnTheOtherIsNotTheSame) {
    auto a = paid("act");
    a.donor.name.reset();
    a.donor.id = "UC1";
    auto c = paid("chat");
    handle(a, Origin::activity_feed, 0ms);
    handle(c, Origin::raw_chat, 500ms);
    sweep(5s);
    EXPECT_EQ(sent, (std::vector<std::string>{"chat", "act"}));
}

TEST_F(Roundtrip, DonationGoesOutAtOnceAndWaitingEventsCanBeTakenAtTheEnd) {
    handle(paid("tip", "5", "V", MoneyEventType::donation), Origin::activity_feed, 0ms);
    EXPECT_EQ(sent, std::vector<std::string>{"tip"});
    handle(member("m"), Origin::activity_feed, 0ms);
    handle(paid("p"), Origin::activity_feed, 0ms);
    const auto rest = pending.take_waiting();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(pending.waiting(), 0u);
}

}  // namespace
}  // namespace korvanel::connectors::streamelements
