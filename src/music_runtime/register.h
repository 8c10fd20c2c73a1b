// The donation-music feature's entry for the program's start-up: it opens
// the job journal with its audit file and the music engine under the data
// root, clears staging folders an interrupted install left, and stops a
// running install at shutdown.
#pragma once

#include <memory>

#include "runtime/features.h"

namespace korvanel::runtime::music {

struct MusicState;

void register_feature();
std::shared_ptr<Feature> make_feature();
// The feature over a state of the caller's (the tests that put the music
// into a runtime of their own, with members they fill themselves).
std::shared_ptr<Feature> feature_over(std::shared_ptr<MusicState> state);

}  // namespace korvanel::runtime::music
