/*
 * Finds the indexed window that agrees best with a query fingerprint at one steady time offset.
 * Building the index groups landmark places by hash slot, in window order; a match looks up each
 * query landmark's hash and its near neighbours there. The places first vote for (window, offset)
 * cells, then the strongest few cells are recounted exactly and held to the acceptance limits, and
 * the window with the most aligned landmarks wins. Both stages draw on one visit count and one
 * work budget, and running out of either ends the call with an error, not a partial answer.
 */
#include "donation_music/acoustic/matching.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace korvanel::donation_music::acoustic {
namespace {

// The bound on one call's work. A recount walks only the candidate window's
// places, so nearly all visits are the vote's, each a few table cells: real
// music against a full store stays under a tenth of this, and the bound still
// keeps one window's match to a small share of the scan's 15 s.
constexpr std::uint64_t kMaxVisits = 8'000'000;
// The same figure as the recount's floor on aligned landmarks.
constexpr std::uint32_t kMinVotes = 48;
constexpr std::size_t kCandidates = 8;

// Every valid hash has a slot: anchor and target bands 7..224, frame
// distance 2..16.
constexpr std::uint32_t kBands = 218;
constexpr std::uint32_t kDistances = 15;
constexpr std::size_t kSlots = std::size_t{kBands} * kBands * kDistances;

// Maps a hash to its own slot, with byte 2 most significant and the distance least: bytes (2, 7,
// 7) give slot 0 and (16, 224, 224) give 712,859, the last one. A hash outside the ranges
// validate_fingerprint accepts has no slot.
std::optional<std::size_t> slot_of(std::uint32_t hash) {
    const std::uint32_t b0 = hash & 0xFF;
    const std::uint32_t b1 = (hash >> 8) & 0xFF;
    const std::uint32_t b2 = (hash >> 16) & 0xFF;
    if ((hash >> 24) != 0 || b0 < 2 || b0 > 16 || b1 < 7 || b1 > 224 || b2 < 7 || b2 > 224) return std::nullopt;
    return (std::size_t{b2 - 7} * kBands + (b1 - 7)) * kDistances + (b0 - 2);
}

struct Candidate {
    std::uint16_t window = 0;
    std::int16_t bucket = 0;
    std::uint32_t count = 0;
};

Error match_limit(std::string_view why) {
    return Error(std::string(kMatchLimit), "fingerprint match stopped: " + std::string(why));
}

Status budget_status(const local_fingerprint::WorkBudget& budget) {
    if (auto code = local_fingerprint::check_work_budget(budget)) {
        return Error(*code, "the fingerprint match stopped at its budget");
    }
    return ok_status();
}

// The probe hashes of one landmark in probe order, without allocating.
struct ProbeHashes {
    std::array<std::uint32_t, 27> hashes{};
    std::size_t count = 0;
};

// Each of the three bytes may be off by one, which gives 3 * 3 * 3 = 27 hashes, fewer at the edge
// of a range: distance 2 with both bands at 7 leaves 8. The order matters, because the recount
// stops at the first list that holds an aligned place.
ProbeHashes probes_of(std::uint32_t hash) {
    ProbeHashes out;
    const int b0 = static_cast<int>(hash & 0xFF);
    const int b1 = static_cast<int>((hash >> 8) & 0xFF);
    const int b2 = static_cast<int>((hash >> 16) & 0xFF);
    for (int d2 = -1; d2 <= 1; ++d2) {
        for (int d1 = -1; d1 <= 1; ++d1) {
            for (int d0 = -1; d0 <= 1; ++d0) {
                const int a2 = b2 + d2;
                const int a1 = b1 + d1;
                const int a0 = b0 + d0;
                if (a2 < 7 || a2 > 224 || a1 < 7 || a1 > 224 || a0 < 2 || a0 > 16) continue;
                out.hashes[out.count++] = static_cast<std::uint32_t>(a2) << 16 | static_cast<std::uint32_t>(a1) << 8 |
                                          static_cast<std::uint32_t>(a0);
            }
        }
    }
    return out;
}

// The probes of each landmark whose postings are known, in probe order:
// landmark i's lists are lists[first[i]] .. lists[first[i + 1]]. Only those
// of at most 64 places vote; the recount walks them all, as it visits only
// the candidate window's own places of each.
struct Probes {
    std::vector<std::span<const Place>> lists;
    std::vector<std::uint32_t> first;
    std::span<const std::span<const Place>> of(std::size_t i) const {
        return std::span(lists).subspan(first[i], first[i + 1] - first[i]);
    }
};

// Hashes without postings are dropped here, so neither stage meets an empty list. The spans point
// into the index's own storage and are good only while the index lives unchanged.
Probes probe_lists(const AcousticFingerprint& query, const FingerprintIndex& index) {
    Probes out;
    out.first.reserve(query.points.size() + 1);
    for (const AcousticLandmark& p : query.points) {
        out.first.push_back(static_cast<std::uint32_t>(out.lists.size()));
        const ProbeHashes probes = probes_of(p.hash);
        for (std::size_t k = 0; k < probes.count; ++k) {
            const auto places = index.postings(probes.hashes[k]);
            if (places.empty()) continue;
            out.lists.push_back(places);
        }
    }
    out.first.push_back(static_cast<std::uint32_t>(out.lists.size()));
    return out;
}

// Sorts the values in place and leaves the tail after the distinct ones unspecified, so the vector
// is fit only for clearing afterwards.
std::size_t distinct(std::vector<std::uint32_t>& values) {
    std::sort(values.begin(), values.end());
    return static_cast<std::size_t>(std::unique(values.begin(), values.end()) - values.begin());
}

// Adds before it compares, so exactly 8,000,000 visits still pass. The vote charges a whole list
// before walking it; the recount charges place by place.
Status count_visits(std::uint64_t& visits, std::uint64_t more) {
    visits += more;
    if (visits > kMaxVisits) return match_limit("more than 8,000,000 postings visited");
    return ok_status();
}

// The votes of one call, one cell per (window, offset bucket) that can occur:
// reference frames up to the index's last, query frames up to the query's
// last, one bucket either way. At most 256 windows of about 1,000 buckets,
// so the table itself bounds the votes' memory and no key can be refused.
class VoteTable {
public:
    // The lowest offset is reference frame 0 against the last query frame. With last frames 200
    // (reference) and 100 (query), buckets run from -51 to 101, which makes 153 cells per window.
    VoteTable(std::size_t windows, std::int32_t last_reference_frame, std::int32_t last_query_frame)
        : low_(floor_half(-last_query_frame) - 1),
          width_(static_cast<std::size_t>(floor_half(last_reference_frame) + 1 - low_ + 1)),
          cells_(windows * width_) {}

