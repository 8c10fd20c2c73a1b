/*
 * Checks a fingerprint in two passes: the first refuses a malformed one at its first broken rule,
 * the second measures how varied the landmarks are, so that too little information gets an error
 * code of its own.
 */
#include "donation_music/acoustic/fingerprint.h"

#include <string>
#include <unordered_set>

namespace korvanel::donation_music::acoustic {
namespace {

Error invalid(std::string why) { return Error(std::string(kFingerprintInvalid), "acoustic fingerprint refused: " + why); }

}  // namespace

Status validate_fingerprint(const AcousticFingerprint& fp) {
    if (fp.schema != 1) return invalid("schema");
    if (fp.duration_ms < 2000 || fp.duration_ms > 36'000) return invalid("duration");
    if (fp.points.size() > 12'000) return invalid("too many landmarks");
    // Whole frames only: 2,000 ms gives 62, and the last 16 ms are dropped.
    const std::uint32_t frames = fp.duration_ms / 32;
    const AcousticLandmark* previous = nullptr;
    for (const AcousticLandmark& p : fp.points) {
        const std::uint32_t distance = p.hash & 0xFF;
        const std::uint32_t first = (p.hash >> 8) & 0xFF;
        const std::uint32_t second = (p.hash >> 16) & 0xFF;
        const bool peaks_ok = first >= 7 && first <= 224 && second >= 7 && second <= 224 &&
                              (first > second ? first - second : second - first) > 2;
        if ((p.hash >> 24) != 0 || distance < 2 || distance > 16 || !peaks_ok) return invalid("landmark hash");
        // The landmark's reach of 2 * distance frames must fit as well: with 62 frames and
        // distance 16, frame 27 passes (63 against 63) and frame 28 is refused.
        if (p.frame >= frames || std::uint32_t{p.frame} + 2 * distance + 4 > frames + 1) {
            return invalid("landmark frame");
        }
        // Strictly rising by frame, then by hash, so an exact duplicate is refused too.
        if (previous != nullptr &&
            (p.frame < previous->frame || (p.frame == previous->frame && p.hash <= previous->hash))) {
            return invalid("landmarks out of order");
        }
        previous = &p;
    }
    // The information count takes distinct (byte 1, byte 2) peak pairs, the
    // rule the fingerprint computation and the stored references share.
    std::unordered_set<std::uint32_t> hashes;
    std::unordered_set<std::uint32_t> peak_pairs;
    for (const AcousticLandmark& p : fp.points) {
        hashes.insert(p.hash);
        peak_pairs.insert((p.hash >> 8) & 0xFFFF);
    }
    // One hash may recur at many frames, so the number of landmarks alone does not show variety.
    if (fp.points.size() < 24 || hashes.size() < 20 || peak_pairs.size() < 12) {
        return Error(std::string(kLowInformation), "acoustic fingerprint carries too little information");
    }
    return ok_status();
}

}  // namespace korvanel::donation_music::acoustic
