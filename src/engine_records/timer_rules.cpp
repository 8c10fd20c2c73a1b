/*
 * Writes the conversion rules as text or JSON and reads them back. All writing starts from
 * ordered_rule, which fixes the key order: to_text prints that form, and to_json parses the
 * printed text again to get sorted keys. All reading ends in read_timer, read_reduction or
 * read_snapshot, which stop at the first failure. The timer rule's keys are spelled out by hand,
 * while the reduction rule's come from its field table.
 */
#include "engine_records/timer_rules.h"

#include <utility>

#include "core/document_table_json.h"
#include "engine_records/reduction_rule_table.h"

namespace korvanel::runtime {

namespace {

// The order of assignment is the order in the text, because the ordered object keeps insertion
// order; moving a line here changes what to_text returns.
OrderedJson ordered_rule(const TimerRuleConfig& rule) {
    OrderedJson out = OrderedJson::object();
    out["vndPerUnit"] = rule.vnd_per_unit;
    out["secondsPerUnit"] = rule.seconds_per_unit;
    if (!rule.multipliers.empty()) {
        OrderedJson map = OrderedJson::object();
        for (const auto& [key, value] : rule.multipliers) map[key] = value;  // std::map: byte order
        out["multipliers"] = std::move(map);
    }
    if (!rule.bonuses.empty()) {
        OrderedJson list = OrderedJson::array();
        for (const auto& bonus : rule.bonuses) {
            OrderedJson step = OrderedJson::object();
            step["thresholdVnd"] = bonus.threshold_vnd;
            step["bonusSeconds"] = bonus.bonus_seconds;
            list.push_back(std::move(step));
        }
        out["bonuses"] = std::move(list);
    }
    return out;
}

// Walks the same table as read_reduction, so the keys written and the keys read cannot drift
// apart.
OrderedJson ordered_rule(const ReductionRuleConfig& rule) {
    return document::write_fields<ReductionRuleConfig>(tables::kReductionRule, rule,
                                                       [](const auto&) { return OrderedJson(); });
}

OrderedJson ordered_rule(const EventRuleSnapshot& snapshot) {
    OrderedJson out = OrderedJson::object();
    out["timerRule"] = ordered_rule(snapshot.timer_rule);
    out["reductionRule"] = ordered_rule(snapshot.reduction_rule);
    return out;
}

// Checks shape and JSON types only: the VND texts, the multipliers and the order of the thresholds
// come through as given. Refusing null is set before the first read because it governs the reads
// after it.
Result<TimerRuleConfig> read_timer(JsonReader r) {
    r.refuse_null();
    TimerRuleConfig rule;
    KV_TRY_STATUS(r.required("vndPerUnit", rule.vnd_per_unit));
    KV_TRY_STATUS(r.required("secondsPerUnit", rule.seconds_per_unit));
    KV_TRY_STATUS(r.optional("multipliers", rule.multipliers));
    // A null list is refused by hand before record_list is asked for it. In the array form bonuses
    // is the fourth value, so ["10000",60,{},null] is refused here, while ["10000",60,{}] passes
    // as having none. The size and contains tests come first so that indexing meets an existing
    // element.
    if (r.positional() ? r.value().size() > 3 && r.value()[3].is_null()
                       : r.value().contains("bonuses") && r.value()["bonuses"].is_null()) {
        return r.field_error("bonuses", "json_wrong_type", "invalid type: null, expected a sequence");
    }
    KV_TRY(auto steps, r.record_list("bonuses", "ThresholdBonus", false));
    for (auto& step : steps) {
        // Each step has its own reader, so the refusal of null set on the outer one is set again
        // here.
        step.refuse_null();
        ThresholdBonus bonus;
        KV_TRY_STATUS(step.required("thresholdVnd", bonus.threshold_vnd));
        KV_TRY_STATUS(step.required("bonusSeconds", bonus.bonus_seconds));
        KV_TRY_STATUS(step.finish());
        rule.bonuses.push_back(std::move(bonus));
    }
    KV_TRY_STATUS(r.finish());
    return rule;
}

Result<ReductionRuleConfig> read_reduction(JsonReader r) {
    r.refuse_null();
    // Starting from the defaults lets a missing key keep its default value, so {} reads as the
    // default rule.
    ReductionRuleConfig rule = default_reduction_rule();
    KV_TRY_STATUS(document::read_fields<ReductionRuleConfig>(r, tables::kReductionRule, rule,
                                                             [](const auto&) { return ok_status(); }));
    KV_TRY_STATUS(r.finish());
    return rule;
}

// Both parts are required. A bare timer rule therefore fails at timerRule, which is what sends
// read_stored_rule_snapshot on to its second attempt.
Result<EventRuleSnapshot> read_snapshot(JsonReader r) {
    r.refuse_null();
    EventRuleSnapshot snapshot;
    {
        KV_TRY(auto timer, r.required_record("timerRule", "TimerRuleConfig"));
        KV_TRY(snapshot.timer_rule, read_timer(std::move(timer)));
    }
    {
        KV_TRY(auto reduction, r.required_record("reductionRule", "ReductionRuleConfig"));
        KV_TRY(snapshot.reduction_rule, read_reduction(std::move(reduction)));
    }
    KV_TRY_STATUS(r.finish());
    return snapshot;
}

}  // namespace

TimerRuleConfig default_timer_rule() {
    return TimerRuleConfig{std::string(kStarterVndPerUnit), kStarterSecondsPerUnit, {}, {}};
}
// The values are the member initialisers in the header; changing one there also changes what
// read_reduction fills in for a missing key.
ReductionRuleConfig default_reduction_rule() { return ReductionRuleConfig{}; }

std::string to_text(const TimerRuleConfig& rule) { return write_ordered(ordered_rule(rule)); }
std::string to_text(const ReductionRuleConfig& rule) { return write_ordered(ordered_rule(rule)); }
std::string to_text(const EventRuleSnapshot& snapshot) { return write_ordered(ordered_rule(snapshot)); }

// nlohmann's default object type is a std::map, so converting the ordered
// form gives the byte-ordered keys that embedded payloads need.
Json to_json(const TimerRuleConfig& rule) { return Json::parse(write_ordered(ordered_rule(rule))); }
Json to_json(const ReductionRuleConfig& rule) { return Json::parse(write_ordered(ordered_rule(rule))); }
Json to_json(const EventRuleSnapshot& snapshot) { return Json::parse(write_ordered(ordered_rule(snapshot))); }

Result<TimerRuleConfig> read_timer_rule(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto r, JsonReader::open(doc, "TimerRuleConfig"));
    return read_timer(std::move(r));
}

