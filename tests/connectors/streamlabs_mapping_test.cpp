// Streamlabs alert-box payloads: envelopes, normalized messages, events,
// gift recipients, and the alert-box and socket addresses.
#include <gtest/gtest.h>

#include "connectors/streamlabs.h"
#include "connectors/streamlabs_chat.h"
#include "connectors/streamlabs_task.h"

namespace korvanel::connectors::streamlabs {
namespace {

using runtime::MoneyEventType;
namespace sl = tasks::streamlabs;

Json parse(const char* text) { return Json::parse(text); }

struct AlertBoxCase {
    const char* url;
    std::optional<std::string> token;
};
class AlertBoxUrl : public ::testing::TestWithParam<AlertBoxCase> {};
TEST_P(AlertBoxUrl, GivesTheWidgetTokenOfUsableAddresses) {
    EXPECT_EQ(parse_alert_box_url(GetParam().url), GetParam().token);
}
const std::string kLongToken(2049, 'a');
INSTANTIATE_TEST_SUITE_P(Table, AlertBoxUrl, ::testing::Values(
    AlertBoxCase{"https://streamlabs.com/alert-box/v3/Ab-_9", "Ab-_9"},
    AlertBoxCase{"  https://www.streamlabs.com//alert-box/v3/Ab9/?x=1#f  ", "Ab9"},
    AlertBoxCase{"http://streamlabs.com/alert-box/v3/Ab9", std::nullopt},
    AlertBoxCase{"https://api.streamlabs.com/alert-box/v3/Ab9", std::nullopt},
    AlertBoxCase{"https://streamlabs.com/alert-box/v3/Ab9/more", std::nullopt},
    AlertBoxCase{"https://streamlabs.com/alert-box/v2/Ab9", std::nullopt},
    AlertBoxCase{"https://streamlabs.com/alert-box/v3/A.b", std::nullopt},
    AlertBoxCase{"https://streamlabs.com/alert-box/v3/A%41", std::nullopt}), [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(AlertBoxUrl, RefusesAnOverlongToken) {
    EXPECT_EQ(parse_alert_box_url("https://streamlabs.com/alert-box/v3/" + kLongToken), std::nullopt);
}

TEST(StreamlabsMapping, TwoTipsInOneEnvelopeExpandAndReplayToTheSameEvents) {
    const Json argument = parse(R"({"type":"donation","for":"streamlabs","event_id":"ev1","message":[
        {"amount":"5.00","currency":"usd","name":"An","message":"hi"},
        {"amount":5.5,"currency":"usd","name":"Bo","createdAt":"2024-01-02T03:04:05Z"}]})");
    const auto normalized = expand_messages(argument);
    ASSERT_EQ(normalized.size(), 2u);
    EXPECT_EQ(normalized[0]["_messageIndex"], 0);
    EXPECT_EQ(normalized[1]["_messageIndex"], 1);
    auto live = map_event(normalized[1]);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->type, MoneyEventType::donation);
    EXPECT_EQ(live->source, "streamlabs");
    EXPECT_EQ(live->original_money->amount, "5.5");
    EXPECT_EQ(live->original_money->currency, "USD");
    EXPECT_EQ(live->external_id, "ev1:1");
    EXPECT_EQ(live->donor.name, "Bo");
    // The stored payload is the normalized message: it maps again to the same event.
    auto stored = Json::parse(normalized[1].dump());
    auto replayed = map_event(stored);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(runtime::to_json(*replayed), runtime::to_json(*live));
    EXPECT_EQ(map_event(normalized[0])->original_money->amount, "5");
}

TEST(StreamlabsMapping, TipWithoutAnyIdGetsAStableDigestId) {
    const Json arg = parse(R"({"type":"donation","message":[{"amount":"2","currency":"EUR"}]})");
    auto a = map_event(expand_messages(arg).at(0));
    auto b = map_event(expand_messages(arg).at(0));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->external_id.rfind("streamlabs:tip:", 0), 0u);
    EXPECT_EQ(a->external_id.size(), std::string("streamlabs:tip:").size() + 64);
    EXPECT_EQ(a->external_id, b->external_id);
}

