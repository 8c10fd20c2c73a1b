// The fundraising goal: the per-session settings document (the goal total,
// the checkpoints and the look of the two overlay parts), its validator that
// yields the normal form, where the checkpoints stand at a session total, and
// the served progress record with the session total and the reached
// checkpoints. Pure; the store keeps the reached state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel::goals {

struct GoalTheme {
    std::string template_name = "neon";
    std::string mode = "dark";
    std::string accent = "pink";
    std::string gray = "mauve";
    std::string background = "transparent";
    std::string accent_color;
    std::string gray_color;
    std::string background_color;
    bool show_card = true;
    std::string font_family = "Manrope";
    std::int64_t primary_font_size_px = 18;
    std::int64_t secondary_font_size_px = 16;
    friend bool operator==(const GoalTheme&, const GoalTheme&) = default;
};

struct GoalCheckpoint {
    std::string id;
    std::string amount_vnd;
    std::string label;
    friend bool operator==(const GoalCheckpoint&, const GoalCheckpoint&) = default;
};

struct GoalSettings {
    std::int64_t schema_version = 1;
    bool enabled = false;
    std::string total_goal_vnd = "1000000";
    std::int64_t items_per_page = 5;
    std::int64_t seconds_per_page = 10;
    GoalTheme progress_theme;
    GoalTheme checkpoints_theme;
    std::vector<GoalCheckpoint> checkpoints;
    friend bool operator==(const GoalSettings&, const GoalSettings&) = default;
};

struct GoalCheckpointState {
    std::string checkpoint_id;
    std::string reached_at;
};

struct GoalProgress {
    GoalSettings settings;
    std::string current_total_vnd = "0";
    std::vector<GoalCheckpointState> checkpoint_states;
};

GoalSettings default_goal_settings();

// Every key may be missing (the default's value); a theme present must carry
// template, mode, accent, gray and background. JSON reader errors otherwise.
Result<GoalSettings> read_goal_settings(const nlohmann::json& value);
Result<GoalSettings> read_goal_settings_text(std::string_view text);
// Compact text in the document's key order.
std::string to_text(const GoalSettings& settings);
std::string to_text(const GoalProgress& progress);
// Sorted keys, for payloads and larger documents.
nlohmann::json to_json(const GoalProgress& progress);

bool is_valid_theme(const GoalTheme& theme);
// The normal form (collapsed labels, amounts in normal form, checkpoints by
// amount), or the first failing check's code as the whole message.
Result<GoalSettings> validate_goal_settings(GoalSettings settings);

// Where the checkpoints stand at the session total (the sum of its
// per-source totals): the checkpoints reached, which keep the moment they
// were first reached, and the stored ids to forget, those no longer in the
// settings and those above the total again. A total or an amount that is not
// decimal text fails the whole standing.
struct CheckpointStanding {
    std::string current_total_vnd;
    std::vector<std::string> reached;
    std::vector<std::string> forgotten;
};
Result<CheckpointStanding> checkpoint_standing(const GoalSettings& settings,
                                               const std::vector<std::string>& source_totals,
                                               const std::vector<std::string>& stored_ids);

}  // namespace korvanel::goals
