/*
 * Calls the Zypage parsing functions directly with literal input, so each rule about accepting,
 * refusing or naming a record is pinned without a network. A page address becomes an identifier;
 * realtime records and music queue entries become money events whose external id decides what
 * counts as the same donation. The queue reader unpacks a response into the entries that the entry
 * mapper takes one at a time. Two further tests cover the stream's block cutter, which changes the
 * buffer it is given, and the search for a shop id in page text.
 */
#include <gtest/gtest.h>

#include "alert_kind_listed.h"

#include "chat/money_text.h"
#include "connectors/zypage.h"
#include "core/time.h"
#include "runtime/connectors/settings.h"

namespace korvanel::connectors::zypage {
namespace {

// A null expectation means refusal. The host matches in any case but the path does not, so
// ZYPAGE.com passes while /Donate-Music/ fails. The query and later segments are dropped:
// donate-music/abc/extra gives abc.
TEST(ZypageOverlayUrl, PageIdentifier) {
    const std::string hex24 = "0123456789abcdefABCDEF01";
    const std::pair<std::string, const char*> cases[] = {
        {hex24, "0123456789abcdefABCDEF01"},
        {"  https://zypage.com/u/donate-music/page_1  ", "page_1"},
        {"https://www.zypage.com/donate-message/abc-DEF?x=1", "abc-DEF"},
        {"https://ZYPAGE.com/donate-music/abc/extra", "abc"},
        {"0123456789abcdef012", nullptr},  // 19 hex digits: not bare, and no URL
        {"http://zypage.com/donate-music/abc", nullptr},
        {"https://evil.test/donate-music/abc", nullptr},
        {"https://zypage.com/u/abc", nullptr},
        {"https://zypage.com/Donate-Music/abc", nullptr},
        {"https://zypage.com/donate-music/", nullptr},  // empty identifier
        {"https://zypage.com/donate-music", nullptr},
        {"https://zypage.com/donate-music/..", nullptr},
        {"https://zypage.com/donate-music/a%2F..%2Fb", nullptr},
        {"https://zypage.com/donate-music/a.json", nullptr},
        {"https://zypage.com/donate-music//abc", nullptr},  // the segment right after is empty
        {"https://zypage.com/donate-music/" + std::string(129, 'a'), nullptr},
        {std::string(130, 'a'), nullptr},  // hexadecimal, but too long for a path
    };
    for (const auto& [text, expected] : cases) {
        const auto got = parse_overlay_url(text);
        if (expected == nullptr) {
            EXPECT_FALSE(got) << text << " gave " << got.value_or("");
        } else {
            EXPECT_EQ(got.value_or("<none>"), expected) << text;
        }
        // The dashboard's settings check refuses exactly what the client would.
        runtime::connectors::ConnectorSettings settings;
        // Normalised before the address is set, so the validation below gets the same raw text as
        // the parser, surrounding spaces included.
        runtime::connectors::normalize_connector_settings(settings);
        settings.zypage_all_url = text;
        EXPECT_EQ(runtime::connectors::validate_settings_urls(settings).has_value(), expected == nullptr) << text;
    }
}

// Separators are read by position: in 1.234,56 the last one is the decimal mark, giving 1234.56,
// while 1,234 has three digits after it and becomes 1234. VND drops a zero fraction, so both
// 50000.00 and 50.000.00 give 50000. A dash between digits passes for vnd but is refused for USD.
TEST(ZypageAmount, Normalisation) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"1.234,56", "EUR", "1234.56"}, {"1,234", "USD", "1234"},  {"12,5", "USD", "12.5"},
        {"50.000đ", "VND", "50000"},    {"-5", "USD", nullptr},    {"1-000", "USD", nullptr},
        {"1-000", "vnd", "1000"},       {"1.000.000", "JPY", "1000000"}, {"12.", "USD", "12."},
        {".5", "USD", ".5"},            {"abc", "USD", nullptr},   {"000", "VND", "0"},
        {"50000.00", "VND", "50000"},   {"50000,5", "IDR", "50000.5"}, {"50.000.00", "VND", "50000"},
        {"1.000", "VND", "1000"},
    };
    for (const auto& [amount, currency, expected] : cases) {
        const auto got = chat::parse_zypage_amount(amount, currency);
        if (expected == nullptr) {
            EXPECT_FALSE(got) << amount << " " << currency << " gave " << got.value_or("");
        } else {
            EXPECT_EQ(got.value_or("<none>"), expected) << amount << " " << currency;
        }
    }
}

// Case and separators vanish, so Donate_Music and Donate-Music compare equal. A missing kind
// counts as a plain donation.
TEST(ZypageKind, LettersOnly) {
    EXPECT_EQ(normalize_kind(std::string("Donate_Music")), "donatemusic");
    EXPECT_EQ(normalize_kind(std::string("Music Donation")), "musicdonation");
    EXPECT_EQ(normalize_kind(std::nullopt), "donate");
}

