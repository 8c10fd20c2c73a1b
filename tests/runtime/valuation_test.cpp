/*
 * Runs value_money_event against a test store and a rate cache filled by hand, and checks that an
 * event ends either with a valuation or with a reason for review. The fixture lays down the rates
 * and level prices, and the two tables of cases depend on those numbers, so a change there changes
 * what the cases expect. Small builders make the events, mostly by altering one thing in a plain
 * donation or membership. The tests after the tables cover YouTube web gifts, where a replaceable
 * chat reader has to agree with the event before the stored gift price applies.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "engine_records/event_seconds.h"
#include "runtime/fx.h"
#include "runtime/valuation.h"
#include "store/membership_valuations.h"
#include "store/timer_transactions.h"
#include "store/sqlite.h"

namespace korvanel::runtime {
namespace {

class ValuationTest : public testing::EngineStoreTest {
protected:
    void SetUp() override {
        EngineStoreTest::SetUp();
        fx_ = std::make_unique<FxService>(store_, std::map<std::string, std::string>{}, 6);
        // JPY is held at 0 to reach fx_rate_invalid, CHF is written 2.8e4 so that a rate in
        // scientific notation is read too, and GBP is left out so that a donation in it ends in
        // rate_missing.
        auto cache = fx_->cache().lock();
        ASSERT_TRUE(cache.ok());
        (**cache)["USD"] = FxRate{"25000", "open.er-api.com", *time::parse_rfc3339("2025-01-01T00:00:00Z")};
        (**cache)["JPY"] = FxRate{"0", "open.er-api.com", *time::parse_rfc3339("2025-01-01T00:00:00Z")};
        (**cache)["EUR"] = FxRate{"994", "test", *time::parse_rfc3339("2025-01-01T00:00:00Z")};
        (**cache)["CHF"] = FxRate{"2.8e4", "configured", *time::parse_rfc3339("2025-01-01T00:00:00Z")};
        // The cases ask for this level as "GOLD tier" and "gold tier", so the level key has to
        // fold both letter case and the doubled space. Huge is 2^96 - 1, the largest amount the
        // decimal type holds: one such membership fits, two overflow.
        price("youtube", "Gold  Tier", "49000");
        price("youtube", "Written Short", "4.9E4");
        price("youtube", "Huge", "79228162514264337593543950335");
        price("youtube", "Free", "0");
    }

    // Must stay void, since ASSERT_TRUE returns from the function it stands in. A failed insert
    // marks the test as failed but does not leave SetUp by itself.
    void price(const std::string& platform, const std::string& level, const std::string& amount) {
        ASSERT_TRUE(store_->with_connection([&](store::Db& db) -> Status {
            KV_TRY(auto st, db.prepare("INSERT INTO membership_valuations(id,platform,level_name,level_key,amount_vnd,"
                                       "created_at,updated_at) VALUES(?,?,?,?,?,'t','t')"));
            return st.bind_text(1, store::new_id())
                .bind_text(2, platform)
                .bind_text(3, level)
                .bind_text(4, store::membership_level_key(level))
                .bind_text(5, amount)
                .run();
        }).ok());
    }

    ValuationResult value(const MoneyEvent& e) { return value_money_event(e, *store_, *fx_); }

    std::unique_ptr<FxService> fx_;
};

MoneyEvent donation(std::string amount, std::string currency) {
    MoneyEvent e;
    e.source = "wescan";
    e.external_id = "e1";
    e.original_money = OriginalMoney{std::move(amount), std::move(currency)};
    return e;
}

MoneyEvent membership(std::optional<std::string> level, std::int64_t quantity = 1) {
    MoneyEvent e;
    e.source = "youtube";
    e.external_id = "m1";
    e.type = MoneyEventType::membership;
    e.membership_level = std::move(level);
    e.quantity = quantity;
    return e;
}

struct ReviewCase {
    const char* name;
    MoneyEvent event;
    const char* reason;
};

// The parameter comes through WithParamInterface because the fixture is already a test class;
// TestWithParam would bring in a second Test base.
class ReviewReasonTest : public ValuationTest, public ::testing::WithParamInterface<ReviewCase> {};

TEST_P(ReviewReasonTest, SendsToReview) {
    auto result = value(GetParam().event);
    // Has to be fatal: the next line dereferences review_reason, which is empty for an event that
    // was valued.
    ASSERT_TRUE(result.needs_review());
    EXPECT_EQ(*result.review_reason, GetParam().reason);
    EXPECT_FALSE(result.valuation);
}

MoneyEvent blank_id() {
    auto e = donation("1", "VND");
    e.external_id = "  ";
    return e;
}
MoneyEvent quantity(std::int64_t q) {
    // Gold Tier has a price, so the quantity is the only thing that can send this event to review.
    auto e = membership("Gold Tier", q);
    return e;
}
MoneyEvent no_money() {
    auto e = donation("1", "VND");
    e.original_money.reset();
    return e;
}
MoneyEvent gift_without_level() {
    // No raw payload is set, so nothing marks this gift as a web purchase and the absent level
    // decides the outcome.
    auto e = membership(std::nullopt);
    e.type = MoneyEventType::gift_membership;
    return e;
}

// Some rows also fix the order of the checks. A donation of 0 USDT gives currency_invalid, not
// amount_invalid, so the code is judged before the zero is. The two limits on size differ: 2^96
// cannot be held at all and gives amount_too_many_digits, while 2^96 - 1 USD is readable but
// overflows once multiplied by 25000 and gives amount_too_large. The unpriced level is reported
// trimmed, "  Silver " becoming Silver.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReviewReasonTest,
    ::testing::Values(
        ReviewCase{"blank_external_id", blank_id(), "external_id_missing"},
        ReviewCase{"quantity_zero", quantity(0), "quantity_invalid"},
        ReviewCase{"quantity_too_many", quantity(10001), "quantity_invalid"},
        ReviewCase{"blank_level", membership("   "), "membership_level_missing"},
        ReviewCase{"gift_not_web_purchase", gift_without_level(), "membership_level_missing"},
        ReviewCase{"unpriced_level", membership("  Silver "), "membership_level_unconfigured:Silver"},
        ReviewCase{"price_times_quantity_overflows", membership("huge", 2), "membership_valuation_invalid"},
        ReviewCase{"price_zero", membership("free"), "membership_valuation_invalid"},
        ReviewCase{"money_missing", no_money(), "money_missing"},
        ReviewCase{"converted_amount_overflows", donation("79228162514264337593543950335", "USD"), "amount_too_large"},
        ReviewCase{"amount_beyond_the_decimal_type", donation("79228162514264337593543950336", "VND"),
                   "amount_too_many_digits"},
        ReviewCase{"scientific_amount_beyond_the_decimal_type", donation("1e29", "USD"), "amount_too_many_digits"},
        ReviewCase{"amount_text", donation("5,00", "USD"), "amount_invalid"},
        ReviewCase{"amount_negative", donation("-1", "USD"), "amount_invalid"},
        ReviewCase{"zero_not_allowed", donation("0", "USD"), "amount_invalid"},
        ReviewCase{"four_letters", donation("0", "USDT"), "currency_invalid"},
        ReviewCase{"scientific_amount_then_code", donation("1e5", "ABCD"), "currency_invalid"},
        ReviewCase{"digit_in_code", donation("1", "U5D"), "currency_invalid"},
        ReviewCase{"path_in_code", donation("1", "../"), "currency_invalid"},
        ReviewCase{"no_rate", donation("1", "GBP"), "fx_unavailable:rate_missing:GBP"},
        ReviewCase{"zero_rate", donation("1", "JPY"), "fx_rate_invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ValuedCase {
    const char* name;
    MoneyEvent event;
    const char* amount_vnd;
    const char* method;
    std::optional<std::string> original_amount;
    std::optional<std::string> provider;
};

class ValuedTest : public ValuationTest, public ::testing::WithParamInterface<ValuedCase> {};

TEST_P(ValuedTest, Values) {
    const auto& c = GetParam();
    auto result = value(c.event);
    // Stops here on a review result, as the lines below dereference valuation; the reason is
    // printed to show which check refused the event.
    ASSERT_FALSE(result.needs_review()) << *result.review_reason;
    EXPECT_EQ(result.valuation->amount_vnd, c.amount_vnd);
    EXPECT_EQ(result.valuation->method, c.method);
    EXPECT_EQ(result.valuation->original_amount, c.original_amount);
    EXPECT_EQ(result.valuation->fx_provider, c.provider);
}

MoneyEvent allowed_zero() {
    auto e = donation("0.00", "eur");
    // Without this flag a zero amount is refused as amount_invalid. With it the result is an exact
    // 0 with no provider, although EUR has a rate.
    e.allow_zero_amount = true;
    return e;
}
MoneyEvent snapped(std::string quantum, std::string tolerance) {
    auto e = donation("100", "EUR");  // 100 x 994 = 99,400 VND
    e.vnd_snap_hint = VndSnapHint{std::move(quantum), std::move(tolerance), "shop"};
    return e;
}
MoneyEvent tie() {
    auto e = donation("10.5", "USD");
    // 10,500 lies halfway between 10,000 and 11,000, so the rounding rule alone picks the
    // multiple. Ten is the even one, hence 10000.
    e.original_money->amount = "0.42";  // 0.42 x 25000 = 10,500 VND
    e.vnd_snap_hint = VndSnapHint{"1000", "0.05", "tie"};
    return e;
}
MoneyEvent membership_with_money() {
    // The level price wins over the money: 3 x 49,000 = 147,000, where 1 USD would have given
    // 25,000.
    auto e = membership("gold tier", 3);
    e.original_money = OriginalMoney{"1", "USD"};
    return e;
}

// Snapping moves a converted amount to the nearest multiple of the quantum if the shift is small
// relative to the amount: 99,400 goes to 99,000, about 0.4 percent away and within 0.02. A hint
// with a fractional quantum, a negative tolerance or one as wide as 0.2 is ignored, leaving 99,400
// and a provider without the snap suffix. Plain VND rounds halves away from zero, 2.5 to 3, unlike
// the snap's ties to even. Original amounts come back normalised, "2.50" as 2.5 and "1e5" as
// 100000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValuedTest,
    ::testing::Values(
        ValuedCase{"membership_by_level_key", membership("GOLD tier", 3), "147000", "configured", {}, {}},
        ValuedCase{"membership_money_ignored", membership_with_money(), "147000", "configured", {}, {}},
        ValuedCase{"vnd_half_away", donation("2.5", "VND"), "3", "exact", "2.5", {}},
        ValuedCase{"vnd_trailing_zero", donation("2.50", " vnd "), "3", "exact", "2.5", {}},
        ValuedCase{"zero_allowed_any_currency", allowed_zero(), "0", "exact", "0", {}},
        ValuedCase{"fx_plain", donation("4.990", "usd"), "124750", "fx", "4.99", "open.er-api.com"},
        ValuedCase{"snap_within_tolerance", snapped("1000", "0.02"), "99000", "fx", "100", "test+vnd-snap:1000:shop"},
        ValuedCase{"snap_fractional_quantum", snapped("1000.5", "0.02"), "99400", "fx", "100", "test"},
        ValuedCase{"snap_tolerance_too_big", snapped("1000", "0.2"), "99400", "fx", "100", "test"},
        ValuedCase{"snap_negative_tolerance", snapped("1000", "-0.01"), "99400", "fx", "100", "test"},
        ValuedCase{"snap_tie_to_even", tie(), "10000", "fx", "0.42", "open.er-api.com+vnd-snap:1000:tie"},
        // Every decimal text reads in scientific notation too.
        ValuedCase{"scientific_vnd_amount", donation("1e5", "VND"), "100000", "exact", "100000", {}},
        ValuedCase{"scientific_rate", donation("1", "CHF"), "28000", "fx", "1", "configured"},
        ValuedCase{"scientific_snap_hint", snapped("1E3", "2e-2"), "99000", "fx", "100", "test+vnd-snap:1000:shop"},
        ValuedCase{"scientific_membership_price", membership("written short", 3), "147000", "configured", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A stand-in for the web chat reader: it maps the announcement back to the
// event ids its payload names.
std::optional<std::pair<std::string, Json>> find_renderer(const Json& raw) {
    // Accepts only an object with a single key, since that key is taken as the renderer's name.
    if (!raw.is_object() || raw.size() != 1) return std::nullopt;
    return std::make_pair(raw.begin().key(), raw.begin().value());
}
std::optional<MoneyEvent> map_item(const Json& wrapped) {
    // Takes the object still wrapped in its renderer key, so the fields are one level down.
    const Json& r = wrapped.begin().value();
    MoneyEvent e;
    e.external_id = r.value("id", "");
    e.quantity = r.value("count", 0);
    // The same instant as the gifts in the tests below, so that id and count are what can differ
    // between payload and event.
    e.occurred_at = *time::parse_rfc3339("2025-01-01T00:00:00Z");
    return e;
}

TEST_F(ValuationTest, WebGiftPurchaseUsesTheGiftPrice) {
    // The reader is set through a free function, not held by the fixture, so it is cleared at the
    // end to keep it from later tests.
    set_web_chat_reader(WebChatReader{&find_renderer, &map_item});
    MoneyEvent gift = gift_without_level();
    gift.quantity = 5;
    gift.occurred_at = *time::parse_rfc3339("2025-01-01T00:00:00Z");
    gift.raw = Json{{"liveChatSponsorshipsGiftPurchaseAnnouncementRenderer", {{"id", "m1"}, {"count", 5}}}};
    EXPECT_EQ(*value(gift).review_reason, "membership_level_missing");  // no gift price yet
    ASSERT_TRUE(store::youtube_web_gifts::store_gift_price(*store_, *Decimal::parse("15000.00")).ok());
    // 5 gifts x 15,000 = 75,000, under a method name of its own that tells it from an ordinary
    // level price.
    auto result = value(gift);
    ASSERT_TRUE(result.valuation);
    EXPECT_EQ(result.valuation->amount_vnd, "75000");
    EXPECT_EQ(result.valuation->method, "configured_youtube_web_gift");
    gift.quantity = 4;  // the reader's mapping no longer agrees
    EXPECT_TRUE(value(gift).needs_review());
    set_web_chat_reader({});
}

TEST_F(ValuationTest, PendingWebGiftsAreThoseTheReaderRecognises) {
    set_web_chat_reader(WebChatReader{&find_renderer, &map_item});
    // Stores a gift waiting for its price. The event's quantity and the payload's count are passed
    // separately so that the two can be made to disagree.
    auto record = [&](const std::string& id, std::int64_t quantity, std::int64_t mapped_count) {
        MoneyEvent gift = gift_without_level();
        gift.external_id = id;
        gift.quantity = quantity;
        gift.occurred_at = *time::parse_rfc3339("2025-01-01T00:00:00Z");
        gift.raw = Json{{"liveChatSponsorshipsGiftPurchaseAnnouncementRenderer", {{"id", id}, {"count", mapped_count}}}};
        // No valuation and this reason together are the state a web gift is in before a gift price
        // exists.
        ValuationResult waiting{gift, std::nullopt, "membership_level_missing"};
        ASSERT_TRUE(store::timer_transactions::record_valued_event(
                        *store_, session_, waiting, std::nullopt, {default_timer_rule(), default_reduction_rule()})
                        .ok());
    };
    record("g1", 2, 2);
    record("g2", 3, 1);  // the payload maps to another quantity
    auto rows = store_->connection(
        [&](store::Db& db) { return store::youtube_web_gifts::pending_gift_rows(db, session_); });
    ASSERT_TRUE(rows.ok()) << rows.error().full_text();
    // Only g1 comes back, because its payload maps to the same quantity of 2. The check is fatal
    // as the lines below index the first row.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].event.external_id, "g1");
    EXPECT_TRUE((*rows)[0].event.raw.is_object());
    EXPECT_TRUE((*rows)[0].rule_snapshot);
    set_web_chat_reader({});
}

TEST_F(ValuationTest, GiftPriceRule) {
    // The text counts as well as the value: 15000.00 passes as a whole number, while the long
    // zero-padded form is refused although it also equals 15000.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {{"15000", true}, {"15000.00", true}, {"0", false}, {"-5", false}, {"1.5", false},
                 {"0000000000000000000000000015000", false}, {"abc", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(store::youtube_web_gifts::validate_gift_price(c.text).ok(), c.ok) << c.text;
    }
    for (const char* text : {"1.5", "0000000000000000000000000015000"}) {
        EXPECT_EQ(store::youtube_web_gifts::validate_gift_price(text).error().message(),
                  "YouTube Web gift price must be a positive integer VND amount");
    }
    // Storing twice must replace the price, not add a second one: the lookup below finds 20000.
    ASSERT_TRUE(store::youtube_web_gifts::store_gift_price(*store_, *Decimal::parse("15000.00")).ok());
    ASSERT_TRUE(store::youtube_web_gifts::store_gift_price(*store_, *Decimal::parse("20000")).ok());
    auto stored = store::membership_valuation(*store_, "youtube_web_gift", "gift");
    // Two layers are checked before the double dereference: the query succeeded, and it found a
    // row.
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ(**stored, "20000");
}

}  // namespace
}  // namespace korvanel::runtime
