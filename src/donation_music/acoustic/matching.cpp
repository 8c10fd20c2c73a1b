#include "donation_music/acoustic/matching.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace korvanel::donation_music::acoustic {
namespace {

constexpr std::uint64_t kMaxVisits = 2'000'000;
constexpr std::size_t kMaxVoteKeys = 65'536;
constexpr std::uint32_t kMinVotes = 48;
constexpr std::size_t kCandidates = 8;

struct Vote {
    std::uint32_t count = 0;
    std::int64_t last_voter = -1;
};

struct Candidate {
    std::uint16_t window = 0;
    std::int16_t bucket = 0;
    std::uint32_t count = 0;
};

std::uint32_t vote_key(std::uint16_t window, std::int32_t bucket) {
    return std::uint32_t{window} << 16 | static_cast<std::uint16_t>(static_cast<std::int16_t>(bucket));
}

Error match_limit(std::string_view why) {
    return Error(std::string(kMatchLimit), "fingerprint match stopped: " + std::string(why));
}

Status budget_status(const local_fingerprint::WorkBudget& budget) {
    if (auto code = local_fingerprint::check_work_budget(budget)) {
        return Error(*code, "the fingerprint match stopped at its budget");
    }
    return ok_status();
}

// The probes whose postings may be visited: known and not too common.
struct Probes {
    std::vector<const std::vector<Place>*> lists;
};

std::vector<Probes> probe_lists(const AcousticFingerprint& query, const FingerprintIndex& index) {
    std::vector<Probes> out(query.points.size());
    for (std::size_t i = 0; i < query.points.size(); ++i) {
        for (std::uint32_t probe : probe_hashes(query.points[i].hash)) {
            const auto it = index.postings.find(probe);
            if (it == index.postings.end() || it->second.size() > kMaxProbedPlaces) continue;
            out[i].lists.push_back(&it->second);
        }
    }
    return out;
}

Status count_visit(std::uint64_t& visits) {
    if (++visits > kMaxVisits) return match_limit("more than 2,000,000 postings visited");
    return ok_status();
}

}  // namespace

std::vector<std::uint32_t> probe_hashes(std::uint32_t hash) {
    const int b0 = static_cast<int>(hash & 0xFF);
    const int b1 = static_cast<int>((hash >> 8) & 0xFF);
    const int b2 = static_cast<int>((hash >> 16) & 0xFF);
    std::vector<std::uint32_t> out;
    out.reserve(27);
    for (int d2 = -1; d2 <= 1; ++d2) {
        for (int d1 = -1; d1 <= 1; ++d1) {
            for (int d0 = -1; d0 <= 1; ++d0) {
                const int a2 = b2 + d2;
                const int a1 = b1 + d1;
                const int a0 = b0 + d0;
                if (a2 < 7 || a2 > 224 || a1 < 7 || a1 > 224 || a0 < 2 || a0 > 16) continue;
                out.push_back(static_cast<std::uint32_t>(a2) << 16 | static_cast<std::uint32_t>(a1) << 8 |
                              static_cast<std::uint32_t>(a0));
            }
        }
    }
    return out;
}

Result<std::optional<AcousticMatch>> match_fingerprint(const AcousticFingerprint& query,
                                                       const FingerprintIndex& index,
                                                       const local_fingerprint::WorkBudget& budget) {
    const std::vector<Probes> probes = probe_lists(query, index);
    std::uint64_t visits = 0;
    std::unordered_map<std::uint32_t, Vote> votes;
    for (std::size_t i = 0; i < query.points.size(); ++i) {
        if (i % 32 == 0) KV_TRY_STATUS(budget_status(budget));
        const std::int32_t f = query.points[i].frame;
        for (const auto* list : probes[i].lists) {
            for (const Place& place : *list) {
                KV_TRY_STATUS(count_visit(visits));
                const std::int32_t diff = std::int32_t{place.frame} - f;
                const std::int32_t bucket = diff >= 0 ? diff / 2 : -((-diff + 1) / 2);
                for (std::int32_t d = -1; d <= 1; ++d) {
                    const std::uint32_t key = vote_key(place.window, bucket + d);
                    auto it = votes.find(key);
                    if (it == votes.end()) {
                        if (votes.size() >= kMaxVoteKeys) return match_limit("more than 65,536 vote keys");
                        it = votes.emplace(key, Vote{}).first;
                    }
                    if (it->second.last_voter == static_cast<std::int64_t>(i)) continue;
                    it->second.count += 1;
                    it->second.last_voter = static_cast<std::int64_t>(i);
                }
            }
        }
    }

    std::vector<Candidate> candidates;
    for (const auto& [key, vote] : votes) {
        if (vote.count < kMinVotes) continue;
        candidates.push_back({static_cast<std::uint16_t>(key >> 16),
                              static_cast<std::int16_t>(static_cast<std::uint16_t>(key & 0xFFFF)), vote.count});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.window != b.window) return a.window < b.window;
        return a.bucket < b.bucket;
    });
    if (candidates.size() > kCandidates) candidates.resize(kCandidates);

    std::vector<std::optional<AcousticMatch>> kept(index.windows.size());
    const auto n = static_cast<std::uint64_t>(query.points.size());
    for (const Candidate& c : candidates) {
        std::uint32_t aligned = 0;
        std::set<std::uint32_t> hashes;
        std::set<std::uint16_t> frames;
        std::set<std::uint16_t> blocks;
        std::set<std::uint32_t> band_pairs;
        std::uint16_t start = 65'535;
        std::uint16_t end = 0;
        const std::int32_t expected = 2 * std::int32_t{c.bucket};
        for (std::size_t i = 0; i < query.points.size(); ++i) {
            if (i % 32 == 0) KV_TRY_STATUS(budget_status(budget));
            const AcousticLandmark& p = query.points[i];
            bool found = false;
            for (const auto* list : probes[i].lists) {
                for (const Place& place : *list) {
                    KV_TRY_STATUS(count_visit(visits));
                    if (place.window != c.window || std::abs(std::int32_t{p.frame} + expected - place.frame) > 2) {
                        continue;
                    }
                    aligned += 1;
                    hashes.insert(p.hash);
                    frames.insert(place.frame);
                    blocks.insert(static_cast<std::uint16_t>(place.frame / 8));
                    band_pairs.insert((p.hash >> 8) & 0xFFFF);
                    start = std::min(start, place.frame);
                    end = static_cast<std::uint16_t>(std::max<std::uint32_t>(end, place.frame + 2 * (p.hash & 0xFF)));
                    found = true;
                    break;
                }
                if (found) break;
            }
        }
        const std::uint64_t span = end >= start ? end - start : 0;
        const bool accepted = aligned >= 48 && hashes.size() >= 36 && frames.size() >= 16 && span >= 94 &&
                              band_pairs.size() >= 12 && 5ULL * aligned >= 3ULL * n && blocks.size() >= 10 &&
                              blocks.size() * 1280ULL >= span * 96ULL;
        if (!accepted || c.window >= kept.size()) continue;
        auto& slot = kept[c.window];
        if (slot && slot->aligned >= aligned) continue;
        slot = AcousticMatch{index.windows[c.window].digest, aligned, static_cast<std::uint32_t>(span * 32)};
    }

    std::optional<AcousticMatch> best;
    for (auto& match : kept) {
        if (!match) continue;
        if (!best || match->aligned > best->aligned ||
            (match->aligned == best->aligned && match->digest < best->digest)) {
            best = std::move(match);
        }
    }
    return best;
}

}  // namespace korvanel::donation_music::acoustic
