// Streamlabs alert-box payloads: envelopes, normalized messages, events,
// gift recipients, the alert-box and socket addresses with the Engine.IO
// revision, and the chat poller's readers.
#include <gtest/gtest.h>

#include "alert_kind_listed.h"

#include "connectors/streamlabs.h"
#include "connectors/streamlabs_chat.h"
#include "connectors/streamlabs_task.h"
#include "connectors/youtube_stream.h"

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
    // Both alert-box sockets relay the same events.
    EXPECT_TRUE(alert_kind_listed("streamlabs", *event)) << c.name;
    EXPECT_TRUE(alert_kind_listed("streamlabs_tipping", *event)) << c.name;
    if (c.amount) {
        EXPECT_EQ(event->original_money->amount, *c.amount) << c.name;
    }
    EXPECT_EQ(event->quantity, c.quantity) << c.name;
    if (c.level) {
        EXPECT_EQ(event->membership_level, c.level) << c.name;
    }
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

TEST(EngineVersion, QueryValueIsReadAsDecodedThenFallsThrough) {
    struct Case {
        const char* query;
        int version;
    };
    const Case cases[] = {{"EIO=3", 3},           {"eio=4", 4},          {"EIO=%2B4", 4},
                          {"EIO=+4", 3},          {"EIO=5", 3},          {"EIO=256", 3},
                          {"EIO=x&EIO=4", 3},     {"EIO=03", 3},         {"a=1&Eio=4&b=2", 4}};
    for (const auto& c : cases) {
        // The widget info says 3 whenever the query gives no revision.
        auto request = sl::socket_request_url(Json{{"path", std::string("wss://s.streamlabs.com/?") + c.query},
                                                   {"engineIoVersion", 3}});
        ASSERT_TRUE(request) << c.query;
        EXPECT_EQ(request->version, c.version) << c.query;
    }
    EXPECT_FALSE(sl::parse_eio_query_value(std::nullopt));
    EXPECT_EQ(sl::parse_eio_query_value(std::pair<std::string, std::string>{"EIO", "255"}), 255);
    EXPECT_FALSE(sl::parse_eio_query_value(std::pair<std::string, std::string>{"EIO", " 4"}));
    EXPECT_FALSE(sl::parse_eio_query_value(std::pair<std::string, std::string>{"EIO", "++4"}));
}

