// The spin wheel: its per-session settings document (wheels with tiers of
// donation thresholds and weighted prizes), the one validator that puts a
// document into its normal form, the choice of the wheel a donation reaches
// or a preview spins, the slot layout and the draw of a spin, and the two
// records that leave the program about spins. Pure apart from the system's
// random source and clock; the store validates every load and save with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel::spinwheel {

struct SpinWheelItem {
    std::string id;
    std::string label;
    std::int64_t weight = 0;
    std::string color;
    friend bool operator==(const SpinWheelItem&, const SpinWheelItem&) = default;
};

struct SpinWheel {
    std::string id;
    bool enabled = false;
    bool merge_adjacent_slots = false;
    std::string threshold_vnd;
    std::vector<SpinWheelItem> items;
    friend bool operator==(const SpinWheel&, const SpinWheel&) = default;
};

struct SpinWheelAppearance {
    std::string template_name = "classic";
    std::string peg_style = "chrome";
    std::string pointer_style = "needle";
    std::string rim_style = "double";
    std::string hub_style = "button";
    std::string separator_style = "light";
    friend bool operator==(const SpinWheelAppearance&, const SpinWheelAppearance&) = default;
};

struct SpinWheelSettings {
    std::int64_t schema_version = 1;
    bool enabled = false;
    bool sync_with_notifications = false;
    std::int64_t result_hold_seconds = 4;
    SpinWheelAppearance appearance;
    std::vector<SpinWheel> wheels;
    friend bool operator==(const SpinWheelSettings&, const SpinWheelSettings&) = default;
};

SpinWheelSettings default_settings();

// Readers: unknown keys skipped; wrong types, integers with a fraction and
// missing required keys make the document unreadable (the JSON reader's
// errors). "merge_adjacent_slots" is read as mergeAdjacentSlots.
Result<SpinWheelSettings> read_settings(const nlohmann::json& value);
Result<SpinWheelSettings> read_settings_text(std::string_view text);
// Compact text with keys in the document's own order (stored form, answers).
std::string to_text(const SpinWheelSettings& settings);
// Sorted keys, for payloads and larger documents.
nlohmann::json to_json(const SpinWheelSettings& settings);
nlohmann::json to_json(const SpinWheelItem& item);

// Trimmed id of 1..80 of [A-Za-z0-9_-]; a blank text becomes a fresh UUID.
std::optional<std::string> normalize_id(std::string_view text);
// The normal form, or the first failing check's code as the whole message.
// Validating a normal form again returns it unchanged.
Result<SpinWheelSettings> validate_settings(SpinWheelSettings settings);

// ---- Spins ----------------------------------------------------------------

struct SpinRecord {
    std::string id;
    std::string wheel_id;
    bool merge_adjacent_slots = false;
    std::string threshold_vnd;
    std::string amount_vnd;
    std::optional<std::string> donation_id;
    std::optional<std::string> donor_name;
    bool preview = false;
    std::string selected_item_id;
    std::string selected_item_label;
    std::string selected_item_color;
    std::uint64_t selected_slot = 0;
    std::vector<SpinWheelItem> items;
    std::string created_at;  // RFC 3339 UTC, "Z"
};

struct SpinHistoryEntry {
    std::string id;
    std::string wheel_id;
    std::string threshold_vnd;
    std::string amount_vnd;
    std::optional<std::string> donation_id;
    std::optional<std::string> donor_name;
    std::string selected_item_id;
    std::string selected_item_label;
    std::string selected_item_color;
    std::uint64_t selected_slot = 0;
    std::string created_at;
};

// One stored spin with the donation's current donor name.
struct SpinRow {
    std::string id;
    std::string wheel_id;
    std::string amount_vnd;
    std::string selected_item_id;
    std::string selected_item_label;
    std::string selected_item_color;
    std::int64_t selected_slot = 0;
    std::string wheel_snapshot;
    std::string created_at;
    std::optional<std::string> donor_name;
    std::optional<std::string> donation_id;
};

// Sorted keys; donationId null when absent, donorName left out when absent.
nlohmann::json to_json(const SpinRecord& record);
// Sorted keys; donationId and donorName left out when absent.
nlohmann::json to_json(const SpinHistoryEntry& entry);

// Smooth weighted round robin over the weights above zero: each slot holds
// an item index; weights [2,1] give [0,1,0].
std::vector<std::size_t> slot_layout(const std::vector<SpinWheelItem>& items);

// Eight random bytes as one value; the system's random source by default.
using RandomSource = std::function<Result<std::uint64_t>()>;
Result<std::uint64_t> system_random_u64();
// A uniform slot in 0..n-1 by rejection: values at or above the largest
// multiple of n are drawn again. n must be above 0.
Result<std::uint64_t> draw_slot(std::uint64_t n, const RandomSource& random);

Result<SpinRecord> select_item(const SpinWheel& wheel, std::string_view amount_vnd,
                               std::optional<std::string> donation_id, std::optional<std::string> donor_name,
                               bool preview, const RandomSource& random = system_random_u64);

// The enabled wheel with items and the largest threshold not above the
// amount (the later on a tie); none while the settings are disabled. An
// unreadable amount is an error; an unreadable threshold skips its wheel.
Result<std::optional<SpinWheel>> wheel_for_amount(const SpinWheelSettings& settings, std::string_view amount_vnd);
// The wheel a preview spins: the enabled wheel with items whose id is exactly
// `wheel_id`; none while the settings are disabled.
std::optional<SpinWheel> preview_wheel(const SpinWheelSettings& settings, std::string_view wheel_id);

// The wheels' current thresholds by id, for spins stored without their own.
std::map<std::string, std::string> wheel_thresholds(const SpinWheelSettings& settings);
Result<SpinHistoryEntry> history_entry_from_row(const SpinRow& row,
                                                const std::map<std::string, std::string>& current_thresholds);

// The snapshot stored with a spin: {donorName, items, schemaVersion, thresholdVnd}.
std::string wheel_snapshot_text(const SpinRecord& record);

}  // namespace korvanel::spinwheel
