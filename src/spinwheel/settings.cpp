// The spin wheel settings document: reading, the two writers and the
// validator that yields the normal form.
#include <algorithm>
#include <array>
#include <set>

#include "core/decimal.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/document_table_json.h"
#include "core/text.h"
#include "spinwheel/settings_table.h"
#include "spinwheel/spinwheel.h"

namespace korvanel::spinwheel {

namespace {

using document::field;
using tables::kAppearance;
using tables::kItem;
using tables::kSettings;
using tables::kWheel;

// The table row for an item's id, looked up at compile time. normalize_id takes its bounds from
// here and validate_settings its error code.
constexpr auto& kItemId = field<SpinWheelItem>(kItem, "id");

// Each row of kItem names a member, so the callback for rows without one has nothing to do.
Result<SpinWheelItem> read_item(JsonReader& r) {
    SpinWheelItem item;
    KV_TRY_STATUS(document::read_fields<SpinWheelItem>(r, kItem, item, [](const auto&) { return ok_status(); }));
    KV_TRY_STATUS(r.finish());
    return item;
}

// Takes the threshold as plain text without judging it; canonical_threshold does that when the
// settings are validated.
Result<SpinWheel> read_wheel(JsonReader& r) {
    SpinWheel wheel;
    KV_TRY_STATUS(r.required("id", wheel.id));
    KV_TRY_STATUS(r.required("enabled", wheel.enabled));
    // Both spellings fill the same member. With both present the second read would silently
    // replace the first, so the pair is refused as a duplicate.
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
    return document::write_fields<SpinWheelItem>(kItem, item, [](const auto&) { return OrderedJson(); });
}

// The callback supplies the values of rows that have no member pointer. Whatever isn't
// "appearance" is written as the wheel list, so another record or list row in kSettings needs its
// own branch here and in read_settings.
OrderedJson ordered(const SpinWheelSettings& s) {
    return document::write_fields<SpinWheelSettings>(kSettings, s, [&](const auto& f) {
        if (f.key == "appearance")
            return document::write_fields<SpinWheelAppearance>(kAppearance, s.appearance,
                                                               [](const auto&) { return OrderedJson(); });
        OrderedJson wheels = OrderedJson::array();
        for (const auto& w : s.wheels) {
            // "items" is the one row of kWheel without a member, so this callback doesn't need to
            // look at the key.
            wheels.push_back(document::write_fields<SpinWheel>(kWheel, w, [&](const auto&) {
                OrderedJson items = OrderedJson::array();
                for (const auto& item : w.items) items.push_back(ordered(item));
                return items;
            }));
        }
        return wheels;
    });
}

// A whole number 1..10^15 in canonical digits, or none.
std::optional<std::string> canonical_threshold(std::string_view text) {
    // Equal amounts come out as equal text: " 50000 " and "5e4" both become "50000".
    // validate_settings relies on this to find duplicates by comparing strings.
    const std::string trimmed = text::trim_unicode(text);
    auto value = Decimal::parse_plain_or_scientific(trimmed);
    if (!value.ok()) return std::nullopt;
    static const Decimal kMax = Decimal::from_int64(tables::kThresholdMaxVnd);
    // Zero, negative, fractional and too large values all give the same empty result, so the
    // caller can't tell them apart.
    if (value->is_negative() || value->is_zero() || !value->is_integer() || *value > kMax) return std::nullopt;
    return value->normalized().to_string();
}

}  // namespace

SpinWheelSettings default_settings() { return SpinWheelSettings{}; }

// Turns JSON into the structure without normalizing it: ids, thresholds and colours stay as
// written until validate_settings has run.
Result<SpinWheelSettings> read_settings(const Json& value) {
    KV_TRY(auto r, JsonReader::open(value, "struct SpinWheelSettings"));
    r.refuse_null();
    SpinWheelSettings s;
    KV_TRY_STATUS(document::read_fields<SpinWheelSettings>(r, kSettings, s, [&](const auto& f) -> Status {
        if (f.key == "appearance") {
            KV_TRY(auto appearance, r.optional_record(f.key, "struct SpinWheelAppearance"));
            // Without an appearance record the default words already in `s` stay.
            if (appearance) {
                KV_TRY_STATUS(document::read_fields<SpinWheelAppearance>(*appearance, kAppearance, s.appearance,
                                                                         [](const auto&) { return ok_status(); }));
                KV_TRY_STATUS(appearance->finish());
            }
            return ok_status();
        }
        // Reached for every key handed to the callback other than "appearance", which with the
        // present table means "wheels".
        KV_TRY(auto wheels, r.record_list(f.key, "struct SpinWheel", false));
        for (auto& wr : wheels) {
            KV_TRY(auto wheel, read_wheel(wr));
            s.wheels.push_back(std::move(wheel));
        }
        return ok_status();
    }));
    KV_TRY_STATUS(r.finish());
    return s;
}

Result<SpinWheelSettings> read_settings_text(std::string_view text) {
    KV_TRY(auto value, parse_json(text, 64));
    return read_settings(value);
}

std::string to_text(const SpinWheelSettings& settings) { return write_ordered(ordered(settings)); }

// Goes through text because ordered() builds an OrderedJson, a different type from Json. Both
// forms thus come from the same tables.
Json to_json(const SpinWheelSettings& settings) { return Json::parse(write_sorted(ordered(settings))); }

Json to_json(const SpinWheelItem& item) { return Json::parse(write_sorted(ordered(item))); }

// Serves wheels and items alike: the item row's bounds are used for both, so they must stay equal
// to those of the wheel's id row. A blank text gives a different id on each call, so the result
// has to be stored.
std::optional<std::string> normalize_id(std::string_view text) {
    std::string trimmed = text::trim_unicode(text);
    if (trimmed.empty()) return new_uuid_v4();
    // The bounds check takes a record rather than a bare string, so the id travels in an otherwise
    // empty item.
    SpinWheelItem probe;
    probe.id = std::move(trimmed);
    if (!document::within_bounds(kItemId, probe)) return std::nullopt;
    return std::move(probe.id);
}

// Works on its own copy and rewrites each value before checking it. The order of the checks
// decides which code is reported when several things are wrong, and an error returns no partly
// normalized settings.
Result<SpinWheelSettings> validate_settings(SpinWheelSettings s) {
    KV_TRY_STATUS(document::check_field(field<SpinWheelSettings>(kSettings, "schemaVersion"), s));
    KV_TRY_STATUS(document::check_field(field<SpinWheelSettings>(kSettings, "resultHoldSeconds"), s));
    constexpr std::array<std::string_view, 1> kAppearanceCode = {tables::kAppearanceInvalid};
    KV_TRY_STATUS(document::check_fields<SpinWheelAppearance>(kAppearance, kAppearanceCode, s.appearance));
    constexpr auto& wheels = field<SpinWheelSettings>(kSettings, "wheels");
    // Comes before the loop, so an oversized list is refused without going through its wheels.
    if (!document::list_fits(wheels, s.wheels.size())) return Error::coded(wheels.code);
    constexpr auto& wheel_id = field<SpinWheel>(kWheel, "id");
    constexpr auto& items = field<SpinWheel>(kWheel, "items");
    std::set<std::string> wheel_ids;
    std::set<std::string> thresholds;
    for (auto& wheel : s.wheels) {
        auto id = normalize_id(wheel.id);
        // The insert fails on an id already seen. Ids are compared after trimming, so " a " and
        // "a" collide.
        if (!id || !wheel_ids.insert(*id).second) return Error::coded(wheel_id.code);
        wheel.id = std::move(*id);
        auto threshold = canonical_threshold(wheel.threshold_vnd);
        if (!threshold) return Error::coded("spinwheel_threshold_invalid");
        // Two wheels with the same threshold are refused even if one is disabled, so in validated
        // settings wheel_for_amount never meets a tie.
        if (!thresholds.insert(*threshold).second) return Error::coded("spinwheel_threshold_duplicate");
        wheel.threshold_vnd = std::move(*threshold);
        if (!document::list_fits(items, wheel.items.size())) return Error::coded(items.code);
        // Created anew for each wheel: item ids must be unique within their wheel, but two wheels
        // may use the same one.
        std::set<std::string> item_ids;
        std::int64_t slots = 0;
        for (auto& item : wheel.items) {
            auto item_id = normalize_id(item.id);
            if (!item_id || !item_ids.insert(*item_id).second) return Error::coded(kItemId.code);
            item.id = std::move(*item_id);
            // Collapsed before the check, so a label of nothing but spaces becomes empty and fails
            // the minimum length of 1.
            item.label = text::collapse_whitespace(item.label);
            KV_TRY_STATUS(document::check_field(field<SpinWheelItem>(kItem, "label"), item));
            KV_TRY_STATUS(document::check_field(field<SpinWheelItem>(kItem, "weight"), item));
            // Added only after the weight passed its check. With at most 200 items of at most 100
            // each, the sum can't exceed 20000 and doesn't overflow.
            slots += item.weight;
            std::string color = text::trim_unicode(item.color);
            // Changes ASCII letters only and doesn't depend on the locale: "#ff00aa" becomes
            // "#FF00AA".
            std::transform(color.begin(), color.end(), color.begin(),
                           [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
            item.color = std::move(color);
            KV_TRY_STATUS(document::check_field(field<SpinWheelItem>(kItem, "color"), item));
        }
        // Four items of weight 90 make exactly 360 and pass; one more of weight 1 is refused. This
        // also bounds the layout that slot_layout builds for the wheel.
        if (slots > tables::kMaxSlots) return Error::coded("spinwheel_slot_count_exceeded");
    }
    // Thresholds are whole numbers up to 10^15, so they order as int64.
    std::stable_sort(s.wheels.begin(), s.wheels.end(), [](const SpinWheel& a, const SpinWheel& b) {
        // Compared as numbers because text order would put "100000" before "50000". stoll can't
        // throw here, as each threshold has been replaced by its canonical digits in the loop
        // above.
        return std::stoll(a.threshold_vnd) < std::stoll(b.threshold_vnd);
    });
    return s;
}

}  // namespace korvanel::spinwheel
