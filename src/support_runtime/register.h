// The support feature's entry for the program's start-up (runtime/features.h):
// it builds the support state (an invalid support DSN stops the start),
// starts the delivery worker and the automatic connector reports, and sees
// every connector status.
#pragma once

#include <memory>

#include "runtime/features.h"

namespace korvanel::runtime::support {

void register_feature();
std::shared_ptr<Feature> make_feature();

}  // namespace korvanel::runtime::support
