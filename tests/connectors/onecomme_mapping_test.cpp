// One OneComme comment: money events, gift receipts, stored copies, levels,
// text clean-up and chat records; plus the local address rules, push
// messages, the log cursor and line splitting. Tables of small comments.
#include <gtest/gtest.h>

#include "alert_kind_listed.h"

#include "chat/record.h"
#include "connectors/onecomme.h"

namespace korvanel::connectors::onecomme {
namespace {

// Wraps `data` in the envelope that the mapping functions take: the service and stream id sit at
// the top, the comment itself under "data". Only the service can be replaced, so a test can send
// the same comment under another one.
Json youtube(Json data, std::string service = "youtube") {
    return Json{{"service", std::move(service)}, {"id", "stream-1"}, {"data", std::move(data)}};
}

// ---- Money of paid messages ------------------------------------------------

struct MoneyCase {
    // Becomes part of the gtest test name through the name function of the table, so it has to be
    // unique there and hold only letters, digits and underscores.
    const char* name;
    Json data;
    // Amount first, then currency code. Without a value the row expects no event at all, not an
    // event that lacks money.
    std::optional<std::pair<std::string, std::string>> money;
};

class OneCommeSuperChat : public ::testing::TestWithParam<MoneyCase> {};

// Adds the id and the gift type itself, so a row holds nothing but the fields that decide the
// money. An id of "c1" has to come back as "onecomme:c1".
TEST_P(OneCommeSuperChat, ReadsTheMoneyOrNothing) {
    Json data = GetParam().data;
    data["id"] = "c1";
    data["giftType"] = "superchat";
    const auto event = map_money_comment(youtube(data));
    // Stops the test on a mismatch, because the lines below read both the event and the expected
    // pair.
    ASSERT_EQ(event.has_value(), GetParam().money.has_value());
    if (!event) return;
    EXPECT_EQ(event->type, runtime::MoneyEventType::super_chat);
    EXPECT_EQ(event->source, "youtube");
    EXPECT_EQ(event->external_id, "onecomme:c1");
    EXPECT_EQ(event->original_money->amount, GetParam().money->first);
    EXPECT_EQ(event->original_money->currency, GetParam().money->second);
}

// Amounts are expected in plain form: "¥1,000" gives "1000", "$5.00" gives "5", and the dot in
// "₫50.000" groups thousands, giving "50000". A sign that contradicts the named currency refuses
// the comment rather than letting one of the two win. The long row is 3 bytes of "₫" in UTF-8 plus
// 126 digits, 129 bytes together; its usable price of 5 VND must not step in for the refused text.
INSTANTIATE_TEST_SUITE_P(
    Table, OneCommeSuperChat,
    ::testing::Values(
        MoneyCase{"yen_mark_with_jpy", {{"paidText", "¥1,000"}, {"currency", "JPY"}}, std::pair{"1000", "JPY"}},
        MoneyCase{"dollar_mark_with_eur", {{"paidText", "$5.00"}, {"currency", "EUR"}}, std::nullopt},
        MoneyCase{"dollar_mark_with_usd", {{"paidText", "$5.00"}, {"currency", "USD"}}, std::pair{"5", "USD"}},
        MoneyCase{"currency_and_unit_differ", {{"price", 100}, {"currency", "JPY"}, {"unit", "USD"}}, std::nullopt},
        MoneyCase{"marks_on_both_sides", {{"paidText", "US$ 5 USD"}, {"currency", "USD"}}, std::nullopt},
        MoneyCase{"paid_text_129_bytes", {{"paidText", "₫" + std::string(126, '1')}, {"price", 5}, {"currency", "VND"}},
                  std::nullopt},
        MoneyCase{"dong_sign", {{"paidText", "₫50.000"}}, std::pair{"50000", "VND"}},
        MoneyCase{"nbsp_entity", {{"paidText", "50.000&nbsp;₫"}}, std::pair{"50000", "VND"}},
        MoneyCase{"price_number", {{"price", 12.5}, {"currency", "USD"}}, std::pair{"12.5", "USD"}},
        MoneyCase{"price_without_currency", {{"price", 100}}, std::nullopt},
        MoneyCase{"no_digits", {{"paidText", "free"}, {"currency", "USD"}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Memberships, gifts and receipts --------------------------------------

struct KindCase {
    const char* name;
    Json data;
    // Without a value the row expects no money event, and its level and quantity are then not
    // looked at.
    std::optional<runtime::MoneyEventType> type;
    // Without a value an event is still expected, but one that names no level.
    std::optional<std::string> level;
    // Compared for every row that gives an event, so rows that leave it out demand a quantity of
    // exactly 1.
    std::int64_t quantity = 1;
};

class OneCommeKinds : public ::testing::TestWithParam<KindCase> {};

// Besides the mapped fields, each event must have a kind that is listed for "onecomme", so a newly
// mapped kind also needs its place in that list.
TEST_P(OneCommeKinds, MapsTheKindLevelAndCount) {
    const auto event = map_money_comment(youtube(GetParam().data));
    ASSERT_EQ(event.has_value(), GetParam().type.has_value());
    if (!event) return;
    EXPECT_EQ(event->type, *GetParam().type);
    EXPECT_TRUE(alert_kind_listed("onecomme", *event));
    EXPECT_EQ(event->membership_level, GetParam().level);
    EXPECT_EQ(event->quantity, GetParam().quantity);
}

// Three entries, unlike the price of 5 in the first gift row, so the expected quantity shows which
// of the two was used: 5 when a price is given, 3 when only the receivers are there.
const Json receivers = Json::array({Json{{"name", "a"}}, Json{{"name", "b"}}, Json{{"name", "c"}}});

// A milestone counts as a new membership when the greeting is in "sub"; the same greeting in
// "primary" gives nothing. The level is what remains of the greeting, so "Welcome to Tier 2!"
// gives "Tier 2". Level fields that hold a duration or an amount of money are passed over in
// favour of the greeting. The gift type is matched whatever its case, and the two flags without a
// gift type also make a membership, with the whole "sub" as its level.
INSTANTIATE_TEST_SUITE_P(
    Table, OneCommeKinds,
    ::testing::Values(
        KindCase{"sponsor_gift_price_wins", {{"id", "g"}, {"giftType", "sponsorgift"}, {"price", 5}, {"giftReceivers", receivers},
                                             {"membershipLevel", "VIP"}},
                 runtime::MoneyEventType::gift_membership, "VIP", 5},
        KindCase{"sponsor_gift_counts_receivers", {{"id", "g"}, {"isSponsorshipGiftSender", true}, {"giftReceivers", receivers}},
                 runtime::MoneyEventType::gift_membership, std::nullopt, 3},
        KindCase{"milestone_welcome_in_primary_is_not_membership",
                 {{"id", "m"}, {"giftType", "milestoneChat"}, {"membership", {{"primary", "Welcome to Tier 2!"}, {"sub", ""}}}},
                 std::nullopt, std::nullopt},
        KindCase{"milestone_welcome_in_sub",
                 {{"id", "m"}, {"giftType", "milestoneChat"}, {"membership", {{"primary", ""}, {"sub", "Welcome to Tier 2!"}}}},
                 runtime::MoneyEventType::membership, "Tier 2"},
        KindCase{"milestone_new_member_skips_duration_levels",
                 {{"id", "m"}, {"giftType", "milestonechat"}, {"levelName", "Member for 6 months"},
                  {"membershipLevel", "₫50.000"}, {"membership", {{"primary", "New member"}, {"sub", "Chào mừng bạn đến với Hội Cá!"}}}},
                 runtime::MoneyEventType::membership, "Hội Cá"},
        KindCase{"yokoso_level", {{"id", "s"}, {"giftType", "subscribe"}, {"membership", {{"sub", "<b>ゴールド</b> へようこそ！"}}}},
                 runtime::MoneyEventType::membership, "ゴールド"},
        KindCase{"flags_membership", {{"id", "f"}, {"hasGift", true}, {"isMember", true}, {"membership", {{"sub", "Kim cương"}}}},
                 runtime::MoneyEventType::membership, "Kim cương"},
        KindCase{"receipt_is_no_money_event", {{"id", "r"}, {"giftType", "giftreceived"}}, std::nullopt, std::nullopt},
        KindCase{"plain_chat", {{"id", "p"}, {"comment", "hello"}}, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The comment would be a valid super chat under "youtube", so the service alone is what makes the
// three readers refuse it. Its stored copy stays equal to the input.
TEST(OneCommeComment, OtherServicesGiveOnlyTheirStoredCopy) {
    const Json c = youtube({{"id", "x"}, {"giftType", "superchat"}, {"price", 5}, {"currency", "USD"}}, "twitch");
    EXPECT_FALSE(map_money_comment(c));
    EXPECT_FALSE(gift_received_event(c));
    EXPECT_FALSE(chat::parse_onecomme_comment(c));
    EXPECT_EQ(stored_comment_payload(c), c);
}

TEST(OneCommeComment, ReceiptWithoutIdHasAStableIdAndNoReceiverInItsCopy) {
    // Two receipts from this helper differ only in the display name, so equal ids below show that
    // the name plays no part in the id.
    auto receipt = [](const char* name) {
        return youtube({{"giftType", "giftReceived"}, {"liveId", "L1"}, {"timestamp", "2024-01-01T00:00:00Z"},
                        {"userId", "receiver"}, {"displayName", name}, {"profileImage", "https://img/x"}});
    };
    const auto a = gift_received_event(receipt("Ann"));
    const auto b = gift_received_event(receipt("Bob"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->external_id, b->external_id);
    EXPECT_TRUE(a->external_id.starts_with("onecomme:") && a->external_id.ends_with(":gift-received"));
    // The copy is searched as one text, which covers keys and values at every depth, not just the
    // fields that held the receiver's details.
    const std::string stored = write_sorted(stored_comment_payload(receipt("Ann")));
    // The search minds case: the marker key "recipientRedacted" does not match, but any key or
    // value containing lower-case "receiver" would fail here.
    for (const char* secret : {"Ann", "receiver", "https://img/x"}) EXPECT_EQ(stored.find(secret), std::string::npos);
    EXPECT_EQ(stored_comment_payload(receipt("Ann"))["data"]["recipientRedacted"], true);
}

// The comment has no id, so both mappings must manage without one and still agree. The stored copy
// has lost the receiver list, and the quantity can then only come from the count that replaced it.
TEST(OneCommeComment, StoredCopyMapsAgainToTheSameEventAndIsStable) {
    const Json c = youtube({{"giftType", "sponsorgift"}, {"giftReceivers", receivers}, {"timestamp", 1700000000},
                            {"comment", "hi"}, {"userId", "u"}});
    const Json stored = stored_comment_payload(c);
    EXPECT_EQ(stored["data"]["giftReceiverCount"], 3);
    EXPECT_FALSE(stored["data"].contains("giftReceivers"));
    // Storing a copy a second time must change nothing; the count has to survive although there is
    // no list left to count.
    EXPECT_EQ(stored_comment_payload(stored), stored);
    const auto live = map_money_comment(c);
    const auto replayed = map_money_comment(stored);
    ASSERT_TRUE(live && replayed);
    // Compares the events as JSON, so a difference in any field that is written out fails the
    // test.
    EXPECT_EQ(runtime::to_json(*live), runtime::to_json(*replayed));
}

struct TextCase {
    const char* name;
    const char* html;
    // No value means that the comment has no text, which the mapping keeps apart from an empty
    // string.
    std::optional<std::string> text;
};
class OneCommeText : public ::testing::TestWithParam<TextCase> {};
TEST_P(OneCommeText, CleansHtml) { EXPECT_EQ(message_text(Json{{"comment", GetParam().html}}), GetParam().text); }
// A line break becomes one space and an image is replaced by its alt text, whichever quotes it
// uses. An image without alt adds nothing, and if nothing else is there the result is no text.
// "&#x41;" is decoded to "A", while "&#1;" would yield a control character and is left as written.
INSTANTIATE_TEST_SUITE_P(
    Table, OneCommeText,
    ::testing::Values(TextCase{"break_amp_img", "one<br>two &amp; <img src=\"e.png\" alt=\"😀\">", "one two & 😀"},
                      TextCase{"control_entity_stays", "a&#1;b &#x41;", "a&#1;b A"},
                      TextCase{"img_without_alt", "<img src='x'>", std::nullopt},
                      TextCase{"single_quoted_alt", "<img data-x='1' alt='hi'>!", "hi!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OneCommeChat, PlainCommentsOnlyWithTheirEmojis) {
    const Json chat = youtube({{"id", "c1"}, {"userId", "u1"}, {"displayName", "An"}, {"timestamp", "2024-01-01T00:00:00Z"},
                               {"comment", "hi <img data-src=\"https://yt3.ggpht.com/e/1.png\" alt=\":wave:\" data-custom-emoji=\"true\">"}});
    const auto m = chat::parse_onecomme_comment(chat);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->body);
    // The custom emoji leaves no ":wave:" in the body, and the space before it is kept; the
    // picture is read separately by `extract_message_emojis`.
    EXPECT_EQ(m->body->text, "hi ");
    EXPECT_EQ(m->id, "c1");
    EXPECT_EQ(m->author_id, "u1");
    const auto images = chat::extract_message_emojis(chat);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].url, "https://yt3.ggpht.com/e/1.png");
    EXPECT_TRUE(images[0].custom);
    // Each refused copy below changes one field of the accepted comment, so that field alone
    // explains the refusal.
    Json gift = chat;
    gift["data"]["hasGift"] = true;
    EXPECT_FALSE(chat::parse_onecomme_comment(gift));
    Json system = chat;
    // "meta" belongs beside "data" in the envelope, not inside it.
    system["meta"] = {{"type", "system"}};
    EXPECT_FALSE(chat::parse_onecomme_comment(system));
    Json no_time = chat;
    no_time["data"]["timestamp"] = "yesterday";
    EXPECT_FALSE(chat::parse_onecomme_comment(no_time));
}

// ---- Addresses and push messages ---------------------------------------------

struct LocalUrlCase {
    const char* name;
    const char* text;
    // No value in either field means that the address is refused; the two functions must refuse
    // the same ones.
    std::optional<std::string> origin;
    std::optional<std::string> socket;
};
class OneCommeLocalUrl : public ::testing::TestWithParam<LocalUrlCase> {};
TEST_P(OneCommeLocalUrl, NormalisesLoopbackOnly) {
    EXPECT_EQ(normalize_local_url(GetParam().text), GetParam().origin);
    EXPECT_EQ(comments_socket_url(GetParam().text), GetParam().socket);
}
// Blanks around the address are trimmed, the case is lowered, and path, query and fragment are
// dropped. A missing port becomes 11180, and so does an explicit 80 on http, which is that
// scheme's own default. The socket address follows the scheme: http gives ws, https gives wss. A
// scheme is required, and "ws" itself is not taken as input.
INSTANTIATE_TEST_SUITE_P(
    Table, OneCommeLocalUrl,
    ::testing::Values(
        LocalUrlCase{"default_port", "  HTTP://LocalHost  ", "http://localhost:11180", "ws://localhost:11180/sub?p=comments,connected"},
        LocalUrlCase{"https_path_dropped", "https://127.0.0.2:8443/x?y#z", "https://127.0.0.2:8443",
                     "wss://127.0.0.2:8443/sub?p=comments,connected"},
        LocalUrlCase{"ipv6", "http://[::1]", "http://[::1]:11180", "ws://[::1]:11180/sub?p=comments,connected"},
        LocalUrlCase{"port_80_is_default", "http://127.1.2.3:80", "http://127.1.2.3:11180",
                     "ws://127.1.2.3:11180/sub?p=comments,connected"},
        LocalUrlCase{"ws_scheme", "ws://localhost:11180", std::nullopt, std::nullopt},
        LocalUrlCase{"lan_host", "http://192.168.1.5", std::nullopt, std::nullopt},
        LocalUrlCase{"no_scheme", "localhost:11180", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is 1000 comments. A list of 1001 is dropped whole, not cut to its first 1000, and a
// list flagged as the initial one is dropped at any length.
TEST(OneCommePush, InitReplaysAndOversizedListsForwardNothing) {
    auto push = [](std::size_t n, bool init) {
        Json comments = Json::array();
        for (std::size_t i = 0; i < n; ++i) comments.push_back(Json{{"service", "youtube"}});
        Json data{{"comments", comments}};
        if (init) data["options"] = {{"init", true}};
        return Json{{"type", "comments"}, {"data", data}};
    };
    EXPECT_EQ(parse_push_message(push(2, false)).size(), 2u);
    EXPECT_TRUE(parse_push_message(push(2, true)).empty());
    EXPECT_EQ(parse_push_message(push(1000, false)).size(), 1000u);
    EXPECT_TRUE(parse_push_message(push(1001, false)).empty());
    EXPECT_TRUE(parse_push_message(Json{{"type", "connected"}, {"data", Json::object()}}).empty());
}

// ---- Log cursor and lines -------------------------------------------------------

TEST(OneCommeCursor, WritesInKeyOrderAndReadsOnlyKnownVersions) {
    LogCursor c;
    c.directory = "/x/onecomme/comments";
    // Given in reverse order on purpose, so the exact text below proves the sorting by file name.
    c.files = {{"b.ndjson", 10}, {"a.ndjson", 3}};
    const std::string text = write_log_cursor(c);
    EXPECT_EQ(text, R"({"version":3,"directory":"/x/onecomme/comments","files":{"a.ndjson":3,"b.ndjson":10}})");
    ASSERT_TRUE(read_log_cursor(text));
    EXPECT_EQ(read_log_cursor(text)->files.at("b.ndjson"), 10u);
    // An older version 2 is still read, and an unknown key does no harm.
    EXPECT_TRUE(read_log_cursor(R"({"version":2,"directory":"d","files":{},"extra":1})"));
    EXPECT_FALSE(read_log_cursor(R"({"version":4,"directory":"d","files":{}})"));
    EXPECT_FALSE(read_log_cursor(R"({"version":3,"files":{}})"));
    // One negative offset refuses the whole cursor, not just that file's entry.
    EXPECT_FALSE(read_log_cursor(R"({"version":3,"directory":"d","files":{"a":-1}})"));
    EXPECT_FALSE(read_log_cursor("not json"));
}

TEST(OneCommeCursor, FolderKeyIgnoresCaseAndTrailingSlash) {
    EXPECT_EQ(folder_key("/Tmp/OneComme/Comments/"), folder_key("/tmp/onecomme/comments"));
}

// The unfinished `{"c"` after the last line feed is left out, and the blank line gives no entry.
TEST(OneCommeLines, CompleteLinesOnlyTrimmedWithoutByteOrderMarks) {
    EXPECT_EQ(complete_lines("\xEF\xBB\xBF{\"a\":1}\r\n\n  {\"b\":2}  \n{\"c\""),
              (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
    EXPECT_TRUE(complete_lines("{\"no\":\"line feed\"}").empty());
    // The byte 0xFF is never valid UTF-8 and is replaced by U+FFFD, three bytes. The literals are
    // split because "b" is a hex digit and would otherwise join the escape before it.
    EXPECT_EQ(complete_lines("a\xFF" "b\n"), (std::vector<std::string>{"a\xEF\xBF\xBD" "b"}));
}

}  // namespace
}  // namespace korvanel::connectors::onecomme