TEST(ZypageRealtime, FlatAndWrappedRecords) {
    // The record names no currency, so the second argument supplies VND and the dot in 50.000 is
    // read as grouping.
    auto flat = map_donation(Json{{"type", "donation"}, {"amount", "50.000"}, {"name", "An"}, {"text", "hi"}, {"id", "p1"}}, "VND");
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->type, runtime::MoneyEventType::donation);
    EXPECT_TRUE(alert_kind_listed("zypage", *flat));
    EXPECT_EQ(flat->external_id, "p1");
    EXPECT_EQ(flat->original_money->amount, "50000");
    EXPECT_EQ(flat->original_money->currency, "VND");
    EXPECT_EQ(flat->donor.name.value_or(""), "An");
    EXPECT_EQ(flat->message.value_or(""), "hi");

    // The payment sits under data and the wrapper has its own type and value. The amount is a JSON
    // number here, and usd comes back in upper case.
    const Json wrapped{{"type", "add"}, {"value", "v9"}, {"data", {{"type", "donate"}, {"amount", 20000}, {"id", "p2"}, {"currency", "usd"}}}};
    auto w = map_donation(wrapped, "VND");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->external_id, "music:v9");  // the wrapper's value wins over the payment id
    EXPECT_EQ(w->original_money->currency, "USD");
    // The raw record kept with the event is the whole wrapper, not just the inner data.
    EXPECT_EQ(w->raw, wrapped);

    // The type may also come under kind. Without a wrapper value the id falls to the key inside
    // music.
    auto music = map_donation(Json{{"kind", "Donate-Music"}, {"amount", "1"}, {"music", {{"key", "k1"}}}}, "VND");
    ASSERT_TRUE(music);
    EXPECT_EQ(music->type, runtime::MoneyEventType::donate_music);
    EXPECT_TRUE(alert_kind_listed("zypage", *music));
    EXPECT_EQ(music->external_id, "music:k1");

    // Refused in turn: a wrapper type of Add over data without a type, an update, data that is no
    // object, and a donation with neither amount nor value.
    EXPECT_FALSE(map_donation(Json{{"type", "Add"}, {"data", {{"amount", "1"}}}}, "VND"));
    EXPECT_FALSE(map_donation(Json{{"type", "update"}, {"amount", "1"}}, "VND"));
    EXPECT_FALSE(map_donation(Json{{"type", "add"}, {"data", "x"}}, "VND"));
    EXPECT_FALSE(map_donation(Json{{"type", "donation"}}, "VND"));
}

TEST(ZypageRealtime, TimeFromValueWhenNoTimeKey) {
    // The number is Unix seconds: 1704067200 is the start of 2024, and the remaining 97445 are one
    // day, 3 h, 4 min and 5 s.
    auto e = map_donation(Json{{"type", "donation"}, {"value", 1704164645}}, "VND");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->occurred_at, *time::parse_rfc3339("2024-01-02T03:04:05Z"));
}

// Without an id the identity is computed from the content, so equal records must give equal ids or
// a repeated snapshot would count twice.
TEST(ZypageRealtime, FingerprintIdentity) {
    const Json base{{"type", "donation"}, {"amount", "5000"}, {"name", "An"}};
    auto a = map_donation(base, "VND");
    auto b = map_donation(base, "VND");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->external_id.rfind("fingerprint:", 0), 0u);
    // No time in the record: the identity must not take the clock's.
    EXPECT_EQ(a->external_id, b->external_id);
    // When the record does carry a time it enters the fingerprint: one second's difference
    // separates two otherwise equal donations, and adding a time changes the id.
    Json t1 = base, t2 = base;
    t1["time"] = "2024-01-02T03:04:05Z";
    t2["time"] = "2024-01-02T03:04:06Z";
    EXPECT_NE(map_donation(t1, "VND")->external_id, map_donation(t2, "VND")->external_id);
    EXPECT_NE(map_donation(t1, "VND")->external_id, a->external_id);
}

// The id comes from the music key first, then from the order id, then from a fingerprint. An entry
// with no music object has no id, even when its order has one.
TEST(ZypageQueue, MusicItemIds) {
    EXPECT_EQ(music_item_id(Json{{"order", {{"id", 7}}}, {"music", {{"key", "k"}}}}).value_or(""), "music:k");
    EXPECT_EQ(music_item_id(Json{{"order", {{"id", 7}}}, {"music", Json::object()}}).value_or(""), "music:7");
    const auto fp = music_item_id(Json{{"order", {{"amount", 1}}}, {"music", Json::object()}});
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->rfind("music:fingerprint:", 0), 0u);
    EXPECT_FALSE(music_item_id(Json{{"order", {{"id", 7}}}}));
}

