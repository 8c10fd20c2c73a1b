// The wheel a donation reaches, the slot layout, the draw, and the spin
// records.
#include <array>
#include <cstring>
#include <limits>

#include "core/decimal.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/secure_random.h"
#include "spinwheel/spinwheel.h"

namespace korvanel::spinwheel {

namespace {

// Looks at the number of items, not their weights. A wheel whose weights are all zero passes here
// and is refused later by select_item.
bool can_spin(const SpinWheel& wheel) { return wheel.enabled && !wheel.items.empty(); }

}  // namespace

// In each round every counter grows by its item's weight, and the largest takes the slot and pays
// back the total, so the counters sum to zero again. Weights [3,1] run: 3,1 gives item 0; 2,2
// gives item 0; 1,3 gives item 1; 4,0 gives item 0. The layout is [0,0,1,0], with each item
// holding as many slots as its weight.
std::vector<std::size_t> slot_layout(const std::vector<SpinWheelItem>& items) {
    std::int64_t total = 0;
    for (const auto& item : items) {
        if (item.weight > 0) total += item.weight;
    }
    std::vector<std::size_t> layout;
    // No weight above zero means no slots; callers must expect an empty layout.
    if (total == 0) return layout;
    layout.reserve(static_cast<std::size_t>(total));
    std::vector<std::int64_t> counters(items.size(), 0);
    for (std::int64_t slot = 0; slot < total; ++slot) {
        std::size_t best = 0;
        // `best` starts at 0, which may be an item without weight. The flag makes the first item
        // with weight the candidate, whatever its counter holds.
        bool found = false;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].weight <= 0) continue;
            counters[i] += items[i].weight;
            // Strictly greater, so the lower index wins a tie. The layout therefore depends on
            // nothing but the items and their order.
            if (!found || counters[i] > counters[best]) {
                best = i;
                found = true;
            }
        }
        layout.push_back(best);
        counters[best] -= total;
    }
    return layout;
}

// The byte order of the copy doesn't matter, because every bit is equally random. A failure of the
// source is passed on and never replaced by a weaker value.
Result<std::uint64_t> system_random_u64() {
    std::array<std::uint8_t, 8> bytes{};
    KV_TRY_STATUS(platform::fill_secure_random(bytes));
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), bytes.size());
    return value;
}

Result<std::uint64_t> draw_slot(std::uint64_t n, const RandomSource& random) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The largest multiple of n that fits. Taking the remainder of values above it would favour
    // the low slots. For n = 360 the remainder of kMax is 15, so just the top 16 values are drawn
    // again.
    const std::uint64_t limit = kMax - (kMax % n);
    // The number of draws has no fixed bound; a failing random source ends the loop with its
    // error.
    while (true) {
        KV_TRY(std::uint64_t r, random());
        if (r < limit) return r % n;
    }
}

// Draws a slot rather than an item, which makes an item's chance its weight divided by the sum of
// the positive weights. The record takes copies of the wheel's values and its whole item list, so
// later edits to the settings don't alter a spin already made.
Result<SpinRecord> select_item(const SpinWheel& wheel, std::string_view amount_vnd,
                               std::optional<std::string> donation_id, std::optional<std::string> donor_name,
                               bool preview, const RandomSource& random) {
    const auto layout = slot_layout(wheel.items);
    // Must come before the draw, since draw_slot divides by the number of slots.
    if (layout.empty()) return Error("spinwheel_has_no_items", "spinwheel_has_no_items");
    KV_TRY(std::uint64_t slot, draw_slot(layout.size(), random));
    const std::size_t index = layout[slot];
    if (index >= wheel.items.size()) return Error("spinwheel_selected_item_missing", "spinwheel_selected_item_missing");
    const auto& item = wheel.items[index];
    SpinRecord record;
    record.id = new_uuid_v4();
    record.wheel_id = wheel.id;
    record.merge_adjacent_slots = wheel.merge_adjacent_slots;
    record.threshold_vnd = wheel.threshold_vnd;
    record.amount_vnd = std::string(amount_vnd);
    record.donation_id = std::move(donation_id);
    record.donor_name = std::move(donor_name);
    record.preview = preview;
    record.selected_item_id = item.id;
    record.selected_item_label = item.label;
    record.selected_item_color = item.color;
    // The position in the layout, not the item's index: with weights [3,1], slot 2 belongs to item
    // 1. Running slot_layout over the recorded items gives the same layout again, so their order
    // has to be kept.
    record.selected_slot = slot;
    record.items = wheel.items;
    record.created_at = time::format_rfc3339_shortest(time::now_utc_precise());
    return record;
}

Result<std::optional<SpinWheel>> wheel_for_amount(const SpinWheelSettings& settings, std::string_view amount_vnd) {
    // Tested before the amount is read, so while the settings are disabled even an unreadable
    // amount gives an empty result and no error.
    if (!settings.enabled) return std::optional<SpinWheel>{};
    auto read = Decimal::parse_plain_or_scientific(amount_vnd);
    if (!read.ok()) return Error("decimal_invalid", "invalid amount");
    const Decimal amount = *read;
    const SpinWheel* best = nullptr;
    // Has a meaning only once `best` is set, which is why the comparison below tests the pointer
    // first.
    Decimal best_threshold;
    for (const auto& wheel : settings.wheels) {
        if (!can_spin(wheel)) continue;
        auto threshold = Decimal::parse_plain_or_scientific(wheel.threshold_vnd);
        if (!threshold.ok() || *threshold > amount) continue;
        // With thresholds 10000, 50000 and 100000, an amount of 60000 reaches the 50000 wheel. The
        // wheels needn't be sorted for this.
        if (best == nullptr || *threshold >= best_threshold) {
            best = &wheel;
            best_threshold = *threshold;
        }
    }
    if (best == nullptr) return std::optional<SpinWheel>{};
    return std::optional<SpinWheel>(*best);
}

