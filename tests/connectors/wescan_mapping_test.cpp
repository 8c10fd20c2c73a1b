/*
 * Checks how WeScan banner addresses are parsed and how pushed frames turn into money events, with
 * no network, store or fixture. Tests wrap their data in a donation frame and look at the optional
 * event that comes back, or ask whether the frame is one to skip quietly. An empty result alone
 * does not say why a frame gave no event; the separate skip check tells ignorable frames from
 * donations that could not be read.
 */
#include <gtest/gtest.h>

#include "alert_kind_listed.h"

#include <chrono>

#include "connectors/wescan.h"
#include "core/time.h"

namespace korvanel::connectors::wescan {
namespace {

Json donation(Json data) { return Json{{"type", "donation"}, {"data", std::move(data)}}; }

TEST(WescanBannerUrl, AcceptsOnlyTheBannerPath) {
    // Exactly 16 characters, the shortest id accepted, using letters of both cases, digits, a
    // hyphen and an underscore.
    const std::string id16 = "abcdEFGH1234-_xy";
    const std::string host = "https://stream.wescan.vn";
    EXPECT_EQ(parse_banner_url(host + "/donation/banner/" + id16).value_or(""), id16);
    // Surrounding spaces are trimmed, the host is compared without regard to case, and the query
    // and fragment are not part of the id.
    EXPECT_EQ(parse_banner_url("  https://WWW.wescan.vn/donation/banner/" + id16 + "?x=1#f ").value_or(""), id16);
    EXPECT_TRUE(parse_banner_url("https://wescan.vn/donation/banner/" + id16));
    // Each entry breaks one rule: a trailing slash, 15 characters, a dot in the id, plain http, an
    // explicit port even though it is the default, user info, a foreign host, an extra segment, a
    // missing segment, and 129 characters.
    const std::string refused[] = {
        host + "/donation/banner/" + id16 + "/",
        host + "/donation/banner/" + id16.substr(1),
        host + "/donation/banner/abcdEFGH1234.xyz",
        "http://stream.wescan.vn/donation/banner/" + id16,
        "https://stream.wescan.vn:443/donation/banner/" + id16,
        "https://user@stream.wescan.vn/donation/banner/" + id16,
        "https://evil.test/donation/banner/" + id16,
        host + "/donation/banner/" + id16 + "/more",
        host + "/donation/" + id16,
        host + "/donation/banner/" + std::string(129, 'a'),
    };
    for (const auto& u : refused) EXPECT_FALSE(parse_banner_url(u)) << u;
    // The upper bound is inclusive: 128 characters pass and 129 do not.
    EXPECT_TRUE(parse_banner_url(host + "/donation/banner/" + std::string(128, 'a')));
}

TEST(WescanMapping, DonationBecomesEvent) {
    auto e = map_donation(donation({{"amount", "50000"}, {"name", "Lan"}, {"message", "hi"}, {"transaction_id", "t1"}}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->source, "wescan");
    EXPECT_EQ(e->type, runtime::MoneyEventType::donation);
    EXPECT_TRUE(alert_kind_listed("wescan", *e));
    // The prefix tells ids taken from the frame from computed fingerprints.
    EXPECT_EQ(e->external_id, "donation:t1");
    ASSERT_TRUE(e->original_money);
    EXPECT_EQ(e->original_money->amount, "50000");
    // The frame names no currency, so the event falls back to VND.
    EXPECT_EQ(e->original_money->currency, "VND");
    EXPECT_EQ(e->donor.name.value_or(""), "Lan");
    EXPECT_EQ(e->message.value_or(""), "hi");
    EXPECT_EQ(e->quantity, 1);
    EXPECT_FALSE(e->allow_zero_amount);
    // The event keeps the frame it was made from, including the outer type and data levels.
    EXPECT_EQ(e->raw["data"]["transaction_id"], "t1");
}

struct AmountCase {
    Json amount;
    const char* expected;  // nullptr: no event
};

TEST(WescanMapping, AmountsArePlainDecimals) {
    // A dot is a decimal point, never a thousands separator: "50.000" means 50, not fifty
    // thousand. Trailing zeros go, so "1.50" becomes "1.5". Commas, a second dot, negative or zero
    // amounts, empty text and booleans give no event.
    const AmountCase cases[] = {{50000, "50000"}, {"50.000", "50"}, {"1.50", "1.5"},  {"50000.00", "50000"},
                                {"50,000", nullptr}, {"1.000.000", nullptr}, {"-5", nullptr}, {"0", nullptr},
                                {"", nullptr}, {true, nullptr},
                                // More digits than an amount holds: kept, for the engine to refuse.
                                {"0999999999999999999999999999999", "999999999999999999999999999999"}};
    for (const auto& c : cases) {
        auto e = map_donation(donation({{"amount", c.amount}, {"id", "x"}}));
        if (c.expected == nullptr) {
            EXPECT_FALSE(e) << c.amount.dump();
        } else {
            ASSERT_TRUE(e) << c.amount.dump();
            EXPECT_EQ(e->original_money->amount, c.expected);
        }
    }
}

TEST(WescanMapping, CurrencyIsAnUpperCaseCode) {
    // A lower-case code is refused and not converted, and so is one with four letters. An empty
    // currency falls through to currency_code, and with neither present the result is VND.
    const std::pair<Json, const char*> cases[] = {
        {Json{{"currency", "usd"}}, nullptr}, {Json{{"currency", "USD"}}, "USD"}, {Json::object(), "VND"},
        {Json{{"currency", ""}, {"currency_code", "JPY"}}, "JPY"}, {Json{{"currency", "USDT"}}, nullptr}};
    for (const auto& [extra, expected] : cases) {
        Json data{{"amount", "5"}, {"id", "x"}};
        // Merges the case's fields over a frame that would otherwise map, so the currency fields
        // alone decide the result.
        data.update(extra);
        auto e = map_donation(donation(data));
        if (expected == nullptr) {
            EXPECT_FALSE(e) << extra.dump();
        } else {
            ASSERT_TRUE(e) << extra.dump();
            EXPECT_EQ(e->original_money->currency, expected);
        }
    }
}

TEST(WescanMapping, HiddenNamesAndMutedMessages) {
    // Hiding the name and muting the note still leave a real donation: the event is made, with a
    // placeholder name and no message.
    auto hidden = map_donation(donation({{"amount", "5"}, {"id", "x"}, {"name", "Lan"}, {"name_type", "hide"}, {"message", "m"}, {"note_type", "mute"}}));
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->donor.name.value_or(""), "Ẩn danh");
    EXPECT_FALSE(hidden->message);
    // The value "block" in either type field goes further than hide or mute and marks the whole
    // frame as a test.
    EXPECT_TRUE(is_test_donation(donation({{"amount", "5"}, {"note_type", "block"}})));
    EXPECT_TRUE(is_test_donation(donation({{"amount", "5"}, {"name_type", "block"}})));
}

TEST(WescanMapping, QuietSkips) {
    // Test markers count at the top level as well as inside data, and as a boolean, a number or
    // text in any case. A non-empty addon, other frame types and non-objects are skipped too.
    const Json skipped[] = {
        Json{{"type", "follow"}, {"data", {{"amount", "5"}}}},
        Json::array(),
        Json{{"type", "donation"}, {"is_test", "TRUE"}, {"data", {{"amount", "5"}}}},
        donation({{"amount", "5"}, {"demo", 1}}),
        donation({{"amount", "5"}, {"preview", true}}),
        donation({{"amount", "5"}, {"addon", "x"}}),
        donation({{"amount", "5"}, {"addon", 3}}),
    };
    for (const auto& p : skipped) {
        EXPECT_TRUE(is_test_donation(p)) << p.dump();
        EXPECT_FALSE(map_donation(p)) << p.dump();
    }
    // Markers that say no, an empty addon and a donation without data are not quiet skips. The
    // last cannot be read as a donation, but it must not be passed over as a test either.
    const Json kept[] = {donation({{"amount", "5"}, {"is_test", false}}), donation({{"amount", "5"}, {"is_test", "no"}}),
                         donation({{"amount", "5"}, {"addon", ""}}), Json{{"type", "donation"}}};
    for (const auto& p : kept) EXPECT_FALSE(is_test_donation(p)) << p.dump();
}

TEST(WescanMapping, FingerprintIgnoresDeliveryDetails) {
    // None of these frames has an id, so the id is computed from the content. The first two differ
    // in timetoken, voices and key order, which must not matter; the third differs from the first
    // in its amount.
    Json a{{"amount", "5"}, {"name", "Lan"}, {"timetoken", "1"}, {"voices", {1}}};
    Json b{{"amount", "5"}, {"voices", {2, 3}}, {"timetoken", "2"}, {"name", "Lan"}};
    Json c{{"amount", "6"}, {"name", "Lan"}, {"timetoken", "1"}};
    auto ea = map_donation(donation(a));
    auto eb = map_donation(donation(b));
    auto ec = map_donation(donation(c));
    ASSERT_TRUE(ea && eb && ec);
    EXPECT_EQ(ea->external_id.rfind("fingerprint:", 0), 0u);
    // The prefix is followed by a digest of fixed length, 64 characters.
    EXPECT_EQ(ea->external_id.size(), std::string("fingerprint:").size() + 64);
    EXPECT_EQ(ea->external_id, eb->external_id);
    EXPECT_NE(ea->external_id, ec->external_id);
}

TEST(WescanMapping, OccurrenceTime) {
    // Adds the amount and id a frame needs to map, so the result can be dereferenced directly and
    // the time fields are all that varies.
    const auto at = [](Json data) {
        data["amount"] = "5";
        data["id"] = "x";
        return map_donation(donation(data))->occurred_at;
    };
    auto parsed = time::parse_rfc3339("2024-01-02T03:04:05Z");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(at({{"created_at", "2024-01-02T03:04:05Z"}}), *parsed);
    // The same instant in three forms: 1704164645 seconds, that number times 1,000 as
    // milliseconds, and the seconds as text in the timestamp field. Seconds and milliseconds are
    // told apart by size.
    EXPECT_EQ(at({{"created_at", 1704164645}}), *parsed);
    EXPECT_EQ(at({{"created_at", 1704164645000}}), *parsed);
    EXPECT_EQ(at({{"timestamp", "1704164645"}}), *parsed);
    const auto now = time::now_utc_precise();
    // Unusable times fall back to the current time. A created_at that is present but null also
    // counts as unusable: the valid timestamp beside it is not consulted.
    for (const Json& data : {Json{{"created_at", -1}}, Json{{"created_at", nullptr}, {"timestamp", 1704164645}}}) {
        // In milliseconds: an event's time is counted wider than a stream can print.
        EXPECT_LT(std::chrono::abs(std::chrono::floor<std::chrono::milliseconds>(at(data) - now)), std::chrono::seconds(5))
            << data.dump();
    }
}

}  // namespace
}  // namespace korvanel::connectors::wescan