TEST(EngineVersion, ValueReadingTable) {
    struct Case {
        const char* value;
        std::optional<std::uint8_t> revision;
    };
    const Case cases[] = {{"3", 3},          {"4", 4},          {"5", std::nullopt},    {"3.0", std::nullopt},
                          {"-3", std::nullopt}, {"259", std::nullopt}, {R"(" 4 ")", 4},  {R"("+3")", 3},
                          {R"("03")", 3},    {R"("0004")", 4},  {R"("-3")", std::nullopt}, {R"("+")", std::nullopt},
                          {R"("")", std::nullopt}, {R"("3a")", std::nullopt}, {R"("\u00a04\u3000")", 4},
                          {"true", std::nullopt}, {"[3]", std::nullopt}, {"null", std::nullopt}};
    for (const auto& c : cases) {
        const Json v = Json::parse(c.value);
        EXPECT_EQ(sl::engine_io_version_from_value(&v), c.revision) << c.value;
    }
    EXPECT_FALSE(sl::engine_io_version_from_value(nullptr));
    EXPECT_EQ(sl::engine_io_version_from_info(std::nullopt, parse(R"({"eio":5,"engineIoVersion":3})")), 3);
    EXPECT_EQ(sl::engine_io_version_from_info(4, parse(R"({"eio":3})")), 4);
    EXPECT_FALSE(sl::engine_io_version_from_info(std::nullopt, parse(R"({"eio":3.0,"settings":{"eio":3}})")));
    EXPECT_EQ(sl::engine_io_version_from_settings(std::nullopt, parse(R"({"settings":{"eio":3}})")), 3);
    EXPECT_FALSE(sl::engine_io_version_from_settings(std::nullopt, parse(R"({"settings":"eio=3"})")));
    auto request = sl::socket_request_url(parse(R"({"path":"wss://s.streamlabs.com/","settings":"3"})"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->version, 4);
}

TEST(MessageItems, ListsIndexesAndTheFirstHeldMember) {
    struct Case {
        const char* event;
        std::vector<std::uint64_t> indexes;
    };
    const Case cases[] = {
        {R"({"message":[{"a":1},{"b":2}]})", {0, 1}},
        {R"({"message":[5,{"b":2}]})", {1}},
        {R"({"message":{"a":1},"_messageIndex":3})", {3}},
        {R"({"message":[{"a":1}],"_messageIndex":3})", {3}},
        {R"({"message":[{"a":1},{"b":2}],"_messageIndex":3})", {0, 1}},
        {R"({"message":{"a":1},"_messageIndex":-1})", {0}},
        {R"({"message":{"a":1},"_messageIndex":3.0})", {0}},
        {R"({"message":{"a":1},"_messageIndex":"3"})", {0}},
        {R"({"message":null,"messages":{"a":1}})", {}},
        {R"({"data":[{"a":1},{"b":2}]})", {0, 1}},
        {R"({"other":[{"a":1}]})", {}},
    };
    for (const auto& c : cases) {
        const auto items = message_items({Json::parse(c.event)});
        std::vector<std::uint64_t> indexes;
        for (const auto& item : items) indexes.push_back(item.index);
        EXPECT_EQ(indexes, c.indexes) << c.event;
    }
    const auto two = message_items({parse(R"({"id":"e1","message":[{"a":1}]})"), parse(R"({"id":"e2","data":{"b":2}})")});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].event["id"], "e1");
    EXPECT_EQ(two[0].message, parse(R"({"a":1})"));
    EXPECT_EQ(two[1].event["id"], "e2");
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
}

// The expected video; nullptr: no broadcast; "!": streamlabs_chat_schema.
constexpr const char* kChannel = "UC0123456789012345678901";
TEST(ChatPoller, BroadcastListTable) {
    const std::string ch = kChannel;
    const std::string item_b = R"({"id":"bbbbbbbbbbb","snippet":{"liveChatId":"c2","channelId":")" + ch +
                               R"(","actualStartTime":"2024-02-01T00:00:00Z"}})";
    const std::vector<std::pair<std::string, const char*>> cases = {
        {R"({"items":[{"id":"aaaaaaaaaaa","snippet":{"liveChatId":"c1","channelId":")" + ch +
             R"(","actualStartTime":"2024-01-01T00:00:00Z"}},)" + item_b +
             R"(,{"id":"ccccccccccc","snippet":{"channelId":")" + ch + R"(","actualStartTime":"2025-01-01T00:00:00Z"}}]})",
         "bbbbbbbbbbb"},
        {R"({"items":[]})", nullptr},
        {R"({})", "!"},
        {R"([])", "!"},
        {R"({"items":{}})", "!"},
        // Equal starts: the later item wins.
        {R"({"items":[)" + item_b + R"(,{"id":"ddddddddddd","snippet":{"liveChatId":"c3","channelId":")" + ch +
             R"(","actualStartTime":"2024-02-01T00:00:00Z"}}]})",
         "ddddddddddd"},
        // A scheduled start counts when there is no actual one; a prefix is smaller.
        {R"({"items":[)" + item_b + R"(,{"id":"eeeeeeeeeee","snippet":{"liveChatId":"c3","channelId":")" + ch +
             R"(","scheduledStartTime":"2024-02-01T00:00:00Z1"}}]})",
         "eeeeeeeeeee"},
        // The chosen item is malformed: no fallback to the well-formed one.
        {R"({"items":[)" + item_b + R"(,{"id":"fffffffffff","snippet":{"liveChatId":"c3","channelId":"UC012345678901234567890","actualStartTime":"2025"}}]})",
         "!"},
        {R"({"items":[{"id":"https://youtu.be/bbbbbbbbbbb","snippet":{"liveChatId":"c","channelId":")" + ch + R"("}}]})", "!"},
        {R"({"items":[{"id":"bbbbbbbbbbb","snippet":{"liveChatId":"","channelId":")" + ch + R"("}}]})", "!"},
        {R"({"items":[{"id":"bbbbbbbbbbb","snippet":{"liveChatId":")" + std::string(4097, 'c') + R"(","channelId":")" + ch + R"("}}]})", "!"},
        {R"({"items":[{"id":"bbbbbbbbbbb","snippet":{"liveChatId":")" + std::string(4096, 'c') + R"(","channelId":")" + ch + R"("}}]})", "bbbbbbbbbbb"},
        {R"({"items":[{"id":"bbbbbbbbbbb","snippet":{"liveChatId":"c","channelId":"XC0123456789012345678901"}}]})", "!"},
    };
    for (const auto& [answer, video] : cases) {
        const auto found = youtube_stream::parse_broadcast(Json::parse(answer));
        if (video != nullptr && std::string_view(video) == "!") {
            ASSERT_FALSE(found.ok()) << answer.substr(0, 200);
            EXPECT_EQ(found.error().code(), "streamlabs_chat_schema");
        } else if (video == nullptr) {
            ASSERT_TRUE(found.ok());
            EXPECT_FALSE(*found) << answer.substr(0, 200);
        } else {
            ASSERT_TRUE(found.ok() && *found) << answer.substr(0, 200);
            EXPECT_EQ((*found)->video_id, video);
            EXPECT_EQ((*found)->channel_id, kChannel);
        }
    }
}