TEST(ZypageQueue, EntryMapping) {
    // A music request may cost nothing: the amount 0 is kept and the event is marked as allowed to
    // be zero.
    const Json entry{{"order", {{"amount", "0"}, {"name", "An"}, {"time", 1704164645}}}, {"music", {{"key", "k"}}}};
    auto e = map_rest_donation(entry, "vnd");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, runtime::MoneyEventType::donate_music);
    EXPECT_EQ(e->external_id, "music:k");
    EXPECT_TRUE(e->allow_zero_amount);
    EXPECT_EQ(e->original_money->currency, "VND");
    auto paid = map_rest_donation(Json{{"order", {{"amount", "20.000"}}}, {"music", {{"key", "k"}}}}, "VND");
    ASSERT_TRUE(paid);
    // The mark follows the amount, so a paid request of 20.000 does not carry it.
    EXPECT_FALSE(paid->allow_zero_amount);
    // A missing amount is not read as zero; the entry is refused although its music key is usable.
    EXPECT_FALSE(map_rest_donation(Json{{"order", {{"name", "x"}}}, {"music", {{"key", "k"}}}}, "VND"));
    EXPECT_FALSE(map_rest_donation(Json{{"order", {{"amount", "5"}}}}, "VND"));  // no item id
}

TEST(ZypageQueue, ResponseShapes) {
    const Json entry{{"order", {{"amount", "1"}}}, {"music", {{"key", "k"}}}};
    // Both donate and info arrive as JSON text inside the JSON and must be parsed a second time.
    // The currency in info wins over the VND passed in.
    const Json as_text{{"data", {{"donate", Json{{"music", {{"list", {entry}}}}}.dump()}, {"info", R"({"currency":"usd"})"}}}};
    auto q = read_queue_response(as_text, "VND");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->shop_currency, "USD");
    ASSERT_EQ(q->entries.size(), 1u);
    EXPECT_EQ(q->entries[0], entry);

    // The list may also be an object. Its values are taken in key order, so a comes first and the
    // first entry is 1, though b is written first.
    const Json keyed{{"data", {{"donate", {{"music", {{"list", {{"b", 2}, {"a", 1}}}}}}}}}};
    auto k = read_queue_response(keyed, "vnd");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->shop_currency, "VND");
    ASSERT_EQ(k->entries.size(), 2u);
    EXPECT_EQ(k->entries[0], 1);

    // A music object without a list is an empty queue, which differs from a failure: a wrong type
    // or unreadable text gives no result at all.
    EXPECT_TRUE(read_queue_response(Json{{"data", {{"donate", {{"music", Json::object()}}}}}}, "VND")->entries.empty());
    EXPECT_FALSE(read_queue_response(Json{{"data", {{"donate", {{"music", 1}}}}}}, "VND"));
    EXPECT_FALSE(read_queue_response(Json{{"data", {{"donate", "not json"}}}}, "VND"));
    EXPECT_FALSE(read_queue_response(Json{{"data", 1}}, "VND"));
}

}  // namespace
}  // namespace korvanel::connectors::zypage

#include "connectors/zypage_task.h"

namespace korvanel::connectors::tasks::zypage {
namespace {

// Each call removes one block and its separator from the buffer and returns the block. The first
// cut is at the CRLF pair, because it stands before the LF pair; what remains, rest, stays for the
// next chunk.
TEST(ZypageEventBlocks, CutAtTheEarlierSeparator) {
    std::string pending = "event: put\r\ndata: 1\r\n\r\nevent: patch\ndata: 2\n\nrest";
    EXPECT_EQ(find_event_boundary(pending).value_or("<none>"), "event: put\r\ndata: 1");
    EXPECT_EQ(find_event_boundary(pending).value_or("<none>"), "event: patch\ndata: 2");
    EXPECT_FALSE(find_event_boundary(pending));
    EXPECT_EQ(pending, "rest");
    // The separator itself may be split between chunks. Three of its four bytes are no boundary;
    // the last line feed completes it.
    std::string split = "data: x\r\n\r";
    EXPECT_FALSE(find_event_boundary(split));
    split += "\n";
    EXPECT_EQ(find_event_boundary(split).value_or("<none>"), "data: x");
    // A buffer shorter than a separator must give nothing.
    std::string one = "\n";
    EXPECT_FALSE(find_event_boundary(one));
}

// The key matches in any case, with or without quotes, and with spaces around the colon.
TEST(ZypageShopId, FoundInAnyForm) {
    for (const char* page : {"shop_id:12345", "\"shop_id\": \"12345\"", "'SHOP_ID' : '12345'", "x Shop_Id :12345;"}) {
        EXPECT_EQ(find_shop_id(page).value_or("<none>"), "12345") << page;
    }
    EXPECT_FALSE(find_shop_id("shop: 12345"));
    // A key without digits after it does not end the search; the later one gives 77.
    EXPECT_EQ(find_shop_id("shop_id: none, shop_id: 77").value_or(""), "77");
}

}  // namespace
}  // namespace korvanel::connectors::tasks::zypage
