/*
 * Reduces a WAV clip to a digest of its PCM data and fingerprints of overlapping windows, then
 * either adds these to the store or looks them up there. Learning does the slow audio work without
 * a lock, builds a new state from a copy of the old one, writes the file and swaps the state in
 * last. Scanning copies its lookup data under state_mutex and tries the exact digest before the
 * windows. One WorkBudget per call covers the work after the file is opened.
 */
#include "donation_music/local_fingerprint/learn_scan.h"

#include <chrono>

#include "core/ids.h"
#include "core/json.h"
#include "core/numbers.h"
#include "donation_music/acoustic/matching.h"
#include "donation_music/acoustic/transform.h"
#include "donation_music/local_fingerprint/windows.h"

namespace korvanel::donation_music::local_fingerprint {
namespace {

using local_fingerprint_wav::OpenWav;

Status learn_budget_status(const WorkBudget& budget) {
    if (auto code = check_work_budget(budget)) return Error(*code, "the local fingerprint work stopped at its budget");
    return ok_status();
}

std::uint64_t clip_ms(const OpenWav& file) { return file.frames() * 1000 / file.sample_rate(); }

// These two errors concern one window alone, so both callers skip that window and go on; any other
// error ends the whole operation.
bool unusable_window(const Error& error) {
    return error.code() == acoustic::kLowInformation || error.code() == acoustic::kDurationInvalid;
}

// Uses the same bounds as validate_recordings, so a clip that passes here is not refused for its
// range at the write. A range of 30 to 60 s says 30,000 ms, so lengths from 29,001 to 30,999 ms
// pass. The larger value goes first in the subtraction because unsigned values would wrap.
bool provenance_fits(const BlockedReference& p, const OpenWav& file) {
    if (!is_youtube_video_id(p.video_id)) return false;
    if (!(p.clip_start_seconds < p.clip_end_seconds && p.clip_end_seconds <= 86'400)) return false;
    if (p.clip_end_seconds - p.clip_start_seconds > 600) return false;
    const std::uint64_t said = std::uint64_t{p.clip_end_seconds - p.clip_start_seconds} * 1000;
    const std::uint64_t length = clip_ms(file);
    return (length > said ? length - said : said - length) <= 999;
}

// In both cases the list in memory is empty while a file may still stand on disk, and a learn
// would overwrite it. A failed write is not among them, so a later learn can try again.
bool store_refuses(std::string_view status) { return status == kLoadCorrupt || status == kLoadRevisionMismatch; }


}  // namespace

Result<LocalLearnResult> learn_reference(LocalFingerprintStore& store, const std::string& wav_path,
                                         const BlockedReference& provenance, CancelFlag cancel) {
    KV_TRY(const OpenWav file, local_fingerprint_wav::open_wav(wav_path));
    // The write further down dereferences store.path, so a store without one has to stop here.
    if (!store.path) return Error(std::string(kMemoryOnly), "a memory-only store learns nothing");
    const WorkBudget budget{std::move(cancel), std::chrono::steady_clock::now()};
    KV_TRY_STATUS(learn_budget_status(budget));
    if (!provenance_fits(provenance, file)) {
        return Error(std::string(kProvenanceInvalid), "the clip does not fit what its provenance says");
    }
    KV_TRY(const std::string pcm, pcm_digest(file, budget));

    std::vector<ReferenceWindow> windows;
    for (const auto& window : local_fingerprint_wav::plan_windows(file.frames(), file.sample_rate(), kWindowSeconds, kWindowStepSeconds)) {
        KV_TRY_STATUS(learn_budget_status(budget));
        KV_TRY(const auto samples, local_fingerprint_wav::read_window(file, window, budget));
        KV_TRY_STATUS(learn_budget_status(budget));
        auto fp = acoustic::compute_fingerprint(samples, file.sample_rate(), budget);
        if (!fp) {
            if (unusable_window(fp.error())) continue;
            return fp.error();
        }
        KV_TRY(std::string digest, window_digest(file.sample_rate(), samples, budget));
        // The start is a frame number: frame 661,500 at 44,100 Hz becomes 15,000 ms.
        windows.push_back({std::move(digest), window.start * 1000 / file.sample_rate(), std::move(fp).value()});
    }
    KV_TRY_STATUS(learn_budget_status(budget));
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would turn into a huge number in the unsigned cast below.
    if (since_epoch.count() < 0) return Error(std::string(kClockInvalid), "the system clock is before 1970");
    const auto observed_at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    // validate_recordings refuses a recording without windows, so such a clip is not stored, not
    // even by its PCM digest.
    if (windows.empty()) {
        return LocalLearnResult{false, 0, store_snapshot(store).recordings, 0};
    }

    // Held from copying the old state to publishing the new one; otherwise two learns could start
    // from the same list and the later swap would drop the other's recording. state_mutex is
    // released in between, so scans can read the old state during the index build and the file
    // write.
    std::lock_guard learning(store.learn_lock);
    std::deque<Recording> recordings;
    std::uint64_t old_evicted = 0;
    std::uint64_t old_generation = 0;
    std::optional<LocalEviction> old_eviction;
    const std::size_t windows_added = windows.size();
    {
        std::lock_guard state(store.state_mutex);
        if (store_refuses(store.state.load_status)) {
            return Error(std::string(kStoreUnavailable), "the denied recordings file is damaged or from another version");
        }
        // Known PCM data counts as learned without a write, and the earlier entry keeps its
        // provenance. A second entry would break the rule of unique digests in
        // validate_recordings.
        if (store.state.pcm_digests.contains(pcm)) {
            return LocalLearnResult{true, 0, store.state.recordings.size(), 0};
        }
        recordings = store.state.recordings;
        old_evicted = store.state.evicted_recordings;
        old_generation = store.state.generation;
        old_eviction = store.state.last_eviction;
    }
    recordings.push_back({provenance, pcm, clip_ms(file), observed_at, std::move(windows)});
    LocalEviction eviction{provenance.video_id, {}, observed_at};
    // The new recording is at the back, so the oldest go first. One learn can push out several:
    // with 256 one-window recordings stored, a clip with 3 windows makes 259, and the three oldest
    // leave.
    while (!within_store_limits(recordings) && !recordings.empty()) {
        eviction.evicted_video_ids.push_back(recordings.front().provenance.video_id);
        recordings.pop_front();
    }
    const std::uint64_t evicted = eviction.evicted_video_ids.size();
    // Done before the write, so a failure here leaves both file and state as they were. The loaded
    // status also clears an earlier write failure once this state is published.
    KV_TRY(LocalFingerprintState next, build_index(recordings, kLoadLoaded, add_saturating(old_evicted, evicted)));
    next.generation = add_saturating(old_generation, 1);
    next.last_eviction = evicted > 0 ? std::optional(std::move(eviction)) : old_eviction;
    KV_TRY_STATUS(learn_budget_status(budget));
    // The file comes before memory, so a recording that could not be written does not appear in
    // the live state.
    if (auto written = persist_denied_recordings(*store.path, recordings, budget); !written.ok()) {
        record_persist_failure(store, written.error().code());
        return written.error();
    }
    const std::uint64_t count = next.recordings.size();
    {
        std::lock_guard state(store.state_mutex);
        store.state = std::move(next);
    }
    return LocalLearnResult{true, windows_added, count, evicted};
}

Result<LocalScanReport> fingerprint_and_match(LocalFingerprintStore& store, const std::string& wav_path,
                                              CancelFlag cancel) {
    KV_TRY(const OpenWav file, local_fingerprint_wav::open_wav(wav_path));
    const WorkBudget budget{std::move(cancel), std::chrono::steady_clock::now()};
    KV_TRY_STATUS(learn_budget_status(budget));
    std::shared_ptr<const acoustic::FingerprintIndex> index;
    DigestMap window_digests;
    DigestMap pcm_digests;
    LocalScanReport report;
    {
        std::lock_guard state(store.state_mutex);
        const auto& status = store.state.load_status;
        // Stricter than learning: a failed write blocks scans too, until a learn that writes the
        // file publishes a loaded state.
        if (store_refuses(status) || status == kLoadWriteFailed) {
            return Error(std::string(kStoreUnavailable), "the denied recordings cannot be trusted until a write succeeds");
        }
        // Index, maps and generation are taken under one lock so they belong to the same state; a
        // learn that finishes during the scan does not affect it.
        index = store.state.index;
        window_digests = store.state.window_digests;
        pcm_digests = store.state.pcm_digests;
        report.generation = store.state.generation;
    }
    report.duration_ms = clip_ms(file);
    if (pcm_digests.empty()) {
        report.status = "empty";
        return report;
    }
    KV_TRY(const std::string pcm, pcm_digest(file, budget));
    if (const auto hit = pcm_digests.find(pcm); hit != pcm_digests.end()) {
        report.status = "positive";
        report.match = hit->second;
    } else {
        // Windows of 6 s start 3 s apart, so a passage from 5 to 8 s, cut by the first window's
        // end, lies whole in the one from 3 to 9 s.
        for (const auto& window : local_fingerprint_wav::plan_windows(file.frames(), file.sample_rate(), 6, 3)) {
            KV_TRY_STATUS(learn_budget_status(budget));
            report.examined_windows += 1;
            KV_TRY(const auto samples, local_fingerprint_wav::read_window(file, window, budget));
            auto fp = acoustic::compute_fingerprint(samples, file.sample_rate(), budget);
            if (!fp) {
                if (!unusable_window(fp.error())) return fp.error();
                report.low_information_windows += 1;
                continue;
            }
            // A fingerprint shorter than 3000 ms is not matched; its window counts as examined but
            // not as low in information.
            if (fp->duration_ms < 3000 || !index || index->window_count() == 0) continue;
            KV_TRY(const auto match, acoustic::match_fingerprint(*fp, *index, budget));
            if (!match) continue;
            // build_index enters a window in the index and in this map together, so a miss means a
            // broken state and must not pass as "not_observed".
            const auto entry = window_digests.find(match->digest);
            if (entry == window_digests.end()) {
                return Error(std::string(kStateFailed), "a matched reference window has no recording");
            }
            report.status = "positive";
            report.match = entry->second;
            // The map entry carries the whole recording's length; the overlap measured for this
            // window replaces it.
            report.match->overlap_ms = match->overlap_ms;
            break;
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - budget.started;
    report.elapsed_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    return report;
}

// The match key is left out when nothing matched, rather than set to null.
Json scan_report_json(const LocalScanReport& report) {
    Json outcome{{"status", report.status}};
    if (report.match) outcome["match"] = match_json(*report.match);
    return Json{{"outcome", std::move(outcome)},
                {"examinedWindows", report.examined_windows},
                {"lowInformationWindows", report.low_information_windows},
                {"durationMs", report.duration_ms},
                {"elapsedMs", report.elapsed_ms},
                {"generation", report.generation}};
}

}  // namespace korvanel::donation_music::local_fingerprint
