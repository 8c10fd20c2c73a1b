// Whether one window of a clip repeats a stretch of a denied recording's
// reference window: a vote over the landmark index finds windows and time
// offsets where many landmarks agree, then a strict recount of the best few
// accepts only agreement that is dense, varied and long enough.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "donation_music/acoustic/fingerprint.h"
#include "donation_music/local_fingerprint/work_budget.h"

namespace korvanel::donation_music::acoustic {

inline constexpr std::string_view kMatchLimit = "music_acoustic_match_limit";
inline constexpr std::size_t kMaxIndexedWindows = 256;
inline constexpr std::size_t kMaxPlacesPerHash = 65;
// A hash found in more places than this is too common to tell recordings apart.
inline constexpr std::size_t kMaxProbedPlaces = 64;

struct IndexedWindow {
    std::string digest;
    AcousticFingerprint fingerprint;
};

struct Place {
    std::uint16_t window = 0;
    std::uint16_t frame = 0;
};

// Immutable once built; scans share it by reference while a learn builds the
// next one.
struct FingerprintIndex {
    std::vector<IndexedWindow> windows;                          // the position is the window number
    std::unordered_map<std::uint32_t, std::vector<Place>> postings;  // in indexing order, at most 65
};

struct AcousticMatch {
    std::string digest;  // the reference window's
    std::uint32_t aligned = 0;
    std::uint32_t overlap_ms = 0;
};

// The 27 neighbouring hashes of a landmark that still count as the same one
// (one step of frame distance, target band and anchor band either way), the
// exact hash 14th; neighbours outside the valid bytes are left out.
std::vector<std::uint32_t> probe_hashes(std::uint32_t hash);

Result<std::optional<AcousticMatch>> match_fingerprint(const AcousticFingerprint& query,
                                                       const FingerprintIndex& index,
                                                       const local_fingerprint::WorkBudget& budget);

}  // namespace korvanel::donation_music::acoustic
