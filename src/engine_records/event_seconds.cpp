/*
 * Works out how many seconds a money event adds to or takes from a timer. calculate_event_seconds
 * picks the rule, seconds_for_amount does the arithmetic in decimals before converting to 64-bit
 * integers, and a matching reduction pattern flips the signs afterwards. Errors keep bad input
 * apart from overflow, because refused_amount turns only overflow into a refusal of the amount.
 * The gift tests at the end depend on function pointers held in one global, which must be
 * registered before they can answer true.
 */
#include "engine_records/event_seconds.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/decimal.h"
#include "core/refusals.h"
#include "core/text.h"
#include "engine_records/refusals.h"

namespace korvanel::runtime {

namespace {

Error seconds_error(std::string message) { return Error("seconds_invalid", std::move(message)); }
// Seconds too large to compute are refused under a code of their own, so the
// page says so whatever the sentence.
Error seconds_overflow(std::string_view sentence) { return Error("seconds_overflow", std::string(sentence)); }

// Keeps the parser's sentence but replaces its code with "seconds_invalid", which refused_amount
// passes on untouched.
Result<Decimal> read_number(std::string_view text, std::string_view label) {
    auto value = parse_decimal(text, label);
    if (!value.ok()) return seconds_error(value.error().message());
    return *value;
}

// The exact floor of a / b for b > 0: the division rounds to 28 fraction
// digits, which could lift a quotient just under a whole number onto it, so
// the candidate is checked back against the product.
Result<Decimal> floor_quotient(const Decimal& a, const Decimal& b) {
    auto q = a.div(b);
    if (!q.ok()) return seconds_overflow(seconds_refusals::kCalculatedOutOfRange);
    Decimal units = q->floor();
    auto back = units.mul(b);
    // If a quotient just under 5 was rounded up to 5, then 5 x b is more than a, and the answer
    // becomes 4.
    if (back.ok() && *back > a) {
        auto lower = units.sub(Decimal::from_int64(1));
        if (!lower.ok()) return seconds_overflow(seconds_refusals::kCalculatedOutOfRange);
        units = *lower;
    }
    return units;
}

Result<Decimal> multiplier_for(const MoneyEvent& event, const TimerRuleConfig& rule) {
    const std::string type(to_string(event.type));
    // Ordered from the narrowest key to the widest. A "gift_membership" from "youtube" tries
    // "youtube:gift_membership", "gift_membership", "youtube" and then "default".
    const std::array<std::string, 4> candidates{event.source + ":" + type, type, event.source, "default"};
    for (const auto& key : candidates) {
        auto it = rule.multipliers.find(key);
        if (it == rule.multipliers.end()) continue;
        // The first key present decides, even when its value does not read.
        KV_TRY(auto factor, read_number(it->second, "multiplier"));
        if (factor.is_negative()) return seconds_error("multiplier must be non-negative");
        return factor;
    }
    return Decimal::from_int64(1);
}

// Guards g_reader, which is set and copied as a whole. Callers work on their copy, so the reader's
// functions run without this lock held.
std::mutex g_reader_mutex;
WebChatReader g_reader;

}  // namespace

Result<EventSeconds> seconds_for_amount(const MoneyEvent& event, const EventValuation& valuation,
                                        const TimerRuleConfig& rule) {
    KV_TRY(auto amount, read_number(valuation.amount_vnd, "amountVnd"));
    KV_TRY(auto per_unit, read_number(rule.vnd_per_unit, "vndPerUnit"));
    if (amount.is_negative()) return seconds_error("amountVnd must be non-negative");
    // floor_quotient needs a divisor above zero, so zero is refused here along with negative
    // values.
    if (per_unit.is_negative() || per_unit.is_zero()) return seconds_error("vndPerUnit must be positive");
    if (rule.seconds_per_unit < 0) return seconds_error("secondsPerUnit must be non-negative");

    KV_TRY(auto factor, multiplier_for(event, rule));
    auto weighted = amount.mul(factor);
    if (!weighted.ok()) return seconds_overflow(seconds_refusals::kCalculatedOutOfRange);
    // The floor comes after the factor. With 50,000 VND, a factor of 1.5 and 10,000 per unit,
    // 75,000 / 10,000 = 7.5 gives 7 units, and at 60 seconds each that is 420. Flooring before the
    // factor would start from 5 units.
    KV_TRY(auto units, floor_quotient(*weighted, per_unit));
    // The product is what must fit in 64 bits, not the units: any number of
    // units at 0 seconds each is 0 seconds.
    auto base = units.mul(Decimal::from_int64(rule.seconds_per_unit));
    if (!base.ok()) return seconds_overflow(seconds_refusals::kCalculatedOutOfRange);
    auto base_seconds = base->to_int64();
    if (!base_seconds.ok()) return seconds_overflow(seconds_refusals::kCalculatedOutOfRange);
    EventSeconds out;
    out.base_seconds = *base_seconds;

    // Steps are taken by ascending threshold (unreadable ones sort as 0, then
    // fail when read), and every step reached counts.
    std::vector<std::pair<Decimal, const ThresholdBonus*>> steps;
    // The steps point into rule.bonuses, so sorting them leaves the caller's rule as it was.
    steps.reserve(rule.bonuses.size());
    for (const auto& bonus : rule.bonuses) {
        auto t = parse_decimal(bonus.threshold_vnd, "threshold");
        steps.emplace_back(t.ok() ? *t : Decimal(), &bonus);
    }
    std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [unused, bonus] : steps) {
        // Read before the comparison, so an unreadable threshold fails the whole calculation
        // however small the amount is.
        KV_TRY(auto threshold, read_number(bonus->threshold_vnd, "threshold"));
        // Compares the plain amount, not the one weighted by the multiplier. With steps of 30
        // seconds at 20,000 and 60 seconds at 50,000, an amount of 50,000 reaches both and earns
        // 90.
        if (amount < threshold) continue;
        // Signed overflow is undefined in C++, so the builtin reports it instead of letting the
        // sum wrap.
        if (__builtin_add_overflow(out.bonus_seconds, bonus->bonus_seconds, &out.bonus_seconds)) {
            return seconds_overflow(seconds_refusals::kBonusOverflow);
        }
    }
    if (__builtin_add_overflow(out.base_seconds, out.bonus_seconds, &out.total_seconds) || out.total_seconds < 0) {
        return seconds_overflow(seconds_refusals::kCalculatedOutOfRange);
    }
    return out;
}