struct EventCase {
    const char* name;
    const char* argument;
    std::optional<MoneyEventType> type;
    std::optional<std::string> amount = std::nullopt;
    std::int64_t quantity = 1;
    std::optional<std::string> level = std::nullopt;
};
class StreamlabsEvents : public ::testing::TestWithParam<EventCase> {};
TEST_P(StreamlabsEvents, MapTheFirstMessage) {
    const auto& c = GetParam();
    const auto messages = expand_messages(Json::parse(c.argument));
    std::optional<runtime::MoneyEvent> event;
    if (!messages.empty()) event = map_event(messages.front());
    ASSERT_EQ(event.has_value(), c.type.has_value()) << c.name;
    if (!event) return;
    EXPECT_EQ(event->type, *c.type) << c.name;
    if (c.amount) EXPECT_EQ(event->original_money->amount, *c.amount) << c.name;
    EXPECT_EQ(event->quantity, c.quantity) << c.name;
    if (c.level) EXPECT_EQ(event->membership_level, c.level) << c.name;
}
INSTANTIATE_TEST_SUITE_P(Table, StreamlabsEvents, ::testing::Values(
    EventCase{"comma amount", R"({"type":"donation","message":[{"amount":"5,5","currency":"USD"}]})", std::nullopt},
    EventCase{"negative", R"({"type":"donation","message":[{"amount":"-5","currency":"USD"}]})", std::nullopt},
    EventCase{"zero", R"({"type":"donation","message":[{"amount":"0","currency":"USD"}]})", std::nullopt},
    EventCase{"other platform", R"({"type":"donation","platform":"kofi","message":[{"amount":"5","currency":"USD"}]})", std::nullopt},
    EventCase{"empty platform", R"({"type":"donation","platform":"","message":[{"amount":"5","currency":"USD"}]})", MoneyEventType::donation, "5"},
    EventCase{"usd grouping", R"({"type":"superchat","for":"youtube_account","message":[{"displayString":"$1,234.56","currency":"USD"}]})", MoneyEventType::super_chat, "1234.56"},
    EventCase{"eur comma", R"({"type":"superchat","for":"youtube","message":[{"displayString":"€1.234,56","currency":"EUR"}]})", MoneyEventType::super_chat, "1234.56"},
    EventCase{"vnd dots", R"({"type":"superchat","for":"youtube","message":[{"displayString":"₫50.000","currency":"VND"}]})", MoneyEventType::super_chat, "50000"},
    EventCase{"jpy", R"({"type":"superchat","for":"youtube","message":[{"displayString":"¥500","currency":"JPY"}]})", MoneyEventType::super_chat, "500"},
    EventCase{"usd thousands", R"({"type":"superchat","for":"youtube","message":[{"displayString":"$1,234","currency":"USD"}]})", MoneyEventType::super_chat, "1234"},
    EventCase{"micros text", R"({"type":"superchat","for":"youtube","message":[{"amountMicros":"5000000","currency":"USD"}]})", MoneyEventType::super_chat, "5"},
    EventCase{"amount micros", R"({"type":"superchat","for":"youtube","message":[{"amount":2000000,"currency":"USD"}]})", MoneyEventType::super_chat, "2"},
    EventCase{"sticker flag", R"({"type":"superchat","for":"youtube","message":[{"amount":2000000,"currency":"USD","isSticker":"TRUE"}]})", MoneyEventType::super_sticker},
    EventCase{"sticker id", R"({"type":"superchat","for":"youtube","message":[{"amount":2000000,"currency":"USD","stickerId":"s"}]})", MoneyEventType::super_sticker},
    EventCase{"months 3", R"({"type":"membership","for":"youtube","message":[{"months":3,"membershipLevelName":"Gold"}]})", std::nullopt},
    EventCase{"resub", R"({"type":"membership","for":"youtube","message":[{"sub_type":"Re-sub","membershipLevelName":"Gold"}]})", std::nullopt},
    EventCase{"new member", R"({"type":"membership","for":"youtube","message":[{"months":1,"membershipLevelName":"  Gold  "}]})", MoneyEventType::membership, std::nullopt, 1, "Gold"},
    EventCase{"gift over limit", R"({"type":"membershipgift","for":"youtube","message":[{"giftCount":"20001","count":5}]})", MoneyEventType::gift_membership, std::nullopt, 5},
    EventCase{"gift only over limit", R"({"type":"membershipgift","for":"youtube","message":[{"giftCount":"20001"}]})", std::nullopt},
    EventCase{"gift recipient", R"({"type":"membership","for":"youtube","message":[{"gifter":"G","name":"R","id":"r1"}]})", std::nullopt},
    EventCase{"unknown youtube kind", R"({"type":"follow","for":"youtube","message":[{"name":"R"}]})", std::nullopt}), [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(StreamlabsMapping, GiftRecipientIsAnAlertOnlyRecordAndLeftOutOfTheStoredPayload) {
    const Json arg = parse(R"({"type":"membership","for":"youtube","_id":"x","message":[
        {"gifter":"G","name":"R","id":"r1","avatar":"https://a/b.png","giftReceivers":[1,2]}]})");
    auto gifts = gift_received_items(arg);
    ASSERT_EQ(gifts.size(), 1u);
    EXPECT_EQ(gifts[0].type, MoneyEventType::membership);
    EXPECT_EQ(gifts[0].donor.name, "R");
    EXPECT_EQ(gifts[0].raw, parse(R"({"giftReceived":true,"recipientRedacted":true})"));
    const auto stored = expand_messages(arg).at(0);
    const Json& m = stored["message"][0];
    EXPECT_FALSE(m.contains("name"));
    EXPECT_FALSE(m.contains("id"));
    EXPECT_FALSE(m.contains("avatar"));
    EXPECT_FALSE(m.contains("giftReceivers"));
    EXPECT_EQ(m["giftReceiverCount"], 2);
    EXPECT_EQ(m["recipientRedacted"], true);
    EXPECT_FALSE(map_event(stored));
}

