// Whether a saved model frame, calibration or shared OBS region can be used:
// every number finite and within its range, model ids of sane length. The
// settings validation refuses documents holding entries that fail these, and
// the calibration code never follows one.
#pragma once

#include <string_view>

#include "throwing_sticker/settings/records.h"

namespace korvanel::throwing_sticker::adaptation {

bool frame_is_valid(const Frame& frame);
bool binding_is_valid(const Binding& binding);
bool obs_binding_is_valid(const ObsBinding& binding);
bool region_is_valid(const Region& region);

// Inclusive range test that NaN always fails.
inline bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

}  // namespace korvanel::throwing_sticker::adaptation