Json text_item(const std::string& text, const char* type = "textMessageEvent") {
    return Json{{"id", "m1"},
                {"snippet",
                 {{"type", type}, {"publishedAt", "2024-01-01T00:00:00Z"}, {"textMessageDetails", {{"messageText", text}}}}},
                {"authorDetails", {{"channelId", "UCx"}, {"displayName", "An"}, {"isChatSponsor", true}}}};
}

TEST(ChatPoller, TextMessagesBecomeChatMessages) {
    auto chat = parse_chat_item(text_item("hi"));
    ASSERT_TRUE(chat);
    ASSERT_TRUE(chat->message.body);
    EXPECT_EQ(chat->message.body->text, "hi");
    EXPECT_TRUE(chat->message.member);
    EXPECT_FALSE(chat->standard_emojis);
    EXPECT_FALSE(parse_chat_item(text_item("hi", "superChatEvent")));
    // A message without textMessageDetails is still a message, without emojis.
    Json bare = text_item("x");
    bare["snippet"].erase("textMessageDetails");
    auto kept = parse_chat_item(bare);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->standard_emojis);
    // U+FFFC and shortcodes keep the message.
    for (const char* text : {"a \xEF\xBF\xBC b", "hello :wave: \xF0\x9F\x98\x80"}) {
        auto held = parse_chat_item(text_item(text));
        ASSERT_TRUE(held) << text;
        EXPECT_FALSE(held->standard_emojis) << text;
    }
}

TEST(ChatPoller, ShortcodeCountsCharactersNotBytes) {
    auto repeat = [](const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    struct Case {
        std::string text;
        bool shortcode;
    };
    const Case cases[] = {
        {"hello :wave:", true},
        {"a:b c:", false},
        {"::", false},
        {":" + repeat("a", 128) + ":", true},
        {":" + repeat("a", 129) + ":", false},
        // 128 Vietnamese letters are 384 bytes and still one shortcode.
        {":" + repeat("\xE1\xBB\x87", 128) + ":", true},
        {":" + repeat("\xE1\xBB\x87", 129) + ":", false},
        {"xin ch\xC3\xA0o :c\xE1\xBA\xA3m_\xC6\xA1n: nh\xC3\xA9", true},
        // No-break space and ideographic space are white space too.
        {":a\xC2\xA0" "b:", false},
        {":a\xE3\x80\x80" "b:", false},
        {"::x::", true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_shortcode(c.text), c.shortcode) << c.text;
}

}  // namespace
}  // namespace korvanel::connectors::tasks::streamlabs_chat
