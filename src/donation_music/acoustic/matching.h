// Whether one window of a clip repeats a stretch of a denied recording's
// reference window: a vote over the landmark index finds windows and time
// offsets where many landmarks agree, then a strict recount of the best few
// accepts only agreement that is dense, varied and long enough.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "donation_music/acoustic/fingerprint.h"
#include "donation_music/local_fingerprint/work_budget.h"

namespace korvanel::donation_music::acoustic {

inline constexpr std::string_view kMatchLimit = "music_acoustic_match_limit";
inline constexpr std::size_t kMaxIndexedWindows = 256;
// A hash found in more places than this is too common to find a recording
// by: it casts no vote. The recount of a candidate still sees it.
inline constexpr std::size_t kMaxVotingPlaces = 64;

struct Place {
    std::uint16_t window = 0;
    std::uint16_t frame = 0;
};

// Immutable once built; scans share it by reference while a learn builds the
// next one. The postings sit in one flat array, a hash's places together in
// indexing order (so by window number, then frame), found through a table
// over every valid hash: a full store of real music then costs a few
// megabytes instead of a node and a vector per hash, and the places of one
// window under a hash are a short run that a recount can go straight to.
class FingerprintIndex {
public:
    struct Entry {
        std::string digest;
        const AcousticFingerprint* fingerprint = nullptr;  // read only while the index is built
    };
    // Windows of valid fingerprints, numbered by their position; a hash keeps
    // every place, in this order.
    static FingerprintIndex build(const std::vector<Entry>& windows);

    std::size_t window_count() const { return digests_.size(); }
    const std::string& digest(std::uint16_t window) const { return digests_[window]; }
    std::uint16_t last_frame() const { return last_frame_; }
    // The places of `hash`, in indexing order; empty for a hash with invalid
    // bytes or none.
    std::span<const Place> postings(std::uint32_t hash) const;

private:
    std::vector<std::string> digests_;
    std::vector<std::uint32_t> starts_;  // per valid hash, then one past the end
    std::vector<Place> places_;
    std::uint16_t last_frame_ = 0;
};

struct AcousticMatch {
    std::string digest;  // the reference window's
    std::uint32_t aligned = 0;
    std::uint32_t overlap_ms = 0;
};

// Test hook: the matcher's own probe order as a list. The 27 neighbouring
// hashes of a landmark that still count as the same one (one step of frame
// distance, target band and anchor band either way), the exact hash 14th;
// neighbours outside the valid bytes are left out.
std::vector<std::uint32_t> probe_hashes_for_tests(std::uint32_t hash);

// How much one call walked, for the benchmarks that watch the limit.
struct MatchWork {
    std::uint64_t visits = 0;
    std::uint64_t vote_keys = 0;
};

Result<std::optional<AcousticMatch>> match_fingerprint(const AcousticFingerprint& query,
                                                       const FingerprintIndex& index,
                                                       const local_fingerprint::WorkBudget& budget,
                                                       MatchWork* work = nullptr);

}  // namespace korvanel::donation_music::acoustic
