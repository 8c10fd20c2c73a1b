/*
 * Prices one money event: checks common to all events run first, then the event goes either to a
 * configured membership price or to the currency path, which keeps VND as it is and converts the
 * rest at the cached rate, sometimes snapping the product to a round price. Each way out goes
 * through one of two small builders, so a result holds either a valuation or a review reason. The
 * event is moved from step to step, so anything a later step needs is read from it before the
 * move. Amounts stay decimals until they are written into the valuation as text.
 */
#include "runtime/valuation.h"

#include "core/decimal.h"
#include "core/text.h"
#include "engine_records/event_seconds.h"
#include "runtime/fx.h"
#include "store/membership_valuations.h"
#include "store/store.h"

namespace korvanel::runtime {

namespace {

// Inclusive: a quantity of 10000 is valued, 10001 goes to review.
constexpr std::int64_t kMaxQuantity = 10000;

ValuationResult needs_review(MoneyEvent event, std::string reason) {
    return ValuationResult{std::move(event), std::nullopt, std::move(reason)};
}

ValuationResult valued(MoneyEvent event, EventValuation valuation) {
    return ValuationResult{std::move(event), std::move(valuation), std::nullopt};
}

// A non-blank level is looked at before the web gift test, so a gift purchase that names its level
// is priced by source and level, and the single gift price serves just those without one. A level
// made of spaces trims to nothing and counts as absent.
ValuationResult value_membership(MoneyEvent event, store::Store& store) {
    std::string platform;
    std::string level;
    std::string method;
    const std::string trimmed = event.membership_level ? text::trim_unicode(*event.membership_level) : std::string();
    if (!trimmed.empty()) {
        platform = event.source;
        level = trimmed;
        method = "configured";
    } else if (is_youtube_web_gift_purchase(event)) {
        platform = store::youtube_web_gifts::platform;
        level = store::youtube_web_gifts::gift_level;
        method = "configured_youtube_web_gift";
    } else {
        return needs_review(std::move(event), std::string(review::membership_level_missing));
    }
    auto price_text = store::membership_valuation(store, platform, level);
    if (!price_text.ok()) return needs_review(std::move(event), std::string(review::membership_valuation_invalid));
    // The lookup worked but found no price. A level is named in the reason, so "Gold" gives
    // "membership_level_unconfigured:Gold"; a web gift has no level to name and reports the level
    // as missing.
    if (!*price_text) {
        if (platform == store::youtube_web_gifts::platform) {
            return needs_review(std::move(event), std::string(review::membership_level_missing));
        }
        return needs_review(std::move(event), std::string(review::membership_level_unconfigured) + level);
    }
    auto price = parse_decimal(**price_text, "membership");
    if (!price.ok() || price->is_negative() || price->is_zero()) {
        return needs_review(std::move(event), std::string(review::membership_valuation_invalid));
    }
    // The price is for one membership: 50000 with a quantity of 3 gives 150000.
    auto amount = price->mul(Decimal::from_int64(event.quantity));
    if (!amount.ok()) return needs_review(std::move(event), std::string(review::membership_valuation_invalid));
    EventValuation v;
    v.amount_vnd = format_decimal(*amount);
    v.method = std::move(method);
    return valued(std::move(event), std::move(v));
}

// The quantum travels with the amount because value_money writes it into the provider text.
struct Snapped {
    Decimal amount;
    Decimal quantum;
};

// Snaps the converted amount (amount × rate, exact) to a whole multiple of the
// hint's quantum when the adjustment stays within its tolerance; any unusable
// hint leaves it as is. Both decisions are taken on the exact product: a rate
// of 28 places makes products with more digits than the decimal type holds,
// and one rounded to fit can land on a tie it is not, or cross the tolerance.
std::optional<Snapped> snap(const Decimal& amount, const Decimal& rate, const VndSnapHint& hint) {
    auto quantum = parse_decimal(hint.quantum_vnd, "quantum");
    auto tolerance = parse_decimal(hint.max_relative_adjustment, "tolerance");
    if (!quantum.ok() || !tolerance.ok()) return std::nullopt;
    if (quantum->is_negative() || quantum->is_zero() || !quantum->is_integer()) return std::nullopt;
    static const Decimal kMaxTolerance = *Decimal::parse("0.1");
    if (tolerance->is_negative() || *tolerance > kMaxTolerance) return std::nullopt;
    // With amount 1.99, rate 25000 and quantum 1000 the product 49750 snaps to 50000; a tolerance
    // of 0.01 accepts it, since 49750 lies between 49500 and 50500. A product of 400 would snap to
    // zero, which is refused here because a paid event must not become worth nothing.
    auto snapped = amount.mul_to_multiple(rate, *quantum, RoundingMode::half_even);
    if (!snapped.ok() || snapped->is_negative() || snapped->is_zero()) return std::nullopt;
    // |snapped - converted| / snapped <= tolerance, with snapped above zero, is
    // snapped × (1 - tolerance) <= converted <= snapped × (1 + tolerance); a
    // tolerance of at most 0.1 keeps both factors exact.
    const Decimal one = Decimal::from_int64(1);
    auto low = one.sub(*tolerance);
    auto high = one.add(*tolerance);
    if (!low.ok() || !high.ok()) return std::nullopt;
    if (compare_products(amount, rate, *snapped, *low) < 0 || compare_products(amount, rate, *snapped, *high) > 0) {
        return std::nullopt;
    }
    return Snapped{*snapped, *quantum};
}

ValuationResult value_money(MoneyEvent event, FxService& fx) {
    if (!event.original_money) return needs_review(std::move(event), std::string(review::money_missing));
    auto amount = parse_amount(event.original_money->amount);
    // Tested before the general failure below, which would otherwise hide the digit limit behind
    // amount_invalid.
    if (!amount.ok() && is_amount_refusal(amount.error())) {
        return needs_review(std::move(event), std::string(review::amount_too_many_digits));
    }
    if (!amount.ok() || amount->is_negative()) return needs_review(std::move(event), std::string(review::amount_invalid));
    auto code = normalize_currency_code(event.original_money->currency);
    if (!code) return needs_review(std::move(event), std::string(review::currency_invalid));
    // Zero is settled before the rate lookup, so a permitted free event is valued even when no
    // rate is cached. The currency has already been checked, so a zero with a bad code still goes
    // to review.
    if (amount->is_zero()) {
        if (!event.allow_zero_amount) return needs_review(std::move(event), std::string(review::amount_invalid));
        EventValuation v;
        v.amount_vnd = "0";
        v.method = "exact";
        v.original_amount = "0";
        v.original_currency = *code;
        return valued(std::move(event), std::move(v));
    }
    EventValuation v;
    v.original_amount = amount->to_string();
    v.original_currency = *code;
    // VND needs no rate, so the fx fields stay unset.
    if (*code == "VND") {
        v.amount_vnd = format_decimal(*amount);
        v.method = "exact";
        return valued(std::move(event), std::move(v));
    }
    auto rate = cached_fx_rate(fx, *code);
    if (!rate.ok()) {
        return needs_review(std::move(event), std::string(review::fx_unavailable) + rate.error().message());
    }
    auto rate_value = parse_decimal(rate->rate, "rate");
    if (!rate_value.ok() || rate_value->is_negative() || rate_value->is_zero()) {
        return needs_review(std::move(event), std::string(review::fx_rate_invalid));
    }
    // The whole amount is the exact product rounded once: a product with more
    // digits than the decimal type holds is not rounded to fit first, which
    // could round it the other way. One beyond the decimal range is an amount
    // no timer can take.
    auto whole = amount->mul_rounded(*rate_value, 0, RoundingMode::half_away_from_zero);
    if (!whole.ok()) return needs_review(std::move(event), std::string(review::amount_too_large));
    std::string provider = rate->provider;
    Decimal value = *whole;
    // The snap starts again from the amount and the rate, not from the rounded whole. When it
    // succeeds the provider text records it: quantum 1000 and reason "r" append
    // "+vnd-snap:1000:r".
    if (event.vnd_snap_hint) {
        if (auto snapped = snap(*amount, *rate_value, *event.vnd_snap_hint)) {
            value = snapped->amount;
            provider += "+vnd-snap:" + snapped->quantum.to_string() + ":" + event.vnd_snap_hint->reason;
        }
    }
    v.amount_vnd = format_decimal(value);
    v.method = "fx";
    v.fx_rate = rate_value->to_string();
    v.fx_provider = std::move(provider);
    v.fx_rate_timestamp = rate->fetched_at;
    return valued(std::move(event), std::move(v));
}

}  // namespace

// Reasons are compared whole, which works because these two are the refusal codes themselves, with
// no suffix.
std::optional<document::Refusal> amount_refusal(std::string_view review_reason) {
    for (const auto& refusal : {core_refusals::kAmountTooManyDigits, seconds_refusals::kAmountTooLarge}) {
        if (refusal.code == review_reason) return refusal;
    }
    return std::nullopt;
}

std::optional<std::string> normalize_currency_code(std::string_view code) {
    std::string out = text::trim_unicode(code);
    if (out.size() != 3) return std::nullopt;
    // Each letter is raised first, so one range test covers both cases: " usd " becomes "USD",
    // while "US1" gives none. The length was counted in bytes, and any non-ASCII byte fails here.
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') return std::nullopt;
    }
    return out;
}

// The order of the checks decides which reason an event with several problems gets: a blank id is
// reported before a bad quantity, and both before anything about the price.
ValuationResult value_money_event(MoneyEvent event, store::Store& store, FxService& fx) {
    if (text::trim_unicode(event.external_id).empty()) {
        return needs_review(std::move(event), std::string(review::external_id_missing));
    }
    if (event.quantity < 1 || event.quantity > kMaxQuantity) {
        return needs_review(std::move(event), std::string(review::quantity_invalid));
    }
    if (!is_money_kind(event.type)) return value_membership(std::move(event), store);
    return value_money(std::move(event), fx);
}

}  // namespace korvanel::runtime