bool reduction_rule_matches(const MoneyEvent& event, const ReductionRuleConfig& rule) {
    // An empty pattern would be found in every message, so it has to be ruled out before the
    // search. The message test also guards the dereferences below.
    if (!rule.enabled || !is_money_kind(event.type) || rule.pattern.empty() || !event.message) return false;
    if (rule.case_sensitive) return event.message->find(rule.pattern) != std::string::npos;
    return text::to_lower_full(*event.message).find(text::to_lower_full(rule.pattern)) != std::string::npos;
}

Result<EventSeconds> calculate_event_seconds(const MoneyEvent& event, const EventValuation& valuation,
                                             const TimerRuleConfig& timer_rule,
                                             const ReductionRuleConfig& reduction_rule) {
    if (!reduction_rule_matches(event, reduction_rule)) return seconds_for_amount(event, valuation, timer_rule);
    // The two empty members mean no multipliers and no bonus steps, so the factor is 1. At 10,000
    // per unit and 60 seconds per unit, 30,000 VND becomes 180 seconds, then -180 below.
    const TimerRuleConfig own{reduction_rule.vnd_per_unit, reduction_rule.seconds_per_unit, {}, {}};
    KV_TRY(auto seconds,
           seconds_for_amount(event, valuation, reduction_rule.same_as_timer_rule ? timer_rule : own));
    // Each part is 0 or more here, so negating cannot overflow.
    seconds.base_seconds = -seconds.base_seconds;
    seconds.bonus_seconds = -seconds.bonus_seconds;
    seconds.total_seconds = -seconds.total_seconds;
    seconds.reason = "reduction pattern " + reduction_rule.pattern;
    return seconds;
}

// A bare "seconds_overflow" is not matched here, so a calculation error has to pass through
// refused_amount first.
bool is_amount_refusal(const Error& error) {
    return error.code() == seconds_refusals::kAmountTooLarge.code ||
           error.code() == core_refusals::kAmountTooManyDigits.code;
}

Error refused_amount(Error seconds_error) {
    if (seconds_error.code() != "seconds_overflow") return seconds_error;
    return document::refused(seconds_refusals::kAmountTooLarge).with_cause(std::move(seconds_error));
}

void set_web_chat_reader(WebChatReader reader) {
    std::lock_guard hold(g_reader_mutex);
    g_reader = reader;
}

WebChatReader web_chat_reader() {
    std::lock_guard hold(g_reader_mutex);
    return g_reader;
}

bool is_youtube_web_bow_gift(const MoneyEvent& event) {
    const WebChatReader reader = web_chat_reader();
    if (reader.jewel_gift_image == nullptr || !event.message) return false;
    // Only the presence of a picture matters, not which one. The text comparison is
    // case-sensitive.
    return reader.jewel_gift_image(event).has_value() && text::trim_unicode(*event.message) == "sent Bow";
}

bool is_youtube_web_gift_purchase(const MoneyEvent& event) {
    if (event.source != "youtube" || event.type != MoneyEventType::gift_membership) return false;
    // A level made only of white space counts as no level.
    if (event.membership_level && !text::trim_unicode(*event.membership_level).empty()) return false;
    if (event.original_money) return false;
    const WebChatReader reader = web_chat_reader();
    // Both functions are needed, one to find the renderer and one to map it. Without either, the
    // answer is false.
    if (reader.find_renderer == nullptr || reader.map_money_item == nullptr) return false;
    constexpr std::string_view gift_kind = "liveChatSponsorshipsGiftPurchaseAnnouncementRenderer";
    const auto found = reader.find_renderer(event.raw);
    if (!found || found->first != gift_kind) return false;
    // The reader's own mapping of the renderer must give back this very event.
    Json wrapped = Json::object();
    wrapped[found->first] = found->second;
    const auto mapped = reader.map_money_item(wrapped);
    // A payload that maps to nothing gives false, and so does one differing in a single field,
    // such as a quantity of 5 stored against 10 in the payload.
    return mapped && mapped->external_id == event.external_id && mapped->occurred_at == event.occurred_at &&
           mapped->quantity == event.quantity && mapped->donor.id == event.donor.id;
}

}  // namespace korvanel::runtime