// Thresholds play no part here, so a wheel can be previewed whatever amount it asks for.
std::optional<SpinWheel> preview_wheel(const SpinWheelSettings& settings, std::string_view wheel_id) {
    if (!settings.enabled) return std::nullopt;
    for (const auto& wheel : settings.wheels) {
        if (wheel.id == wheel_id && can_spin(wheel)) return wheel;
    }
    return std::nullopt;
}

std::map<std::string, std::string> wheel_thresholds(const SpinWheelSettings& settings) {
    std::map<std::string, std::string> out;
    // If two wheels share an id, the later one's threshold stays.
    for (const auto& wheel : settings.wheels) out[wheel.id] = wheel.threshold_vnd;
    return out;
}

Json to_json(const SpinRecord& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["wheelId"] = r.wheel_id;
    j["mergeAdjacentSlots"] = r.merge_adjacent_slots;
    j["thresholdVnd"] = r.threshold_vnd;
    j["amountVnd"] = r.amount_vnd;
    j["donationId"] = r.donation_id ? Json(*r.donation_id) : Json(nullptr);
    if (r.donor_name) j["donorName"] = *r.donor_name;
    j["preview"] = r.preview;
    j["selectedItemId"] = r.selected_item_id;
    j["selectedItemLabel"] = r.selected_item_label;
    j["selectedItemColor"] = r.selected_item_color;
    j["selectedSlot"] = r.selected_slot;
    Json items = Json::array();
    for (const auto& item : r.items) items.push_back(to_json(item));
    j["items"] = std::move(items);
    j["createdAt"] = r.created_at;
    return j;
}

Json to_json(const SpinHistoryEntry& e) {
    Json j = Json::object();
    j["id"] = e.id;
    j["wheelId"] = e.wheel_id;
    j["thresholdVnd"] = e.threshold_vnd;
    j["amountVnd"] = e.amount_vnd;
    if (e.donation_id) j["donationId"] = *e.donation_id;
    if (e.donor_name) j["donorName"] = *e.donor_name;
    j["selectedItemId"] = e.selected_item_id;
    j["selectedItemLabel"] = e.selected_item_label;
    j["selectedItemColor"] = e.selected_item_color;
    j["selectedSlot"] = e.selected_slot;
    j["createdAt"] = e.created_at;
    return j;
}

// Writes what history_entry_from_row reads back. An absent donor is stored as null, which isn't a
// string, so the history then falls back to the name in the row.
std::string wheel_snapshot_text(const SpinRecord& record) {
    Json items = Json::array();
    for (const auto& item : record.items) items.push_back(to_json(item));
    Json snapshot = Json::object();
    snapshot["donorName"] = record.donor_name ? Json(*record.donor_name) : Json(nullptr);
    snapshot["items"] = std::move(items);
    snapshot["schemaVersion"] = 1;
    snapshot["thresholdVnd"] = record.threshold_vnd;
    return write_sorted(snapshot);
}

// Prefers what the snapshot recorded at the time of the spin and fills gaps from the row or the
// current settings. A bad slot or creation time refuses the whole entry, while a damaged snapshot
// only loses its own values.
Result<SpinHistoryEntry> history_entry_from_row(const SpinRow& row,
                                                const std::map<std::string, std::string>& current_thresholds) {
    // The last argument turns exceptions off: text that isn't JSON yields a discarded value, which
    // is then treated like a missing snapshot.
    const Json snapshot = Json::parse(row.wheel_snapshot, nullptr, false);
    const bool has_snapshot = !snapshot.is_discarded() && snapshot.is_object();
    SpinHistoryEntry e;
    e.id = row.id;
    e.wheel_id = row.wheel_id;
    e.amount_vnd = row.amount_vnd;
    // The key is tested first because indexing a const object with a missing key is undefined. If
    // neither the snapshot nor the current settings know a threshold, the entry's stays empty.
    if (has_snapshot && snapshot.contains("thresholdVnd") && snapshot["thresholdVnd"].is_string()) {
        e.threshold_vnd = snapshot["thresholdVnd"].get<std::string>();
    } else if (auto it = current_thresholds.find(row.wheel_id); it != current_thresholds.end()) {
        e.threshold_vnd = it->second;
    }
    // A name in the snapshot, even a blank one, is never replaced by the
    // donation's current name: the spin showed what it showed.
    std::optional<std::string> name;
    if (has_snapshot && snapshot.contains("donorName") && snapshot["donorName"].is_string()) {
        name = snapshot["donorName"].get<std::string>();
    } else {
        name = row.donor_name;
    }
    if (name) {
        // A blank name has already won over the row's name by this point; trimming then makes it
        // absent from the entry.
        std::string trimmed = text::trim_unicode(*name);
        if (!trimmed.empty()) e.donor_name = std::move(trimmed);
    }
    // Checked ahead of the cast, which would turn -1 into 18446744073709551615.
    if (row.selected_slot < 0) return Error("spinwheel_selected_slot_invalid", "spinwheel selected slot invalid");
    e.selected_slot = static_cast<std::uint64_t>(row.selected_slot);
    auto created = time::parse_rfc3339(row.created_at);
    if (!created.ok()) {
        return Error("spinwheel_created_at_invalid", "spinwheel createdAt invalid").with_cause(created.error());
    }
    e.created_at = time::format_rfc3339_shortest(*created);
    e.donation_id = row.donation_id;
    e.selected_item_id = row.selected_item_id;
    e.selected_item_label = row.selected_item_label;
    e.selected_item_color = row.selected_item_color;
    return e;
}

}  // namespace korvanel::spinwheel
