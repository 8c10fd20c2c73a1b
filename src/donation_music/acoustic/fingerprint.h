// Acoustic fingerprints of clip audio, made of landmarks (two spectral peaks
// and the frame distance between them), and the check every fingerprint
// passes when it is made or loaded: well formed, in order, and carrying
// enough information to be matched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::donation_music::acoustic {

inline constexpr std::string_view kFingerprintInvalid = "music_acoustic_fingerprint_invalid";
inline constexpr std::string_view kLowInformation = "music_acoustic_low_information";
inline constexpr std::size_t kMaxLandmarksPerFingerprint = 12'000;

// Byte 0 of `hash` (least significant) is the frame distance between the two
// peaks, bytes 1 and 2 the peak values, byte 3 zero. `frame` counts 32 ms.
struct AcousticLandmark {
    std::uint32_t hash = 0;
    std::uint16_t frame = 0;
};

struct AcousticFingerprint {
    std::uint32_t schema = 0;
    std::uint32_t duration_ms = 0;
    std::vector<AcousticLandmark> points;
};

Status validate_fingerprint(const AcousticFingerprint& fingerprint);

}  // namespace korvanel::donation_music::acoustic
