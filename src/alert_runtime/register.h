// The alerts feature's entry for the program's start-up, beside the other
// features' (runtime/features.h): registered before the runtime is built,
// started with the features, before any connector task runs.
#pragma once

#include <memory>

#include "alert_runtime/alert_runtime.h"
#include "runtime/features.h"

namespace korvanel::runtime::alerts {

void register_feature();
// The feature itself, for a runtime a test builds.
std::shared_ptr<Feature> make_feature(std::shared_ptr<async::Clock> clock, Synthesizer synthesize);

}  // namespace korvanel::runtime::alerts
