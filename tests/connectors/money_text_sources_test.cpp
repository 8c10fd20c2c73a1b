// Every currency symbol of the paid-text table through every source that
// reads money out of text, each by its own reader: a OneComme super chat's
// `paidText` (alone, and beside the `currency` its comment names), the price
// of a YouTube web page super chat, and a Streamlabs super chat's formatted
// amount, which always takes the currency its message names.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "connectors/onecomme.h"
#include "connectors/streamlabs.h"
#include "connectors/youtube_web/money.h"
#include "core/json.h"

namespace korvanel::connectors {
namespace {

struct SymbolCase {
    const char* symbol;
    const char* code;
    bool onecomme_alone;  // a OneComme paid text names the currency by this symbol
    bool onecomme_sign;   // ... only as the sign of the currency its comment names
    bool web;             // a web page price names the currency by this symbol
};

std::optional<std::string> onecomme_currency(const std::string& paid_text, const char* named) {
    Json data = {{"id", "c1"}, {"giftType", "superchat"}, {"paidText", paid_text}};
    if (named != nullptr) data["currency"] = named;
    const auto event = onecomme::map_money_comment(Json{{"service", "youtube"}, {"id", "s"}, {"data", data}});
    if (!event || !event->original_money || event->original_money->amount != "5") return std::nullopt;
    return event->original_money->currency;
}

std::optional<std::string> web_currency(const std::string& shown) {
    const auto price = youtube_web::money::parse_amount(Json{{"purchaseAmountText", {{"simpleText", shown}}}});
    if (!price || price->amount != "5") return std::nullopt;
    return price->currency;
}

std::optional<std::string> streamlabs_currency(const std::string& formatted, const char* named) {
    const Json frame = {{"type", "superchat"},
                        {"for", "youtube"},
                        {"message", Json::array({{{"displayString", formatted}, {"currency", named}}})}};
    const auto messages = streamlabs::expand_messages(frame);
    if (messages.size() != 1) return std::nullopt;
    const auto event = streamlabs::map_event(messages.front());
    if (!event || !event->original_money || event->original_money->amount != "5") return std::nullopt;
    return event->original_money->currency;
}

class PaidTextSymbol : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(PaidTextSymbol, EachSourceReadsItAsItsOwnRuleSays) {
    const auto& c = GetParam();
    const std::optional<std::string> code(c.code);
    const std::optional<std::string> none;
    for (const std::string& text : {std::string(c.symbol) + "5", "5 " + std::string(c.symbol)}) {
        EXPECT_EQ(onecomme_currency(text, nullptr), c.onecomme_alone ? code : none) << text;
        EXPECT_EQ(onecomme_currency(text, c.code), c.onecomme_alone || c.onecomme_sign ? code : none) << text;
        EXPECT_EQ(web_currency(text), c.web ? code : none) << text;
        EXPECT_EQ(streamlabs_currency(text, c.code), code) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EverySymbol, PaidTextSymbol,
    ::testing::Values(
        SymbolCase{"$", "USD", false, true, true}, SymbolCase{"US$", "USD", true, false, true},
        SymbolCase{"$US", "USD", true, false, true}, SymbolCase{"¥", "JPY", false, true, true},
        SymbolCase{"￥", "JPY", false, true, true}, SymbolCase{"JP¥", "JPY", true, false, true},
        SymbolCase{"CN¥", "CNY", true, false, true}, SymbolCase{"C$", "CAD", true, false, true},
        SymbolCase{"CA$", "CAD", true, false, true}, SymbolCase{"$CA", "CAD", true, false, true},
        SymbolCase{"A$", "AUD", true, false, true}, SymbolCase{"AU$", "AUD", true, false, true},
        SymbolCase{"$AU", "AUD", true, false, true}, SymbolCase{"NZ$", "NZD", true, false, true},
        SymbolCase{"HK$", "HKD", true, false, true}, SymbolCase{"S$", "SGD", true, false, true},
        SymbolCase{"SG$", "SGD", true, false, true}, SymbolCase{"NT$", "TWD", true, false, true},
        SymbolCase{"MX$", "MXN", true, false, true}, SymbolCase{"CL$", "CLP", true, false, true},
        SymbolCase{"AR$", "ARS", true, false, true}, SymbolCase{"R$", "BRL", true, false, true},
        SymbolCase{"£", "GBP", true, false, true}, SymbolCase{"€", "EUR", true, false, true},
        SymbolCase{"₩", "KRW", true, false, true}, SymbolCase{"￦", "KRW", false, false, true},
        SymbolCase{"₹", "INR", true, false, true}, SymbolCase{"฿", "THB", true, false, true},
        SymbolCase{"₱", "PHP", true, false, true}, SymbolCase{"₪", "ILS", false, false, true},
        SymbolCase{"RM", "MYR", true, false, true}, SymbolCase{"Rm", "MYR", true, false, true},
        SymbolCase{"RP", "IDR", true, false, true}, SymbolCase{"Rp", "IDR", true, false, true},
        SymbolCase{"₫", "VND", true, false, true}, SymbolCase{"Đ", "VND", true, false, true},
        SymbolCase{"đ", "VND", true, false, true}, SymbolCase{"VNĐ", "VND", true, false, true},
        SymbolCase{"vnđ", "VND", true, false, true}, SymbolCase{"abc", "ABC", true, false, true},
        // No currency anywhere, whatever the comment names.
        SymbolCase{"₽", "RUB", false, false, false}, SymbolCase{"$$", "USD", false, false, false},
        SymbolCase{"US", "USD", false, false, false}, SymbolCase{"EURO", "EUR", false, false, false}));

// A sign is the named currency's only when it is one of that sign's.
TEST(PaidTextSymbolSign, ALoneSignFitsOnlyItsOwnCurrencies) {
    EXPECT_EQ(onecomme_currency("$5", "CLP"), std::optional<std::string>("CLP"));
    EXPECT_EQ(onecomme_currency("¥5", "CNY"), std::optional<std::string>("CNY"));
    EXPECT_FALSE(onecomme_currency("$5", "EUR"));
    EXPECT_FALSE(onecomme_currency("¥5", "KRW"));
    EXPECT_FALSE(onecomme_currency("€5", "USD"));
}

}  // namespace
}  // namespace korvanel::connectors
