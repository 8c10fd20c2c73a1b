#include "chat_effects/settings.h"

#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "store/feature_settings.h"
#include "store/store.h"

namespace korvanel::chat_effects {
namespace {

constexpr std::array<std::string_view, 4> kAreaKeys = {"x", "y", "w", "h"};
constexpr std::array<std::string_view, 29> kRuleKeys = {
    "id",        "name",     "enabled",  "trigger",       "pattern", "caseSensitive",
    "audience",  "source",   "content",  "imageId",       "soundId", "mode",
    "launchSide", "collisions", "bounce", "count",        "countMode", "duration",
    "size",      "sizeVariation", "speed", "spread",      "rotation", "opacity",
    "stagger",   "volume",   "cooldown", "userCooldown",  "area"};
constexpr std::array<std::string_view, 4> kSettingsKeys = {"enabled", "firstMatch", "maxActive", "rules"};

constexpr std::array<std::string_view, 8> kTriggers = {"any_emoji", "member_emoji", "emoji", "contains",
                                                       "exact", "starts_with", "word", "any_message"};
constexpr std::array<std::string_view, 5> kPatternTriggers = {"emoji", "contains", "exact", "starts_with",
                                                              "word"};
constexpr std::array<std::string_view, 3> kAudiences = {"everyone", "members", "moderators"};
constexpr std::array<std::string_view, 5> kSources = {"any", "youtube_web", "youtube", "streamlabs",
                                                      "onecomme"};
constexpr std::array<std::string_view, 2> kContents = {"chat", "image"};
constexpr std::array<std::string_view, 28> kModes = {
    "float",  "rain",       "snow",        "bounce",      "corners",   "side_throw",    "fountain",
    "jump",   "jump_fade",  "shooting_star", "confetti",  "burst",     "spiral",        "orbit",
    "wave",   "parade",     "random",      "fixed",       "pulse",     "fireworks",     "swirl",
    "random_float", "random_drift", "corners_drop", "side_drop", "fountain_drop", "jump_drop", "leaves"};
constexpr std::array<std::string_view, 3> kLaunchSides = {"both", "left", "right"};
constexpr std::array<std::string_view, 2> kCountModes = {"per_emoji", "per_message"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    for (auto v : list)
        if (v == value) return true;
    return false;
}

// The shared reader skips keys it does not know; these records refuse them.
template <std::size_t N>
Status refuse_unknown_keys(const JsonReader& reader, std::string_view record,
                           const std::array<std::string_view, N>& keys) {
    if (!reader.value().is_object()) return ok_status();
    for (const auto& [key, _] : reader.value().items()) {
        if (one_of(keys, key)) continue;
        std::string expected;
        for (auto k : keys) {
            if (!expected.empty()) expected += ", ";
            expected += "`" + std::string(k) + "`";
        }
        std::string path = reader.path().empty() ? key : reader.path() + "." + key;
        return Error("json_unknown_field", path + ": unknown field `" + key + "` in " + std::string(record) +
                                               ", expected one of " + expected);
    }
    return ok_status();
}

Status read_u32(JsonReader& r, std::string_view key, std::uint32_t& out) {
    std::uint64_t wide = out;
    KV_TRY_STATUS(r.optional(key, wide));
    if (wide > std::numeric_limits<std::uint32_t>::max())
        return r.field_error(key, "json_wrong_type", "integer out of range for u32");
    out = static_cast<std::uint32_t>(wide);
    return ok_status();
}


bool finite_in(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool bad_media_id(const std::string& id) {
    return id.size() > 256 || id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
           store::features::contains_control_character(id);
}

Status validate_rule(const EmoteWallRule& r, std::unordered_set<std::string_view>& ids) {
    if (r.id.empty() || r.id.size() > 64 || !ids.insert(r.id).second || r.name.size() > 160 ||
        r.pattern.size() > 512)
        return Error::coded("emote_wall_rule");
    if (!one_of(kTriggers, r.trigger)) return Error::coded("emote_wall_trigger");
    if (!one_of(kAudiences, r.audience) || !one_of(kSources, r.source)) return Error::coded("emote_wall_source");
    if (!one_of(kContents, r.content) || !one_of(kModes, r.mode)) return Error::coded("emote_wall_mode");
    if (!one_of(kLaunchSides, r.launch_side) || !finite_in(r.bounce, 0, 100)) return Error::coded("emote_wall_motion");
    if (bad_media_id(r.image_id) || bad_media_id(r.sound_id)) return Error::coded("emote_wall_media");
    struct Range {
        double value, lo, hi;
    };
    const Range ranges[] = {{r.duration, 0.4, 30}, {r.size, 16, 400},    {r.size_variation, 0, 80},
                            {r.speed, 0.2, 3},     {r.spread, 0, 100},   {r.rotation, 0, 720},
                            {r.opacity, 5, 100},   {r.stagger, 0, 1},    {r.volume, 0, 100},
                            {r.cooldown, 0, 300},  {r.user_cooldown, 0, 3600}};
    if (r.count < 1 || r.count > 40 || !one_of(kCountModes, r.count_mode)) return Error::coded("emote_wall_range");
    for (const auto& range : ranges)
        if (!finite_in(range.value, range.lo, range.hi)) return Error::coded("emote_wall_range");
    const auto& a = r.area;
    if (!finite_in(a.x, 0, 100) || !finite_in(a.y, 0, 100) || !finite_in(a.w, 1, 100) || !finite_in(a.h, 1, 100) ||
        a.x + a.w > 100.001 || a.y + a.h > 100.001)
        return Error::coded("emote_wall_area");
    if (r.enabled) {
        if (one_of(kPatternTriggers, r.trigger) && text::trim_unicode(r.pattern).empty())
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

EmoteWallRule default_rule() {
    EmoteWallRule rule;
    rule.id = new_uuid_v4();
    return rule;
}

Result<EmoteWallArea> read_area(JsonReader& r) {
    r.refuse_null();
    KV_TRY_STATUS(refuse_unknown_keys(r, "EmoteWallArea", kAreaKeys));
    EmoteWallArea a;
    KV_TRY_STATUS(r.optional("x", a.x));
    KV_TRY_STATUS(r.optional("y", a.y));
    KV_TRY_STATUS(r.optional("w", a.w));
    KV_TRY_STATUS(r.optional("h", a.h));
    KV_TRY_STATUS(r.finish());
    return a;
}

Result<EmoteWallRule> read_rule(JsonReader& r) {
    r.refuse_null();
    KV_TRY_STATUS(refuse_unknown_keys(r, "EmoteWallRule", kRuleKeys));
    EmoteWallRule rule;
    std::optional<std::string> id;
    KV_TRY_STATUS(r.optional("id", id));
    rule.id = id ? *id : new_uuid_v4();
    KV_TRY_STATUS(r.optional("name", rule.name));
    KV_TRY_STATUS(r.optional("enabled", rule.enabled));
    KV_TRY_STATUS(r.optional("trigger", rule.trigger));
    KV_TRY_STATUS(r.optional("pattern", rule.pattern));
    KV_TRY_STATUS(r.optional("caseSensitive", rule.case_sensitive));
    KV_TRY_STATUS(r.optional("audience", rule.audience));
    KV_TRY_STATUS(r.optional("source", rule.source));
    KV_TRY_STATUS(r.optional("content", rule.content));
    KV_TRY_STATUS(r.optional("imageId", rule.image_id));
    KV_TRY_STATUS(r.optional("soundId", rule.sound_id));
    KV_TRY_STATUS(r.optional("mode", rule.mode));
    KV_TRY_STATUS(r.optional("launchSide", rule.launch_side));
    KV_TRY_STATUS(r.optional("collisions", rule.collisions));
    KV_TRY_STATUS(r.optional("bounce", rule.bounce));
    KV_TRY_STATUS(read_u32(r, "count", rule.count));
    KV_TRY_STATUS(r.optional("countMode", rule.count_mode));
    KV_TRY_STATUS(r.optional("duration", rule.duration));
    KV_TRY_STATUS(r.optional("size", rule.size));
    KV_TRY_STATUS(r.optional("sizeVariation", rule.size_variation));
    KV_TRY_STATUS(r.optional("speed", rule.speed));
    KV_TRY_STATUS(r.optional("spread", rule.spread));
    KV_TRY_STATUS(r.optional("rotation", rule.rotation));
    KV_TRY_STATUS(r.optional("opacity", rule.opacity));
    KV_TRY_STATUS(r.optional("stagger", rule.stagger));
    KV_TRY_STATUS(r.optional("volume", rule.volume));
    KV_TRY_STATUS(r.optional("cooldown", rule.cooldown));
    KV_TRY_STATUS(r.optional("userCooldown", rule.user_cooldown));
    KV_TRY(auto area, r.optional_record("area", "EmoteWallArea"));
    if (area) {
        KV_TRY(rule.area, read_area(*area));
    }
    KV_TRY_STATUS(r.finish());
    return rule;
}

Result<EmoteWallSettings> read_settings(JsonReader& r) {
    r.refuse_null();
    KV_TRY_STATUS(refuse_unknown_keys(r, "EmoteWallSettings", kSettingsKeys));
    EmoteWallSettings s;
    KV_TRY_STATUS(r.optional("enabled", s.enabled));
    KV_TRY_STATUS(r.optional("firstMatch", s.first_match));
    KV_TRY_STATUS(read_u32(r, "maxActive", s.max_active));
    KV_TRY(auto rules, r.record_list("rules", "EmoteWallRule", false));
    for (auto& rule_reader : rules) {
        KV_TRY(auto rule, read_rule(rule_reader));
        s.rules.push_back(std::move(rule));
    }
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
Result<EmoteWallSettings> settings_from_text(std::string_view text) {
    return from_text(text, "EmoteWallSettings", [](JsonReader& r) { return read_settings(r); });
}
Result<EmoteWallRule> rule_from_text(std::string_view text) {
    return from_text(text, "EmoteWallRule", [](JsonReader& r) { return read_rule(r); });
}

OrderedJson to_json(const EmoteWallArea& a) {
    return OrderedJson{{"x", a.x}, {"y", a.y}, {"w", a.w}, {"h", a.h}};
}

OrderedJson to_json(const EmoteWallRule& r) {
    OrderedJson o = OrderedJson::object();
    o["id"] = r.id;
    o["name"] = r.name;
    o["enabled"] = r.enabled;
    o["trigger"] = r.trigger;
    o["pattern"] = r.pattern;
    o["caseSensitive"] = r.case_sensitive;
    o["audience"] = r.audience;
    o["source"] = r.source;
    o["content"] = r.content;
    o["imageId"] = r.image_id;
    o["soundId"] = r.sound_id;
    o["mode"] = r.mode;
    o["launchSide"] = r.launch_side;
    o["collisions"] = r.collisions;
    o["bounce"] = r.bounce;
    o["count"] = r.count;
    o["countMode"] = r.count_mode;
    o["duration"] = r.duration;
    o["size"] = r.size;
    o["sizeVariation"] = r.size_variation;
    o["speed"] = r.speed;
    o["spread"] = r.spread;
    o["rotation"] = r.rotation;
    o["opacity"] = r.opacity;
    o["stagger"] = r.stagger;
    o["volume"] = r.volume;
    o["cooldown"] = r.cooldown;
    o["userCooldown"] = r.user_cooldown;
    o["area"] = to_json(r.area);
    return o;
}

OrderedJson to_json(const EmoteWallSettings& s) {
    OrderedJson rules = OrderedJson::array();
    for (const auto& r : s.rules) rules.push_back(to_json(r));
    OrderedJson o = OrderedJson::object();
    o["enabled"] = s.enabled;
    o["firstMatch"] = s.first_match;
    o["maxActive"] = s.max_active;
    o["rules"] = std::move(rules);
    return o;
}

OrderedJson to_json(const EmoteWallSaved& saved) {
    OrderedJson o = OrderedJson::object();
    o["revision"] = saved.revision;
    o["settings"] = to_json(saved.settings);
    return o;
}

std::string to_text(const EmoteWallSaved& saved) { return write_ordered(to_json(saved)); }

Status validate_emote_wall_settings(const EmoteWallSettings& settings) {
    if (settings.rules.size() > kMaxRules || settings.max_active < 10 || settings.max_active > 160)
        return Error::coded("emote_wall_limits");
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
