// The overlay features' entry for the program's start-up (spin wheel, goals,
// leaderboard), beside the other features' (runtime/features.h), and the two
// publications the engine's refresh and the routes share.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "leaderboard/leaderboard.h"
#include "runtime/features.h"
#include "store/overlay_features.h"

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::runtime::overlay_features {

void register_feature();
std::shared_ptr<Feature> make_feature();

// Loads the active session's goal state and publishes "goals.updated"; a
// failed load publishes nothing and is the answer.
Status publish_goals_updated(AppRuntime& rt);
// The same for the leaderboard ("leaderboard.updated").
Status publish_leaderboard_updated(AppRuntime& rt);

// The active session's donor totals kept in memory: built once from the
// session's counted donations, then given only the donations recorded
// since, so a republication on a long session ranks from memory instead of
// reading and folding every donation again. Anything else that touches the
// counted donations (an approval, a removal, a cleared or imported history,
// a revaluation, another connection's write) makes the next load build the
// totals again (store::features::read_leaderboard_changes). Its answer is
// always the one store::features::load_leaderboard gives.
class LeaderboardStandings {
public:
    Result<leaderboard::Leaderboard> load(store::Store& store, std::string_view session_id);
    // How often the totals were built from all the session's donations.
    std::uint64_t rebuilds_for_tests() const;

private:
    mutable std::mutex mutex_;
    std::optional<store::features::LeaderboardReadMark> mark_;  // none: build again
    leaderboard::DonorTotals totals_;
    std::uint64_t rebuilds_ = 0;
};

// The active session's leaderboard from the overlay feature's standings, or
// read whole where the runtime has none (a runtime without the feature, or
// one that was never started).
Result<leaderboard::Leaderboard> current_leaderboard(AppRuntime& rt);

}  // namespace korvanel::runtime::overlay_features