TEST(StreamlabsMapping, SearchStopsAtDepthSevenAndAt128Envelopes) {
    Json deep = parse(R"({"type":"donation","message":[{"amount":"1","currency":"USD"}]})");
    Json at6 = deep;
    for (int i = 0; i < 6; ++i) at6 = Json::array({at6});
    EXPECT_EQ(find_message_list(at6).size(), 1u);
    EXPECT_TRUE(find_message_list(Json::array({at6})).empty());
    Json many = Json::array();
    for (int i = 0; i < 129; ++i) many.push_back(deep);
    EXPECT_EQ(find_message_list(many).size(), 128u);
}

TEST(SocketAddress, FromWidgetInfo) {
    auto request = sl::socket_request_url(
        parse(R"({"path":"https://sockets.streamlabs.com/?token=abc%2Bd&EIO=3&transport=polling"})"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->version, 3);
    EXPECT_EQ(sl::socket_url(*request), "wss://sockets.streamlabs.com/socket.io/?token=abc%2Bd&EIO=3&transport=websocket");
}

struct VersionCase {
    const char* info;
    int version;
};
class EngineVersion : public ::testing::TestWithParam<VersionCase> {};
TEST_P(EngineVersion, ComesFromTheQueryThenTheAnswer) {
    auto request = sl::socket_request_url(Json::parse(GetParam().info));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->version, GetParam().version);
}
INSTANTIATE_TEST_SUITE_P(Table, EngineVersion, ::testing::Values(
    VersionCase{R"({"path":"wss://s.streamlabs.com/?EIO=5","engineIoVersion":"3"})", 3},
    VersionCase{R"({"path":"wss://s.streamlabs.com/","settings":{"eio":4}})", 4},
    VersionCase{R"({"path":"wss://s.streamlabs.com/","engine_io_version":"+3"})", 3},
    VersionCase{R"({"path":"wss://s.streamlabs.com/"})", 4}), [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SocketAddress, RefusesForeignOrUnusualAddresses) {
    for (const char* path : {"wss://s.streamlabs.com:8443/", "wss://u:p@s.streamlabs.com/", "wss://s.streamlabs.com/#f",
                             "ws://s.streamlabs.com/", "wss://streamlabs.com.evil.example/", "wss://evilstreamlabs.com/"}) {
        EXPECT_FALSE(sl::socket_request_url(Json{{"path", path}})) << path;
    }
    EXPECT_FALSE(sl::socket_request_url(parse("[]")));
}

TEST(WidgetInfoError, CarriesTheHttpStatus) {
    EXPECT_EQ(sl::widget_info_error("streamlabs_widget_info_http_error", 404), "streamlabs_widget_info_http_404");
    EXPECT_EQ(sl::widget_info_error("streamlabs_widget_info_http_error", 600), "streamlabs_widget_info_http_error");
    EXPECT_EQ(sl::widget_info_error("streamlabs_socket_transport_error", 403), "streamlabs_socket_http_403");
    EXPECT_EQ(sl::widget_info_error("streamlabs_socket_transport_error", std::nullopt),
              "streamlabs_socket_transport_error");
}

}  // namespace
}  // namespace korvanel::connectors::streamlabs

namespace korvanel::connectors::tasks::streamlabs_chat {
namespace {

using namespace std::chrono_literals;

struct IntervalCase {
    const char* interval;
    std::chrono::milliseconds expected;
};
class PollInterval : public ::testing::TestWithParam<IntervalCase> {};
TEST_P(PollInterval, StaysBetweenFiveAndThirtySeconds) {
    const Json page = Json::parse(std::string(R"({"items":[],"nextPageToken":"n1","pollingIntervalMillis":)") +
                                  GetParam().interval + "}");
    auto parsed = parse_messages(page);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->interval, GetParam().expected) << GetParam().interval;
}
INSTANTIATE_TEST_SUITE_P(Table, PollInterval, ::testing::Values(
    IntervalCase{"3000", 5000ms}, IntervalCase{"12000", 12000ms}, IntervalCase{"-1", 5000ms},
    IntervalCase{"7.5", 5000ms}, IntervalCase{"null", 5000ms}, IntervalCase{"86400000", 30000ms}), [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ChatPage, ShapeErrors) {
    EXPECT_EQ(parse_messages(Json::parse(R"({"items":[],"nextPageToken":""})")).error().code(), "streamlabs_chat_schema");
    EXPECT_EQ(parse_messages(Json::parse(R"({"items":[]})")).error().code(), "streamlabs_chat_schema");
    EXPECT_EQ(parse_messages(Json::parse(R"({"offlineAt":"2024-01-01T00:00:00Z"})")).error().code(),
              "streamlabs_chat_ended");
    Json big{{"items", Json::array()}, {"nextPageToken", "n"}};
    for (int i = 0; i < 2001; ++i) big["items"].push_back(Json::object());
    EXPECT_EQ(parse_messages(big).error().code(), "streamlabs_chat_schema");
}

TEST(ChatPoller, RetryDelays) {
    std::vector<long> waits;
    for (std::uint32_t attempt = 0; attempt < 6; ++attempt)
        waits.push_back(retry_delay("streamlabs_chat_network", attempt).count());
    EXPECT_EQ(waits, (std::vector<long>{5000, 5000, 5000, 8000, 16000, 30000}));
    for (const char* code : {"streamlabs_chat_rate_limited", "streamlabs_chat_forbidden", "streamlabs_chat_auth"})
        EXPECT_EQ(retry_delay(code, 0), 60000ms) << code;
}

TEST(ChatPoller, AccountAndBroadcast) {
    EXPECT_EQ(youtube_account(Json::parse(R"({"platforms2":{}})")).error().code(), "streamlabs_chat_youtube_missing");
    EXPECT_EQ(youtube_account(Json::parse(R"({"platforms2":{"youtube_account":"a"}})")).error().code(),
              "streamlabs_chat_auth");
    EXPECT_EQ(*youtube_account(Json::parse(R"({"platforms2":{"youtube_account":"a"},"encrypted_oauths":{"youtube_account":"tok"}})")),
              "tok");
    const Json answer = Json::parse(R"({"items":[
        {"id":"aaaaaaaaaaa","snippet":{"liveChatId":"c1","channelId":"UC0123456789012345678901","actualStartTime":"2024-01-01T00:00:00Z"}},
        {"id":"bbbbbbbbbbb","snippet":{"liveChatId":"c2","channelId":"UC0123456789012345678901","actualStartTime":"2024-02-01T00:00:00Z"}},
        {"id":"ccccccccccc","snippet":{"channelId":"UC0123456789012345678901","actualStartTime":"2025-01-01T00:00:00Z"}}]})");
    auto found = read_broadcast(answer);
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ((*found)->video_id, "bbbbbbbbbbb");
    EXPECT_EQ((*found)->live_chat_id, "c2");
    EXPECT_FALSE(*read_broadcast(Json::parse(R"({"items":[]})")));
    EXPECT_EQ(read_broadcast(Json::parse(R"({})")).error().code(), "streamlabs_chat_schema");
}

TEST(ChatPoller, TextMessagesBecomeChatMessages) {
    auto chat = read_chat_item(Json::parse(R"({"id":"m1","snippet":{"type":"textMessageEvent","publishedAt":"2024-01-01T00:00:00Z",
        "textMessageDetails":{"messageText":"hi"}},"authorDetails":{"channelId":"UCx","displayName":"An","isChatSponsor":true}})"));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->message["text"], "hi");
    EXPECT_EQ(chat->message["isMember"], true);
    EXPECT_FALSE(read_chat_item(Json::parse(R"({"id":"m2","snippet":{"type":"superChatEvent","publishedAt":"2024-01-01T00:00:00Z"},"authorDetails":{"channelId":"UCx"}})")));
}

}  // namespace
}  // namespace korvanel::connectors::tasks::streamlabs_chat
