// The throwing sticker as one of the runtime's features: it comes up with the
// runtime (its stored settings, its state), stops first at shutdown, and
// puts its status and health documents into the runtime state document.
#pragma once

#include <memory>

namespace korvanel::runtime {
class AppRuntime;
class Feature;
}

namespace korvanel::throwing_sticker {

class ThrowingStickerState;

// Registers the feature for the program's runtime build; call once at
// start-up, before runtime::build.
void register_feature();

// The feature's hooks over a state that is already built (benchmarks and
// tests that put the feature into a runtime of their own).
std::shared_ptr<runtime::Feature> feature_over(std::shared_ptr<ThrowingStickerState> state);

// The state kept by this runtime's throwing sticker feature: none without
// the feature, or before its start.
std::shared_ptr<ThrowingStickerState> throwing_sticker_of(const runtime::AppRuntime& rt);

}  // namespace korvanel::throwing_sticker
