/*
 * Checks, mostly by tables, how the text of a paid chat message becomes a currency code, an exact
 * decimal amount and a gift image. Splitting, currency lookup, amount parsing and image choice are
 * each called directly, so a failure points at one step. Amounts are compared as strings, without
 * grouping or trailing zeros, and a text that can't be read must give an empty optional rather
 * than a guess. The tests share no changing state and can run in any order.
 */
#include "chat/money_text.h"

#include <gtest/gtest.h>

#include "chat/image_url.h"
#include "core/json.h"

namespace korvanel::chat {
namespace {

struct TokenCase {
    const char* token;
    const char* onecomme;  // nullptr: nothing
    const char* web;       // nullptr: nothing
};

TEST(PaidTextCurrency, TokensGiveTheirCodes) {
    // The two sources differ on bare symbols: "$" is USD and "¥" is JPY for youtube_web, while
    // onecomme gives nothing. Surrounding spaces and letter case don't matter. Any three letters
    // pass as a code, as "abc" shows, but two or four don't.
    const TokenCase cases[] = {
        {"vnđ", "VND", "VND"}, {"VNĐ", "VND", "VND"}, {"₫", "VND", "VND"},   {"đ", "VND", "VND"},
        {" ₫ ", "VND", "VND"}, {"rp", "IDR", "IDR"},   {"US$", "USD", "USD"}, {"$us", "USD", "USD"},
        {"c$", "CAD", "CAD"},  {"JP¥", "JPY", "JPY"}, {"€", "EUR", "EUR"},   {"R$", "BRL", "BRL"},
        {"abc", "ABC", "ABC"}, {"JPY", "JPY", "JPY"}, {"$", nullptr, "USD"}, {"¥", nullptr, "JPY"},
        {"￦", nullptr, "KRW"}, {"₪", nullptr, "ILS"}, {"₽", nullptr, nullptr}, {"US", nullptr, nullptr},
        {"EURO", nullptr, nullptr}, {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        for (const auto& [source, code] : {std::pair{MoneyTextSource::onecomme, c.onecomme},
                                           std::pair{MoneyTextSource::youtube_web, c.web}}) {
            const auto got = currency_code_of(c.token, source);
            // Null has to be handled first, since comparing a string with a null pointer is
            // undefined.
            if (code == nullptr) {
                EXPECT_FALSE(got.has_value()) << c.token << " gave " << got.value_or("");
            } else {
                EXPECT_EQ(got.value_or("<none>"), code) << c.token;
            }
        }
    }
}

TEST(PaidTextSplit, CutsAtTheFirstAndLastDigit) {
    // The amount runs from the first digit to the last, so separators inside it stay. What lies
    // outside is trimmed and becomes the marker, here "US$".
    const auto both = split_paid_text(" US$ 1,234.56 ");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->amount_text, "1,234.56");
    EXPECT_EQ(both->marker, "US$");
    // The no-break space between amount and sign is trimmed as well.
    EXPECT_EQ(split_paid_text("12,50\xC2\xA0€")->marker, "€");
    EXPECT_EQ(split_paid_text("5")->marker, "");
    // Text on both sides of the digits leaves two markers, so the split gives nothing; so does a
    // text without digits.
    EXPECT_FALSE(split_paid_text("US$5 USD"));
    EXPECT_FALSE(split_paid_text("free"));
}

struct AmountCase {
    const char* text;
    const char* currency;
    const char* amount;  // nullptr: nothing
};

// Runs each row of the table below as a test of its own, so one bad row doesn't hide the others.
class PaidAmount : public ::testing::TestWithParam<AmountCase> {};

TEST_P(PaidAmount, ReadsTheLocaleForm) {
    const auto& c = GetParam();
    const auto got = parse_paid_amount(c.text, c.currency);
    if (c.amount == nullptr) {
        EXPECT_FALSE(got.has_value()) << "gave " << got.value_or("");
    } else {
        EXPECT_EQ(got.value_or("<none>"), c.amount);
    }
}
// The currency settles what a separator means. "50.000" in VND is grouping and gives 50000, while
// "1.234" in KWD, with three decimal places, is a fraction. "1,5" is refused for JPY, which has no
// fraction, but "1,0" loses nothing and gives 1. Groups must be well formed, so "1234,567" fails,
// as do two kinds of space in one number. The split literals keep the zeros from being read as
// part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Table, PaidAmount,
    ::testing::Values(AmountCase{"50.000", "VND", "50000"}, AmountCase{"1,000", "JPY", "1000"},
                      AmountCase{"1,000", "USD", "1000"}, AmountCase{"1,00", "USD", "1"},
                      AmountCase{"12,50", "EUR", "12.5"}, AmountCase{"1.234,56", "EUR", "1234.56"},
                      AmountCase{"1,234.56", "USD", "1234.56"}, AmountCase{"1.234", "KWD", "1.234"},
                      AmountCase{"1 000 000", "KRW", "1000000"}, AmountCase{"1,5", "JPY", nullptr},
                      AmountCase{"1,0", "JPY", "1"}, AmountCase{"1234,567", "USD", nullptr},
                      AmountCase{"1.234.56", "USD", nullptr}, AmountCase{"0", "USD", nullptr},
                      AmountCase{"0,00", "EUR", nullptr}, AmountCase{"100.", "USD", nullptr},
                      AmountCase{"1,000.", "USD", nullptr}, AmountCase{"1,000.500", "USD", nullptr},
                      AmountCase{"1,000.000", "USD", "1000"}, AmountCase{"5a", "USD", nullptr},
                      AmountCase{"-5", "USD", nullptr}, AmountCase{"$5", "USD", nullptr},
                      AmountCase{"1\xC2\xA0" "000", "VND", "1000"}, AmountCase{"1\xE2\x80\xAF" "000", "VND", "1000"},
                      AmountCase{"1 000\xC2\xA0" "000", "VND", nullptr}, AmountCase{"  5.00 ", "USD", "5"},
                      AmountCase{"50.00", "VND", "50"}, AmountCase{"1.000.000", "VND", "1000000"}));

TEST(PaidTextNormalize, KeepsOnlyPositiveExactDecimals) {
    // Trailing zeros go, and the point with them when nothing is left after it, as in the next
    // line.
    EXPECT_EQ(normalize_positive_amount("12.50").value_or(""), "12.5");
    EXPECT_EQ(normalize_positive_amount("100.00").value_or(""), "100");
    EXPECT_FALSE(normalize_positive_amount("0.00"));
    EXPECT_FALSE(normalize_positive_amount("-1"));
    // Signs and exponents are refused, even where the value would be a valid amount.
    EXPECT_FALSE(normalize_positive_amount("1e3"));
    // More digits than an amount holds go on as written, for the engine to
    // refuse in its own words rather than the event vanishing here.
    EXPECT_EQ(normalize_positive_amount("000" + std::string(30, '9') + ".500").value_or(""), std::string(30, '9') + ".5");
    EXPECT_EQ(normalize_positive_amount(std::string(29, '9')).value_or(""), std::string(29, '9'));
    EXPECT_FALSE(normalize_positive_amount("1e40"));
}

// Streamlabs' looser reading of its formatted amounts, by the same currency
// table: IDR is whole there though the paid texts allow it two places, PYG
// the other way round.
TEST(FormattedAmount, KeepsTheDigitsAndAShortFraction) {
    // Where the currency has no fraction here, separators are dropped and their digits kept: "Rp
    // 10.000,50" gives 1000050 and "1.234,5" in VND gives 12345. A missing whole part becomes 0,
    // so ",5" is 0.5.
    const AmountCase cases[] = {
        {"$1,234.56", "USD", "1234.56"}, {"€1.234,56", "EUR", "1234.56"}, {"₫50.000", "VND", "50000"},
        {"¥500", "JPY", "500"},          {"$1,234", "USD", "1234"},       {"Rp 10.000,50", "IDR", "1000050"},
        {"10,50", "PYG", "10.5"},        {"1.234,5", "VND", "12345"},     {"-5", "USD", nullptr},
        {"$0.00", "USD", nullptr},       {"free", "USD", nullptr},        {",5", "USD", "0.5"},
    };
    for (const auto& c : cases) {
        const auto got = parse_formatted_amount(c.text, c.currency);
        if (c.amount == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.text << " gave " << got.value_or("");
        } else {
            EXPECT_EQ(got.value_or("<none>"), c.amount) << c.text;
        }
    }
}

TEST(PaidTextGiftImage, AcceptsOnlyPlainGiftAssets) {
    const std::string base = "https://www.gstatic.com/youtube/img/pdg/gift/assets/";
    EXPECT_EQ(gift_asset_image_url(base + "gift_1.png").value_or(""), base + "gift_1.png");
    // A URL without a scheme comes back with https in front.
    EXPECT_EQ(gift_asset_image_url("//www.gstatic.com/youtube/img/pdg/gift/assets/a.webp").value_or(""), base + "a.webp");
    // A size suffix after the extension is allowed, within bounds: the list below has a zero width
    // and a height of 3000 refused.
    EXPECT_TRUE(gift_asset_image_url(base + "a.png=w96-h96"));
    // The URL has to match as written: an explicit port is refused even when it is the default
    // one, and so is a scheme in capitals.
    const std::string refused[] = {
        base + "a.png?x=1", "https://www.gstatic.com:443/youtube/img/pdg/gift/assets/a.png",
        "http://www.gstatic.com/youtube/img/pdg/gift/assets/a.png", base + "a.jpg", base + "a.png=w0-h96",
        base + "a.png=w96-h3000", base + "..a.png", "HTTPS://www.gstatic.com/youtube/img/pdg/gift/assets/a.png",
        base + "a%2Fb.png", base + "a.png#x", "https://evil.test/youtube/img/pdg/gift/assets/a.png"};
    for (const auto& u : refused) EXPECT_FALSE(gift_asset_image_url(u)) << u;
}

TEST(PaidTextGiftImage, WidestEntryWinsLaterOnTie) {
    const std::string base = "https://www.gstatic.com/youtube/img/pdg/gift/assets/";
    // The 500-wide entry is on another host, so it drops out before widths are compared. Of the
    // two at 96, the later one wins.
    const std::vector<Json> entries{
        Json{{"url", base + "a.png"}, {"width", 48}}, Json{{"url", base + "b.png"}, {"width", 96}},
        Json{{"url", base + "c.png"}, {"width", 96}}, Json{{"url", "https://evil.test/x.png"}, {"width", 500}}};
    auto best = widest_gift_image(entries);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->url, base + "c.png");
    EXPECT_EQ(best->width, 96);
    auto capped = widest_gift_image({Json{{"url", base + "d.png"}, {"width", 4096}}});
    ASSERT_TRUE(capped);
    // The width is capped at 2048, while the entry itself is still accepted.
    EXPECT_EQ(capped->width, 2048);
    // An entry without a URL can't be chosen, so the result is empty.
    EXPECT_FALSE(widest_gift_image({Json{{"width", 10}}}));
}

}  // namespace
}  // namespace korvanel::chat
