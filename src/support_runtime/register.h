// The support feature's entry for the program's start-up (runtime/features.h):
// it builds the support state (an invalid support DSN stops the start),
// starts the delivery worker and the automatic connector reports, and sees
// every connector status.
#pragma once

#include <memory>

#include "runtime/features.h"

namespace korvanel::system {
struct SupportState;
}

namespace korvanel::runtime::support {

void register_feature();
std::shared_ptr<Feature> make_feature();

// The support reports' state (outbox, pause, delivery) kept by this
// runtime's support feature: none without the feature, or before its start.
std::shared_ptr<system::SupportState> support_state_of(const AppRuntime& rt);

}  // namespace korvanel::runtime::support
