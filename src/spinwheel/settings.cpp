// The spin wheel settings document: reading, the two writers and the
// validator that yields the normal form.
#include <algorithm>
#include <array>
#include <set>

#include "core/decimal.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "spinwheel/spinwheel.h"

namespace korvanel::spinwheel {

namespace {

// Every appearance key with its words; the first word is the default.
struct AppearanceKey {
    std::string_view key;
    std::string SpinWheelAppearance::*field;
    std::array<std::string_view, 8> words;
    std::size_t count;
};

const AppearanceKey kAppearanceKeys[] = {
    {"template", &SpinWheelAppearance::template_name,
     {"classic", "neon", "carnival", "kawaii", "cyber", "royal", "glass", "retro"}, 8},
    {"pegStyle", &SpinWheelAppearance::peg_style, {"chrome", "pin", "gem", "bumper", "spike"}, 5},
    {"pointerStyle", &SpinWheelAppearance::pointer_style, {"needle", "spear", "crystal", "paddle", "chevron"}, 5},
    {"rimStyle", &SpinWheelAppearance::rim_style, {"double", "neon", "marquee", "minimal", "royal"}, 5},
    {"hubStyle", &SpinWheelAppearance::hub_style, {"button", "coin", "hex", "gem", "orbit"}, 5},
    {"separatorStyle", &SpinWheelAppearance::separator_style, {"light", "dark", "gold", "glow", "fine"}, 5},
};

constexpr std::size_t kMaxWheels = 32;
constexpr std::size_t kMaxItems = 200;
constexpr std::int64_t kMaxSlots = 360;
constexpr std::size_t kMaxLabel = 120;
constexpr std::size_t kMaxId = 80;


Result<SpinWheelItem> read_item(JsonReader& r) {
    SpinWheelItem item;
    KV_TRY_STATUS(r.required("id", item.id));
    KV_TRY_STATUS(r.required("label", item.label));
    KV_TRY_STATUS(r.required("weight", item.weight));
    KV_TRY_STATUS(r.required("color", item.color));
    KV_TRY_STATUS(r.finish());
    return item;
}

Result<SpinWheel> read_wheel(JsonReader& r) {
    SpinWheel wheel;
    KV_TRY_STATUS(r.required("id", wheel.id));
    KV_TRY_STATUS(r.required("enabled", wheel.enabled));
    if (r.value().is_object() && r.value().contains("mergeAdjacentSlots") &&
        r.value().contains("merge_adjacent_slots")) {
        return r.field_error("mergeAdjacentSlots", "json_duplicate_field", "duplicate field `mergeAdjacentSlots`");
    }
    KV_TRY_STATUS(r.optional("mergeAdjacentSlots", wheel.merge_adjacent_slots));
    if (r.value().is_object()) KV_TRY_STATUS(r.optional("merge_adjacent_slots", wheel.merge_adjacent_slots));
    KV_TRY_STATUS(r.required("thresholdVnd", wheel.threshold_vnd));
    KV_TRY(auto items, r.record_list("items", "struct SpinWheelItem", true));
    for (auto& ir : items) {
        KV_TRY(auto item, read_item(ir));
        wheel.items.push_back(std::move(item));
    }
    return wheel;
}

OrderedJson ordered(const SpinWheelItem& item) {
    OrderedJson o = OrderedJson::object();
    o["id"] = item.id;
    o["label"] = item.label;
    o["weight"] = item.weight;
    o["color"] = item.color;
    return o;
}

OrderedJson ordered(const SpinWheelSettings& s) {
    OrderedJson o = OrderedJson::object();
    o["schemaVersion"] = s.schema_version;
    o["enabled"] = s.enabled;
    o["syncWithNotifications"] = s.sync_with_notifications;
    o["resultHoldSeconds"] = s.result_hold_seconds;
    OrderedJson a = OrderedJson::object();
    for (const auto& k : kAppearanceKeys) a[std::string(k.key)] = s.appearance.*k.field;
    o["appearance"] = std::move(a);
    OrderedJson wheels = OrderedJson::array();
    for (const auto& w : s.wheels) {
        OrderedJson wj = OrderedJson::object();
        wj["id"] = w.id;
        wj["enabled"] = w.enabled;
        wj["mergeAdjacentSlots"] = w.merge_adjacent_slots;
        wj["thresholdVnd"] = w.threshold_vnd;
        OrderedJson items = OrderedJson::array();
        for (const auto& item : w.items) items.push_back(ordered(item));
        wj["items"] = std::move(items);
        wheels.push_back(std::move(wj));
    }
    o["wheels"] = std::move(wheels);
    return o;
}

bool id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A whole number 1..10^15 in canonical digits, or none.
std::optional<std::string> canonical_threshold(std::string_view text) {
    const std::string trimmed = text::trim_unicode(text);
    auto value = Decimal::parse_plain_or_scientific(trimmed);
    if (!value.ok()) return std::nullopt;
    static const Decimal kMax = Decimal::from_int64(1'000'000'000'000'000);
    if (value->is_negative() || value->is_zero() || !value->is_integer() || *value > kMax) return std::nullopt;
    return value->normalized().to_string();
}

bool hex_color_upper(std::string_view s) {
    if (s.size() != 7 || s[0] != '#') return false;
    return std::all_of(s.begin() + 1, s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

SpinWheelSettings default_settings() { return SpinWheelSettings{}; }

Result<SpinWheelSettings> read_settings(const Json& value) {
    KV_TRY(auto r, JsonReader::open(value, "struct SpinWheelSettings"));
    r.refuse_null();
    SpinWheelSettings s;
    KV_TRY_STATUS(r.optional("schemaVersion", s.schema_version));
    KV_TRY_STATUS(r.optional("enabled", s.enabled));
    KV_TRY_STATUS(r.optional("syncWithNotifications", s.sync_with_notifications));
    KV_TRY_STATUS(r.optional("resultHoldSeconds", s.result_hold_seconds));
    KV_TRY(auto appearance, r.optional_record("appearance", "struct SpinWheelAppearance"));
    if (appearance) {
        for (const auto& k : kAppearanceKeys) KV_TRY_STATUS(appearance->optional(k.key, s.appearance.*k.field));
        KV_TRY_STATUS(appearance->finish());
    }
    KV_TRY(auto wheels, r.record_list("wheels", "struct SpinWheel", false));
    for (auto& wr : wheels) {
        KV_TRY(auto wheel, read_wheel(wr));
        s.wheels.push_back(std::move(wheel));
    }
    KV_TRY_STATUS(r.finish());
    return s;
}

Result<SpinWheelSettings> read_settings_text(std::string_view text) {
    KV_TRY(auto value, parse_json(text, 64));
    return read_settings(value);
}

std::string to_text(const SpinWheelSettings& settings) { return write_ordered(ordered(settings)); }

Json to_json(const SpinWheelSettings& settings) { return Json::parse(write_sorted(ordered(settings))); }

Json to_json(const SpinWheelItem& item) { return Json::parse(write_sorted(ordered(item))); }

std::optional<std::string> normalize_id(std::string_view text) {
    std::string trimmed = text::trim_unicode(text);
    if (trimmed.empty()) return new_uuid_v4();
    if (trimmed.size() > kMaxId || !std::all_of(trimmed.begin(), trimmed.end(), id_char)) return std::nullopt;
    return trimmed;
}

Result<SpinWheelSettings> validate_settings(SpinWheelSettings s) {
    if (s.schema_version != 1) return Error::coded("spinwheel_schema_version_unsupported");
    if (s.result_hold_seconds < 1 || s.result_hold_seconds > 30) return Error::coded("spinwheel_result_hold_seconds_invalid");
    for (const auto& k : kAppearanceKeys) {
        const std::string& word = s.appearance.*k.field;
        if (std::find(k.words.begin(), k.words.begin() + k.count, word) == k.words.begin() + k.count) {
            return Error::coded("spinwheel_appearance_invalid");
        }
    }
    if (s.wheels.size() > kMaxWheels) return Error::coded("spinwheel_count_exceeded");
    std::set<std::string> wheel_ids;
    std::set<std::string> thresholds;
    for (auto& wheel : s.wheels) {
        auto id = normalize_id(wheel.id);
        if (!id || !wheel_ids.insert(*id).second) return Error::coded("spinwheel_id_invalid_or_duplicate");
        wheel.id = std::move(*id);
        auto threshold = canonical_threshold(wheel.threshold_vnd);
        if (!threshold) return Error::coded("spinwheel_threshold_invalid");
        if (!thresholds.insert(*threshold).second) return Error::coded("spinwheel_threshold_duplicate");
        wheel.threshold_vnd = std::move(*threshold);
        if (wheel.items.size() > kMaxItems) return Error::coded("spinwheel_item_count_exceeded");
        std::set<std::string> item_ids;
        std::int64_t slots = 0;
        for (auto& item : wheel.items) {
            auto item_id = normalize_id(item.id);
            if (!item_id || !item_ids.insert(*item_id).second) return Error::coded("spinwheel_item_id_invalid_or_duplicate");
            item.id = std::move(*item_id);
            item.label = text::collapse_whitespace(item.label);
            if (item.label.empty() || text::code_point_count(item.label) > kMaxLabel) {
                return Error::coded("spinwheel_item_label_invalid");
            }
            if (item.weight < 1 || item.weight > 100) return Error::coded("spinwheel_item_weight_invalid");
            slots += item.weight;
            std::string color = text::trim_unicode(item.color);
            std::transform(color.begin(), color.end(), color.begin(),
                           [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
            if (!hex_color_upper(color)) return Error::coded("spinwheel_item_color_invalid");
            item.color = std::move(color);
        }
        if (slots > kMaxSlots) return Error::coded("spinwheel_slot_count_exceeded");
    }
    // Thresholds are whole numbers up to 10^15, so they order as int64.
    std::stable_sort(s.wheels.begin(), s.wheels.end(), [](const SpinWheel& a, const SpinWheel& b) {
        return std::stoll(a.threshold_vnd) < std::stoll(b.threshold_vnd);
    });
    return s;
}

}  // namespace korvanel::spinwheel
