#include "chat_effects/settings.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "chat_effects/settings_table.h"
#include "core/document_table_json.h"
#include "core/json.h"
#include "core/text.h"
#include "store/feature_settings.h"
#include "store/store.h"

namespace korvanel::chat_effects {
namespace {

Status validate_rule(const EmoteWallRule& r, std::unordered_set<std::string_view>& ids) {
    KV_TRY_STATUS(document::check_fields<EmoteWallRule>(tables::kRule, tables::kRuleCheckOrder, r, &ids));
    const auto& a = r.area;
    if (!document::check_fields<EmoteWallArea>(tables::kArea, tables::kRuleCheckOrder, a).ok() ||
        a.x + a.w > tables::kAreaEdge || a.y + a.h > tables::kAreaEdge)
        return Error::coded("emote_wall_area");
    if (r.enabled) {
        if (std::ranges::find(tables::kPatternTriggers, r.trigger) != tables::kPatternTriggers.end() &&
            text::trim_unicode(r.pattern).empty())
            return Error::coded("emote_wall_pattern_required");
        if (r.content == "image" && r.image_id.empty()) return Error::coded("emote_wall_image_required");
    }
    return ok_status();
}

template <class Read>
auto from_text(std::string_view text, std::string record, Read read) -> decltype(read(std::declval<JsonReader&>())) {
    KV_TRY(auto doc, parse_json_document(text));
    KV_TRY(auto reader, JsonReader::open(doc, std::move(record)));
    reader.refuse_null();
    return read(reader);
}

}  // namespace

Result<EmoteWallArea> read_area(JsonReader& r) {
    r.refuse_null();
    KV_TRY_STATUS(document::refuse_unknown_keys<EmoteWallArea>(r, "EmoteWallArea", tables::kArea));
    EmoteWallArea a;
    KV_TRY_STATUS(document::read_fields<EmoteWallArea>(r, tables::kArea, a, [](const auto&) { return ok_status(); }));
    KV_TRY_STATUS(r.finish());
    return a;
}

Result<EmoteWallRule> read_rule(JsonReader& r) {
    r.refuse_null();
    KV_TRY_STATUS(document::refuse_unknown_keys<EmoteWallRule>(r, "EmoteWallRule", tables::kRule));
    EmoteWallRule rule;
    KV_TRY_STATUS(document::read_fields<EmoteWallRule>(r, tables::kRule, rule, [&](const auto&) -> Status {
        KV_TRY(auto area, r.optional_record("area", "EmoteWallArea"));
        if (area) {
            KV_TRY(rule.area, read_area(*area));
        }
        return ok_status();
    }));
    KV_TRY_STATUS(r.finish());
    return rule;
}

Result<EmoteWallSettings> read_settings(JsonReader& r) {
    r.refuse_null();
    KV_TRY_STATUS(document::refuse_unknown_keys<EmoteWallSettings>(r, "EmoteWallSettings", tables::kSettings));
    EmoteWallSettings s;
    KV_TRY_STATUS(document::read_fields<EmoteWallSettings>(r, tables::kSettings, s, [&](const auto&) -> Status {
        KV_TRY(auto rules, r.record_list("rules", "EmoteWallRule", false));
        for (auto& rule_reader : rules) {
            KV_TRY(auto rule, read_rule(rule_reader));
            s.rules.push_back(std::move(rule));
        }
        return ok_status();
    }));
    KV_TRY_STATUS(r.finish());
    return s;
}

Result<EmoteWallSaved> read_saved(JsonReader& r) {
    r.refuse_null();
    EmoteWallSaved saved;
    KV_TRY_STATUS(r.required("revision", saved.revision));
    KV_TRY(auto settings, r.required_record("settings", "EmoteWallSettings"));
    KV_TRY(saved.settings, read_settings(settings));
    KV_TRY_STATUS(r.finish());
    return saved;
}

Result<EmoteWallSaved> saved_from_text(std::string_view text) {
    return from_text(text, "EmoteWallSaved", [](JsonReader& r) { return read_saved(r); });
}

OrderedJson to_json(const EmoteWallArea& a) {
    return document::write_fields<EmoteWallArea>(tables::kArea, a, [](const auto&) { return OrderedJson(); });
}

OrderedJson to_json(const EmoteWallRule& r) {
    return document::write_fields<EmoteWallRule>(tables::kRule, r, [&](const auto&) { return to_json(r.area); });
}

OrderedJson to_json(const EmoteWallSettings& s) {
    return document::write_fields<EmoteWallSettings>(tables::kSettings, s, [&](const auto&) {
        OrderedJson rules = OrderedJson::array();
        for (const auto& r : s.rules) rules.push_back(to_json(r));
        return rules;
    });
}

OrderedJson to_json(const EmoteWallSaved& saved) {
    OrderedJson o = OrderedJson::object();
    o["revision"] = saved.revision;
    o["settings"] = to_json(saved.settings);
    return o;
}

std::string to_text(const EmoteWallSaved& saved) { return write_ordered(to_json(saved)); }

Status validate_emote_wall_settings(const EmoteWallSettings& settings) {
    constexpr auto& rules = document::field<EmoteWallSettings>(tables::kSettings, "rules");
    if (!document::list_fits(rules, settings.rules.size())) return Error::coded(rules.code);
    KV_TRY_STATUS(document::check_fields<EmoteWallSettings>(tables::kSettings, std::array{rules.code}, settings));
    std::unordered_set<std::string_view> ids;
    for (const auto& rule : settings.rules) KV_TRY_STATUS(validate_rule(rule, ids));
    return ok_status();
}

Status validate_single_rule(const EmoteWallRule& rule) {
    EmoteWallSettings one;
    one.rules.push_back(rule);
    return validate_emote_wall_settings(one);
}

Result<std::optional<EmoteWallSaved>> get_emote_wall_settings(store::Store& store, std::string_view key) {
    KV_TRY(auto text, store::get_setting_text(store, key));
    if (!text) return std::optional<EmoteWallSaved>{};
    KV_TRY(auto saved, saved_from_text(*text));
    return std::optional<EmoteWallSaved>(std::move(saved));
}

Status put_emote_wall_settings(store::Store& store, std::string_view key, const EmoteWallSaved& saved) {
    return store::put_setting_text(store, key, to_text(saved));
}

}  // namespace korvanel::chat_effects
