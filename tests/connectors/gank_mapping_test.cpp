// Gank overlay addresses, donation alerts of the socket and membership
// notifications of the webhook, as tables of small payloads.
#include <gtest/gtest.h>

#include "alert_kind_listed.h"

#include "connectors/gank.h"

namespace korvanel::connectors::gank {
namespace {

struct UrlCase {
    const char* name;
    const char* text;
    std::optional<std::string> user_id;
};

class GankOverlayUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(GankOverlayUrl, GivesTheUserId) { EXPECT_EQ(parse_overlay_url(GetParam().text), GetParam().user_id); }

INSTANTIATE_TEST_SUITE_P(
    Table, GankOverlayUrl,
    ::testing::Values(UrlCase{"bare_uuid_upper", "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"},
                      UrlCase{"bare_19_refused", "0123456789abcdef012", std::nullopt},
                      UrlCase{"upper_case_host", "  https://STREAM.GANK.GG/abc123/alert  ", "abc123"},
                      UrlCase{"double_slash", "https://stream.gank.gg//abc/def", "abc"},
                      UrlCase{"http_refused", "http://stream.gank.gg/abc", std::nullopt},
                      UrlCase{"other_host", "https://gank.example/abc", std::nullopt},
                      UrlCase{"root_path", "https://stream.gank.gg/", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

Json alert(Json item) { return Json{{"eventType", "ALERT_AND_TTS"}, {"data", {{"mediaQueue", std::move(item)}}}}; }

struct DonationCase {
    const char* name;
    Json frame;
    std::optional<std::pair<std::string, std::string>> money;  // nullopt: no event
};

class GankDonation : public ::testing::TestWithParam<DonationCase> {};

TEST_P(GankDonation, MapsMoneyExactly) {
    const auto event = map_donation(GetParam().frame);
    ASSERT_EQ(event.has_value(), GetParam().money.has_value());
    if (!event) return;
    EXPECT_EQ(event->original_money->amount, GetParam().money->first);
    EXPECT_EQ(event->original_money->currency, GetParam().money->second);
    EXPECT_EQ(event->source, "gank");
    EXPECT_TRUE(alert_kind_listed("gank", *event));
    EXPECT_EQ(event->raw, GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GankDonation,
    ::testing::Values(
        DonationCase{"local_amount_and_currency", alert({{"id", "d1"}, {"amount", 2}, {"donationAmountLocalCurrency", 50000}, {"currency", "vnd"}}),
                     std::pair{"50000", "VND"}},
        // The base amount is in dollars; the currency names only the local amount.
        DonationCase{"local_currency_without_local_amount", alert({{"id", "d1"}, {"amount", 50000}, {"currency", "vnd"}}),
                     std::pair{"50000", "USD"}},
        DonationCase{"no_local_currency_is_usd", alert({{"id", "d1"}, {"donationAmount", "2.5"}}), std::pair{"2.5", "USD"}},
        DonationCase{"no_amount", alert({{"id", "d1"}, {"currency", "VND"}}), std::nullopt},
        DonationCase{"no_id", alert({{"amount", 1}}), std::nullopt},
        DonationCase{"human_id_last_alias", alert({{"human_id", "H-1"}, {"amount", 1}}), std::pair{"1", "USD"}},
        DonationCase{"other_event_type", Json{{"eventType", "alert_and_tts"}, {"data", {{"mediaQueue", {{"id", "x"}, {"amount", 1}}}}}},
                     std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GankDonationFields, DonorMessageAndUnreadableCreatedAtFallsToNow) {
    const auto before = time::now_utc();
    const auto event = map_donation(alert({{"id", "d9"}, {"amount", 1}, {"donorName", "An"}, {"userId", "u1"},
                                           {"message", " chúc mừng "}, {"createdAt", "garbage"},
                                           {"timestamp", "2024-01-01T00:00:00Z"}}));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->external_id, "d9");
    EXPECT_EQ(event->donor.name, "An");
    EXPECT_EQ(event->donor.id, "u1");
    EXPECT_EQ(event->message, "chúc mừng");
    EXPECT_GE(event->occurred_at, before);
}

Json membership(std::string status, Json subscriber) {
    return Json{{"event", "USER_MEMBERSHIP.TX_SUCCEED"},
                {"created_at", 1700000000},
                {"data", {{"human_id", "M-1"}, {"payment_status", std::move(status)},
                          {"usecase_data", {{"data", std::move(subscriber)}}}}}};
}

TEST(GankMembership, OnlySucceededPaymentsWithTitleOrSettingId) {
    EXPECT_FALSE(map_membership(membership("PENDING", {{"membership_title", "VIP"}})));
    const auto titled = map_membership(membership("SUCCEED", {{"membership_title", "VIP"}, {"membership_setting_id", "s1"},
                                                               {"subscriber_user_nickname", "Bình"}}));
    ASSERT_TRUE(titled);
    EXPECT_EQ(titled->type, runtime::MoneyEventType::membership);
    EXPECT_TRUE(alert_kind_listed("gank", *titled));
    EXPECT_EQ(titled->external_id, "M-1");
    EXPECT_EQ(titled->membership_level, "VIP");
    EXPECT_EQ(titled->donor.name, "Bình");
    EXPECT_FALSE(titled->original_money);
    EXPECT_EQ(titled->occurred_at, time::from_unix_millis(1'700'000'000'000));
    EXPECT_EQ(map_membership(membership("SUCCEED", {{"membership_setting_id", "s1"}}))->membership_level, "s1");
    EXPECT_FALSE(map_membership(Json{{"event", "USER_MEMBERSHIP.TX_SUCCEED"}, {"data", {{"payment_status", "SUCCEED"}}}}));
}

TEST(GankSocketUrl, CarriesTheUserIdAsAFormValue) {
    EXPECT_EQ(media_share_socket_url("ab c"),
              "wss://api.gank.gg/v1/ws/users/media-share?page=alert-and-tts&source=streaming&user_id=ab+c");
}

}  // namespace
}  // namespace korvanel::connectors::gank