Result<ReductionRuleConfig> read_reduction_rule(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto r, JsonReader::open(doc, "ReductionRuleConfig"));
    return read_reduction(std::move(r));
}

Result<EventRuleSnapshot> read_rule_snapshot(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto r, JsonReader::open(doc, "EventRuleSnapshot"));
    return read_snapshot(std::move(r));
}

// Starts from a value already parsed, then goes through the same checks as the text form.
Result<TimerRuleConfig> timer_rule_from_json(const Json& value) {
    KV_TRY(auto r, JsonReader::open(value, "TimerRuleConfig"));
    return read_timer(std::move(r));
}

Result<StoredRuleSnapshot> read_stored_rule_snapshot(std::string_view text) {
    auto snapshot = read_rule_snapshot(text);
    if (snapshot.ok()) return StoredRuleSnapshot{std::move(snapshot->timer_rule), std::move(snapshot->reduction_rule)};
    // For {"vndPerUnit":"10000","secondsPerUnit":60} the first read fails for want of timerRule
    // and this one succeeds. A real snapshot with a fault in its reductionRule also lands here,
    // and the error then speaks of the missing vndPerUnit, not of that fault.
    KV_TRY(auto timer, read_timer_rule(text));
    // The empty reduction rule tells an older row apart from a snapshot that holds the default
    // one.
    return StoredRuleSnapshot{std::move(timer), std::nullopt};
}

}  // namespace korvanel::runtime
