// The donation-music feature's entry for the program's start-up: it opens
// the job journal with its audit file and the music engine under the data
// root, clears staging folders an interrupted install left, and stops a
// running install at shutdown.
#pragma once

#include <memory>

#include "runtime/features.h"

namespace korvanel::runtime::music {

void register_feature();
std::shared_ptr<Feature> make_feature();

}  // namespace korvanel::runtime::music
