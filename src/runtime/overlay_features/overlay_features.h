// The overlay features' entry for the program's start-up (spin wheel, goals,
// leaderboard), beside the other features' (runtime/features.h), and the two
// publications the engine's refresh and the routes share.
#pragma once

#include <memory>

#include "core/error.h"
#include "runtime/features.h"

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

}  // namespace korvanel::runtime::overlay_features
