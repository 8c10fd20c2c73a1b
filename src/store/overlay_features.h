// The store's side of the spin wheel, the goal and the leaderboard: spins
// recorded with a snapshot of their wheel, the spin history, the reached
// goal checkpoints kept in step with the session total, and the ranking of
// the session's donors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "goals/goals.h"
#include "leaderboard/leaderboard.h"
#include "spinwheel/spinwheel.h"
#include "store/connection.h"

namespace korvanel::store {

class Store;

// Under the lock: true when inserted, false when the donation has its spin
// already (one spin per donation); every other failure is an error.
Result<bool> insert_spin(Store& store, std::string_view session_id, const spinwheel::SpinRecord& record);
// The donation's donor name trimmed; none for no row, no name or a blank one.
Result<std::optional<std::string>> donor_name(Store& store, std::string_view donation_id, std::string_view session_id);
// The session's spins without previews, newest first; limit clamped to 1..500.
Result<std::vector<spinwheel::SpinHistoryEntry>> spin_history(Store& store, std::string_view session_id,
                                                              std::int64_t limit);

}  // namespace korvanel::store

namespace korvanel::store::features {

// The session's spin wheel document, validated (held connection).
Result<spinwheel::SpinWheelSettings> load_spinwheel(Db& db, std::string_view session_id);
// The same in two steps, for a reader that keeps what it read: the stored
// text (none: the default applies), then the document it reads as; a text
// that does not read fails with its key.
Result<std::optional<std::string>> spinwheel_text(Store& store, std::string_view session_id);
Result<spinwheel::SpinWheelSettings> spinwheel_from_text(std::string_view session_id,
                                                         const std::optional<std::string>& text);
// Validates first (nothing written on a failure), stores the normal form.
Result<spinwheel::SpinWheelSettings> save_spinwheel(Store& store, std::string_view session_id,
                                                    spinwheel::SpinWheelSettings settings);

// The spin a donation draws, or none (no wheel reached, or the donation has
// its spin already).
Result<std::optional<spinwheel::SpinRecord>> record_donation_spin(Store& store, std::string_view session_id,
                                                                   std::string_view donation_id,
                                                                   std::string_view amount_vnd);
// The same with the settings the caller already holds: the store is not
// touched when no wheel is reached.
Result<std::optional<spinwheel::SpinRecord>> record_donation_spin(Store& store, std::string_view session_id,
                                                                   const spinwheel::SpinWheelSettings& settings,
                                                                   std::string_view donation_id,
                                                                   std::string_view amount_vnd);
// A preview spin on the wheel with exactly this id, or none when the
// settings are off or the wheel is off, missing or without items.
Result<std::optional<spinwheel::SpinRecord>> record_spin(Store& store, std::string_view session_id,
                                                          std::string_view wheel_id);

// Inside the caller's transaction: keeps goal_checkpoint_state in step with
// the session total and answers the progress.
Result<goals::GoalProgress> evaluate_goal_checkpoints(Db& db, std::string_view session_id);
// One BEGIN IMMEDIATE each; a failure leaves the stored state as it was.
Result<goals::GoalProgress> load_goal_state(Store& store, std::string_view session_id);
Result<goals::GoalProgress> save_goal_settings(Store& store, std::string_view session_id,
                                               goals::GoalSettings settings);

// Settings (the default while none is stored) with the ranked donors.
Result<leaderboard::Leaderboard> load_leaderboard(Store& store, std::string_view session_id);
Result<leaderboard::Leaderboard> load_leaderboard(Db& db, std::string_view session_id);
// Validates, writes and reloads in one transaction: a reload that fails
// rolls the write back, so an answered failure changed nothing.
Result<leaderboard::Leaderboard> save_leaderboard_settings(Store& store, std::string_view session_id,
                                                           const leaderboard::LeaderboardSettings& settings);

// Where a keeper of running standings got to: the connection it read from,
// the other connections' commits seen, and the session. Opaque to callers.
struct LeaderboardReadMark {
    std::string connection;
    std::int64_t data_version = 0;
    std::int64_t history_changes = 0;
    std::string session_id;
    std::int64_t last_note = 0;
};

// What changed in the counted donations since a mark, read under the lock
// together with the settings, so both come from one state.
struct LeaderboardChanges {
    leaderboard::LeaderboardSettings settings;
    // True: `rows` are all the session's counted donations and the totals
    // are to be built again from them; false: `rows` are only the counted
    // donations recorded since the mark.
    bool from_start = true;
    std::vector<leaderboard::DonationRow> rows;
    LeaderboardReadMark mark;
};

// The counted donations recorded since `since` (none: all of them). Every
// insert into the donations on the store's connection is noted as it
// happens, in the writer's own transaction (so a rolled-back write is never
// noted); any update of a column the standings read, any delete, a commit by
// another connection, another connection or another session answers all the
// rows again, and so does a mark whose notes another keeper already took.
Result<LeaderboardChanges> read_leaderboard_changes(Store& store, std::string_view session_id,
                                                    const std::optional<LeaderboardReadMark>& since);

}  // namespace korvanel::store::features