    // Rounds down for negative values too: -3 gives -2. Plain division would round towards zero
    // and put -1, 0 and 1 in one bucket, wider than the others.
    static std::int32_t floor_half(std::int32_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

    struct Cell {
        std::uint16_t count = 0;
        std::uint16_t last_voter = 0;  // the query landmark's index + 1; 0 for none
    };
    // Does no range check: the window must be below the constructor's count and the bucket within
    // the span it worked out.
    Cell& at(std::uint16_t window, std::int32_t bucket) {
        return cells_[std::size_t{window} * width_ + static_cast<std::size_t>(bucket - low_)];
    }
    std::int16_t bucket_of(std::size_t cell) const { return static_cast<std::int16_t>(static_cast<std::int32_t>(cell % width_) + low_); }
    std::uint16_t window_of(std::size_t cell) const { return static_cast<std::uint16_t>(cell / width_); }
    std::size_t index_of(const Cell& cell) const { return static_cast<std::size_t>(&cell - cells_.data()); }

private:
    // Initialised in this order: the width is computed from low_, and the cells from the width.
    std::int32_t low_;
    std::size_t width_;
    std::vector<Cell> cells_;
};

}  // namespace

// A counting sort: count the places of each slot, turn the counts into start positions, then fill.
// Counts 2, 0, 3 give starts 0, 2, 2, 5, and the extra last start closes the final slot. Both
// passes must skip the same hashes, or a slot would run into its neighbour.
FingerprintIndex FingerprintIndex::build(const std::vector<Entry>& windows) {
    FingerprintIndex index;
    index.digests_.reserve(windows.size());
    std::vector<std::uint32_t> counts(kSlots, 0);
    for (const Entry& w : windows) {
        for (const AcousticLandmark& p : w.fingerprint->points) {
            const auto slot = slot_of(p.hash);
            if (slot) counts[*slot] += 1;
        }
    }
    index.starts_.resize(kSlots + 1);
    std::uint32_t total = 0;
    for (std::size_t s = 0; s < kSlots; ++s) {
        index.starts_[s] = total;
        total += counts[s];
    }
    index.starts_[kSlots] = total;
    index.places_.resize(total);
    // From here on the counts serve as each slot's fill position.
    std::fill(counts.begin(), counts.end(), 0);
    // Going through the windows in number order leaves each slot's places sorted by window, which
    // the binary search in match_fingerprint relies on. The number is also the window's position
    // in digests_.
    for (std::size_t n = 0; n < windows.size(); ++n) {
        const auto number = static_cast<std::uint16_t>(n);
        for (const AcousticLandmark& p : windows[n].fingerprint->points) {
            const auto slot = slot_of(p.hash);
            if (!slot) continue;
            index.places_[index.starts_[*slot] + counts[*slot]++] = Place{number, p.frame};
            index.last_frame_ = std::max(index.last_frame_, p.frame);
        }
        index.digests_.push_back(windows[n].digest);
    }
    return index;
}

std::span<const Place> FingerprintIndex::postings(std::uint32_t hash) const {
    const auto slot = slot_of(hash);
    // An index that was never built has no starts and answers every hash with an empty list.
    if (!slot || starts_.empty()) return {};
    return std::span<const Place>(places_).subspan(starts_[*slot], starts_[*slot + 1] - starts_[*slot]);
}

std::vector<std::uint32_t> probe_hashes_for_tests(std::uint32_t hash) {
    const ProbeHashes probes = probes_of(hash);
    return {probes.hashes.begin(), probes.hashes.begin() + static_cast<std::ptrdiff_t>(probes.count)};
}

// An empty optional is a successful answer: no window met the limits. Errors are kept for a match
// that was stopped early.
Result<std::optional<AcousticMatch>> match_fingerprint(const AcousticFingerprint& query,
                                                       const FingerprintIndex& index,
                                                       const local_fingerprint::WorkBudget& budget,
                                                       MatchWork* work) {
    const Probes probes = probe_lists(query, index);
    std::uint64_t visits = 0;
    std::uint64_t keys = 0;
    // Runs on failure as well, so the caller sees how much work was done before the stop.
    const auto report = [&] {
        if (work != nullptr) *work = MatchWork{visits, keys};
    };
    const auto fail = [&](Error error) -> Result<std::optional<AcousticMatch>> {
        report();
        return error;
    };
    std::int32_t last_query_frame = 0;
    for (const AcousticLandmark& p : query.points) last_query_frame = std::max<std::int32_t>(last_query_frame, p.frame);
    VoteTable votes(index.window_count(), index.last_frame(), last_query_frame);
    std::vector<std::size_t> strong;  // cells that reached the vote threshold
    for (std::size_t i = 0; i < query.points.size(); ++i) {
        if (i % 32 == 0) {
            if (auto stop = budget_status(budget); !stop.ok()) return fail(stop.error());
        }
        const std::int32_t f = query.points[i].frame;
        // Counted from 1 because 0 marks a cell nobody has voted in. A validated query has at most
        // 12,000 landmarks, so the number fits 16 bits.
        const auto voter = static_cast<std::uint16_t>(i + 1);
        for (const auto list : probes.of(i)) {
            if (list.size() > kMaxVotingPlaces) continue;
            if (auto stop = count_visits(visits, list.size()); !stop.ok()) return fail(stop.error());
            for (const Place& place : list) {
                // Voting for both neighbours keeps offsets that straddle a bucket edge together.
                // Reference frame 100 against query frame 37 is offset 63, bucket 31, and votes
                // for 30, 31 and 32; offset 64 falls in bucket 32 but shares cells 31 and 32 with
                // it.
                const std::int32_t bucket = VoteTable::floor_half(std::int32_t{place.frame} - f);
                for (std::int32_t d = -1; d <= 1; ++d) {
                    auto& cell = votes.at(place.window, bucket + d);
                    if (cell.count == 0) keys += 1;
                    // One landmark can reach a cell through several places or probes but counts
                    // once, so a cell's count is a number of landmarks.
                    if (cell.last_voter == voter) continue;
                    cell.count += 1;
                    cell.last_voter = voter;
                    // Equality, not at least, so that a cell is listed once however far its count
                    // climbs.
                    if (cell.count == kMinVotes) strong.push_back(votes.index_of(cell));
                }
            }
        }
    }

    std::vector<Candidate> candidates;
    candidates.reserve(strong.size());
    for (std::size_t cell : strong) {
        const std::uint16_t window = votes.window_of(cell);
        const std::int16_t bucket = votes.bucket_of(cell);
        // Read after all voting is done, so this is the final count and not the threshold.
        candidates.push_back({window, bucket, votes.at(window, bucket).count});
    }
    // Window and bucket settle equal counts, so the cut below does not depend on the order in
    // which cells reached the threshold.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.window != b.window) return a.window < b.window;
        return a.bucket < b.bucket;
    });
    if (candidates.size() > kCandidates) candidates.resize(kCandidates);

    std::vector<std::optional<AcousticMatch>> kept(index.window_count());
    const auto n = static_cast<std::uint64_t>(query.points.size());
    // Where each probe list holds the places of one candidate's window: found
    // once per window, as the best candidates are often neighbouring offsets
    // of the same one.
    struct Run {
        std::uint32_t begin = 0;
        std::uint32_t count = 0;
    };
    std::vector<std::pair<std::uint16_t, std::vector<Run>>> runs_by_window;
    // The reference returned holds only until the next call, as adding a window may move the
    // stored entries. Each candidate fetches its own and uses it within its own round.
    const auto runs_of = [&](std::uint16_t window) -> const std::vector<Run>& {
        for (const auto& [w, runs] : runs_by_window) {
            if (w == window) return runs;
        }
        std::vector<Run> runs(probes.lists.size());
        const auto before_window = [](const Place& place, std::uint16_t w) { return place.window < w; };
        for (std::size_t k = 0; k < probes.lists.size(); ++k) {
            const auto list = probes.lists[k];
            const auto from = std::lower_bound(list.begin(), list.end(), window, before_window);
            auto to = from;
            while (to != list.end() && to->window == window) ++to;
            runs[k] = {static_cast<std::uint32_t>(from - list.begin()), static_cast<std::uint32_t>(to - from)};
        }
        return runs_by_window.emplace_back(window, std::move(runs)).second;
    };
    // The distinct counts of the recount, gathered and counted once at its end.
    std::vector<std::uint32_t> hashes;
    std::vector<std::uint32_t> frames;
    std::vector<std::uint32_t> blocks;
    std::vector<std::uint32_t> band_pairs;
    for (const Candidate& c : candidates) {
        std::uint32_t aligned = 0;
        hashes.clear();
        frames.clear();
        blocks.clear();
        band_pairs.clear();
        // Starting values that leave end below start when nothing aligns, which makes the span 0.
        std::uint16_t start = 65'535;
        std::uint16_t end = 0;
        const std::int32_t expected = 2 * std::int32_t{c.bucket};
        const std::vector<Run>& runs = runs_of(c.window);
        for (std::size_t i = 0; i < query.points.size(); ++i) {
            if (i % 32 == 0) {
                if (auto stop = budget_status(budget); !stop.ok()) return fail(stop.error());
            }
            const AcousticLandmark& p = query.points[i];
            bool found = false;
            for (std::uint32_t k = probes.first[i]; k < probes.first[i + 1]; ++k) {
                // Places of other windows can never align, so the recount
                // walks only the candidate's run of the list, in list order:
                // the first aligned place is the one a walk of the whole list
                // would find.
                const Run run = runs[k];
                for (const Place* place = probes.lists[k].data() + run.begin; place != probes.lists[k].data() + run.begin + run.count;
                     ++place) {
                    if (auto stop = count_visits(visits, 1); !stop.ok()) return fail(stop.error());
                    // Stricter than the vote: query frame 37 and reference frame 100 align in
                    // bucket 31 (99, one off) but not in bucket 30 (97, three off), though both
                    // got the vote.
                    if (std::abs(std::int32_t{p.frame} + expected - place->frame) > 2) continue;
                    aligned += 1;
                    hashes.push_back(p.hash);
                    frames.push_back(place->frame);
                    blocks.push_back(place->frame / 8U);
                    band_pairs.push_back((p.hash >> 8) & 0xFFFF);
                    start = std::min(start, place->frame);
                    // Adds the landmark's own reach: reference frame 500 with distance 10 ends at
                    // 520.
                    end = static_cast<std::uint16_t>(std::max<std::uint32_t>(end, place->frame + 2 * (p.hash & 0xFF)));
                    found = true;
                    break;
                }
                if (found) break;
            }
        }
        const std::uint64_t span = end >= start ? end - start : 0;
        const std::size_t block_count = distinct(blocks);
        // The alignment must be large, varied and spread out. Three fifths of the query's
        // landmarks must align: 60 of 100, while up to 80 landmarks the floor of 48 decides. The
        // span must be at least 94 frames, about 3 s. The last test wants three fifths of the
        // span's 8-frame blocks to be hit, so that one dense passage cannot carry a long span: 400
        // frames need 30 blocks of 50.
        const bool accepted = aligned >= 48 && distinct(hashes) >= 36 && distinct(frames) >= 16 && span >= 94 &&
                              distinct(band_pairs) >= 12 && 5ULL * aligned >= 3ULL * n && block_count >= 10 &&
                              block_count * 1280ULL >= span * 96ULL;
        if (!accepted || c.window >= kept.size()) continue;
        auto& slot = kept[c.window];
        // On a tie the earlier candidate of the window stays, the one ranked higher by votes.
        if (slot && slot->aligned >= aligned) continue;
        slot = AcousticMatch{index.digest(c.window), aligned, static_cast<std::uint32_t>(span * 32)};
    }
    report();

    std::optional<AcousticMatch> best;
    for (auto& match : kept) {
        if (!match) continue;
        // Windows with equally many aligned landmarks are settled by the smaller digest, not by
        // their place in the index.
        if (!best || match->aligned > best->aligned ||
            (match->aligned == best->aligned && match->digest < best->digest)) {
            best = std::move(match);
        }
    }
    return best;
}

}  // namespace korvanel::donation_music::acoustic
