// The one computation that turns a window of clip audio into its acoustic
// fingerprint; learning and scanning call it the same way, so a recording
// learnt once is recognised from the same landmarks later.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"
#include "donation_music/acoustic/fingerprint.h"
#include "donation_music/local_fingerprint/work_budget.h"

namespace korvanel::donation_music::acoustic {

inline constexpr std::string_view kSampleRateInvalid = "music_acoustic_sample_rate_invalid";
inline constexpr std::string_view kDurationInvalid = "music_acoustic_duration_invalid";
inline constexpr std::size_t kMaxLandmarks = kMaxLandmarksPerFingerprint;

// Mono samples of one window (2 to 36 seconds) at `sample_rate` hertz. A
// window that pairs more than 12,000 landmarks keeps its 12,000 strongest.
Result<AcousticFingerprint> compute_fingerprint(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                                const local_fingerprint::WorkBudget& budget);

// Forward radix-2 transform of 1,024 complex values in place, unnormalised.
void fft_1024(float* re, float* im);

}  // namespace korvanel::donation_music::acoustic
