/*
 * Keeps the list of denied recordings on disk and in memory. Loading reads and validates the file,
 * then build_index derives the digest maps and the landmark index from the list; saving validates
 * the list again, writes it out as JSON text and replaces the file in one commit. The maps and the
 * index are not stored, so a changed list needs a new build_index. Functions here that touch a
 * live store take state_mutex themselves, so their callers must not hold it.
 */
#include "donation_music/local_fingerprint/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <system_error>

#include "core/descriptor_io.h"
#include "core/ids.h"
#include "core/json.h"
#include "platform/atomic_file.h"
#include "platform/heap.h"
#include "platform/unique_fd.h"

namespace korvanel::donation_music::local_fingerprint {
namespace {

// The budget is checked between chunks, so a cancel waits for one 64 KiB write at the longest.
constexpr std::size_t kWriteChunk = 65'536;
// 9999-12-31 23:59:59 UTC in Unix seconds, the latest observed_at that validate_recordings
// accepts.
constexpr std::uint64_t kLastSecondOf9999 = 253'402'300'799;

// ---- writing -------------------------------------------------------------

void append_string(std::string& out, std::string_view text) { out += write_ordered(OrderedJson(std::string(text))); }

// Builds the JSON text by hand, straight into one string, so no tree of nodes is needed for the
// many landmark points. Text values go through append_string, which quotes and escapes them;
// numbers need neither. Keys are in camel case except duration_ms inside the fingerprint, and a
// key renamed here has to change in the reader as well.
void append_recording(std::string& out, const Recording& r) {
    out += "{\"provenance\":{\"reason\":";
    append_string(out, r.provenance.reason);
    out += ",\"videoId\":";
    append_string(out, r.provenance.video_id);
    out += ",\"clipStartSeconds\":" + std::to_string(r.provenance.clip_start_seconds);
    out += ",\"clipEndSeconds\":" + std::to_string(r.provenance.clip_end_seconds);
    out += "},\"pcmDigest\":";
    append_string(out, r.pcm_digest);
    out += ",\"durationMs\":" + std::to_string(r.duration_ms);
    out += ",\"observedAt\":" + std::to_string(r.observed_at);
    out += ",\"windows\":[";
    for (std::size_t i = 0; i < r.windows.size(); ++i) {
        const ReferenceWindow& w = r.windows[i];
        if (i > 0) out += ',';
        out += "{\"digest\":";
        append_string(out, w.digest);
        out += ",\"offsetMs\":" + std::to_string(w.offset_ms);
        out += ",\"fingerprint\":{\"schema\":" + std::to_string(w.fingerprint.schema);
        out += ",\"duration_ms\":" + std::to_string(w.fingerprint.duration_ms) + ",\"points\":[";
        for (std::size_t j = 0; j < w.fingerprint.points.size(); ++j) {
            if (j > 0) out += ',';
            out += "{\"hash\":" + std::to_string(w.fingerprint.points[j].hash) +
                   ",\"frame\":" + std::to_string(w.fingerprint.points[j].frame) + "}";
        }
        out += "]}}";
    }
    out += "]}";
}

// ---- files ---------------------------------------------------------------

Error persist_failed(std::string_view why) {
    return Error(std::string(kPersistFailed), "denied recordings not written: " + std::string(why));
}

Status store_budget_status(const WorkBudget& budget) {
    if (auto code = check_work_budget(budget)) return Error(*code, "the denied recordings write stopped at its budget");
    return ok_status();
}

// The error returns of build_index sit inside its loop over the recordings, so with an empty list
// value() has a state to give.
std::shared_ptr<LocalFingerprintStore> empty_store(std::optional<std::filesystem::path> path, std::string_view status) {
    auto store = std::make_shared<LocalFingerprintStore>();
    store->path = std::move(path);
    auto state = build_index({}, status, 0);
    store->state = std::move(state).value();
    return store;
}

// The recordings are filled in only when the status is "loaded"; with any other status the list is
// empty.
struct LoadOutcome {
    std::string status;
    std::deque<Recording> recordings;
};

// Turns each way of failing into a status instead of an error. Only a file that does not exist
// counts as missing, which lets a learn create it. One that exists but cannot be read, for want of
// permission for instance, counts as corrupt, and learn_reference then refuses to write over it.
LoadOutcome read_store_file(const std::filesystem::path& path) {
    struct stat info {};
    // lstat does not follow a link, so a link at this path fails the regular-file test below.
    // O_NOFOLLOW repeats the refusal at the open, since the entry could change in between.
    if (::lstat(path.c_str(), &info) != 0) {
        return {std::string(errno == ENOENT ? kLoadMissing : kLoadCorrupt), {}};
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxStoreFileBytes) {
        return {std::string(kLoadCorrupt), {}};
    }
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return {std::string(kLoadCorrupt), {}};
    // The limit is passed again because the file may have grown since its size was read.
    auto all = descriptor_io::read_to_end(fd.get(), kMaxStoreFileBytes);
    if (!all.ok()) return {std::string(kLoadCorrupt), {}};
    auto parsed = parse_disk(all.bytes);
    if (!parsed) return {std::string(kLoadCorrupt), {}};
    // Comes before validate_recordings, because a file of another revision may follow other rules
    // and would then be reported as corrupt.
    if (parsed->schema != 1 || parsed->algorithm_revision != kAlgorithmRevision) {
        return {std::string(kLoadRevisionMismatch), {}};
    }
    if (!validate_recordings(parsed->recordings)) return {std::string(kLoadCorrupt), {}};
    return {std::string(kLoadLoaded), std::move(parsed->recordings)};
}

}  // namespace

// Capital letters are refused, so a digest has one spelling; the maps compare digests as plain
// strings and would miss the other.
bool is_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Totals exactly at a limit still pass, as does an empty list. Windows with the same digest are
// counted each time they occur, although build_index indexes them once. learn_reference calls this
// after each eviction to see whether the rest fits.
bool within_store_limits(const std::deque<Recording>& recordings) {
    if (recordings.size() > kMaxRecordings) return false;
    std::size_t windows = 0;
    std::size_t landmarks = 0;
    for (const Recording& r : recordings) {
        windows += r.windows.size();
        for (const ReferenceWindow& w : r.windows) landmarks += w.fingerprint.points.size();
    }
    return windows <= kMaxStoredWindows && landmarks <= kMaxStoredLandmarks;
}

// Runs after loading and before writing, so a list that could not be loaded again does not reach
// the file. A rule tightened here also makes existing files that break it load as corrupt, with an
// empty list.
bool validate_recordings(const std::deque<Recording>& recordings) {
    if (!within_store_limits(recordings)) return false;
    // Serves as a set: emplace reports false when the digest is already there, which refuses a
    // second recording with the same PCM data.
    std::unordered_map<std::string, bool> seen;
    for (const Recording& r : recordings) {
        const BlockedReference& p = r.provenance;
        if (!is_youtube_video_id(p.video_id)) return false;
        // Having start below end settled here keeps the unsigned subtraction on the next line from
        // wrapping.
        if (!(p.clip_start_seconds < p.clip_end_seconds && p.clip_end_seconds <= 86'400)) return false;
        if (p.clip_end_seconds - p.clip_start_seconds > 600) return false;
        if (!is_digest(r.pcm_digest) || !seen.emplace(r.pcm_digest, true).second) return false;
        if (r.duration_ms < 1000 || r.duration_ms > 600'000) return false;
        if (r.observed_at < 1 || r.observed_at > kLastSecondOf9999) return false;
        if (r.windows.empty()) return false;
        const std::uint64_t said = std::uint64_t{p.clip_end_seconds - p.clip_start_seconds} * 1000;
        // The same tolerance as in provenance_fits, where a difference of 999 ms is the most
        // allowed. The two must stay in step, or a clip could pass there and fail at the write
        // after its fingerprints were computed.
        if ((r.duration_ms > said ? r.duration_ms - said : said - r.duration_ms) >= 1000) return false;
        for (const ReferenceWindow& w : r.windows) {
            if (!is_digest(w.digest)) return false;
            if (!acoustic::validate_fingerprint(w.fingerprint).ok()) return false;
            if (w.fingerprint.duration_ms > std::uint64_t{kWindowSeconds} * 1000) return false;
            if (w.offset_ms >= r.duration_ms) return false;
            // One millisecond of slack for rounding: in a recording of 40,000 ms, a window at
            // 15,000 ms may last up to 25,001 ms. The checks above keep both terms small, so the
            // sum cannot overflow.
            if (w.offset_ms + w.fingerprint.duration_ms > r.duration_ms + 1) return false;
        }
    }
    return true;
}

// Derives a complete state from a list of recordings. The generation starts at 0 and last_eviction
// is empty, so a caller that replaces a live state has to carry both over, as learn_reference
// does.
Result<LocalFingerprintState> build_index(const std::deque<Recording>& recordings, std::string_view load_status,
                                          std::uint64_t evicted_recordings) {
    LocalFingerprintState state;
    state.recordings = recordings;
    std::vector<acoustic::FingerprintIndex::Entry> indexed;
    std::size_t landmarks = 0;
    // The index points into the state's own copy of the recordings, which
    // outlives the build.
    for (const Recording& r : state.recordings) {
        // An exact match covers the whole recording, so its overlap is the full duration, capped
        // to fit 32 bits. It also serves as the template for the window entries below.
        const LocalFingerprintMatch pcm{r.provenance.video_id, r.provenance.reason, std::string(kPcmPositive),
                                        static_cast<std::uint32_t>(std::min<std::uint64_t>(r.duration_ms, UINT32_MAX))};
        state.pcm_digests.insert_or_assign(r.pcm_digest, pcm);
        for (const ReferenceWindow& w : r.windows) {
            // Two recordings can share a window with the same digest. It is indexed once and
            // credited to the first in the list, the older one; when that one is evicted, the next
            // build credits the other.
            if (state.window_digests.contains(w.digest)) continue;
            KV_TRY_STATUS(acoustic::validate_fingerprint(w.fingerprint));
            if (!is_digest(w.digest)) {
                return Error(std::string(kReferenceInvalid), "reference window digest is not 64 hexadecimal digits");
            }
            // Checked before the window is added, so the limits are not passed even for a moment.
            // Repeated windows were skipped above and do not count.
            if (indexed.size() == acoustic::kMaxIndexedWindows ||
                landmarks + w.fingerprint.points.size() > kMaxStoredLandmarks) {
                return Error(std::string(kIndexLimit), "the landmark index is full");
            }
            landmarks += w.fingerprint.points.size();
            indexed.push_back({w.digest, &w.fingerprint});
            LocalFingerprintMatch acoustic_match = pcm;
            acoustic_match.match_kind = std::string(kAcousticPositive);
            state.window_digests.emplace(w.digest, std::move(acoustic_match));
        }
    }
    // Made even for an empty list, so the pointer is set in any state built here. Sharing a const
    // index lets a scan use it after releasing state_mutex, while a learn swaps in another state.
    state.index = std::make_shared<const acoustic::FingerprintIndex>(acoustic::FingerprintIndex::build(indexed));
    state.evicted_recordings = evicted_recordings;
    state.generation = 0;
    state.load_status = std::string(load_status);
    return state;
}

// The schema number has to equal the one read_store_file tests for; otherwise the file just
// written would load as a revision mismatch at the next start.
std::string write_disk(const std::deque<Recording>& recordings) {
    std::string out = "{\"schema\":1,\"algorithmRevision\":\"";
    out += kAlgorithmRevision;
    out += "\",\"recordings\":[";
    bool first = true;
    for (const Recording& r : recordings) {
        if (!first) out += ',';
        first = false;
        append_recording(out, r);
    }
    out += "]}";
    return out;
}

// The eviction count starts at 0 here because the file does not hold it.
std::shared_ptr<LocalFingerprintStore> load_denied_recordings(const std::filesystem::path& data_root) {
    const std::filesystem::path path = data_root / std::filesystem::path(std::string(kStoreRelativePath));
    LoadOutcome outcome = read_store_file(path);
    // The parsed document of a full file took about a hundred megabytes in
    // small nodes, all freed by now; without this they would stay resident.
    platform::release_free_heap();
    auto store = std::make_shared<LocalFingerprintStore>();
    // Set even when the file is missing, so that the first learn knows where to create it.
    store->path = path;
    auto state = build_index(outcome.recordings, outcome.status, 0);
    // A list can pass validation and still not fit the index. It is then treated as a corrupt
    // file, which keeps a learn from replacing it with a list that lacks its recordings.
    if (!state) {
        store->state = std::move(build_index({}, kLoadCorrupt, 0)).value();
    } else {
        store->state = std::move(state).value();
    }
    return store;
}

std::shared_ptr<LocalFingerprintStore> new_memory_only_store_for_tests() {
    // Without a path learn_reference refuses the store, while the missing status lets a scan run
    // and answer "empty".
    return empty_store(std::nullopt, kLoadMissing);
}

// Writes the whole list anew and replaces the file at the commit; a return before that leaves the
// old file in place. It takes no lock of its own: learn_reference calls it under learn_lock, which
// keeps two of its writes from overlapping.
Status persist_denied_recordings(const std::filesystem::path& path, const std::deque<Recording>& recordings,
                                 const WorkBudget& budget) {
    if (!validate_recordings(recordings)) {
        return Error(std::string(kStoreInvalid), "the denied recordings break the store's rules");
    }
    KV_TRY_STATUS(store_budget_status(budget));
    std::string text;
    // Building a text of many megabytes can run out of memory and throw; the caller gets a status
    // instead.
    try {
        text = write_disk(recordings);
    } catch (const std::exception&) {
        return persist_failed("the file text could not be built");
    }
    // The limit read_store_file applies, so a file too large to be read back is not written.
    if (text.size() > kMaxStoreFileBytes) {
        return Error(std::string(kStoreLimit), "the denied recordings file would pass 16 MiB");
    }
    const std::filesystem::path folder = path.parent_path();
    if (folder.empty() || !path.has_filename()) return persist_failed("no folder");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return persist_failed("the folder could not be made");
    // The check of the target and the temporary file both work from this descriptor, so they refer
    // to the same folder even if its path is changed meanwhile.
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return persist_failed("the folder could not be opened");
    const std::string target = path.filename().string();
    struct stat info {};
    // A failing fstatat is let through, as it is the normal case before the first write.
    if (::fstatat(dir.get(), target.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))) {
        return persist_failed("a folder or link stands at the file's name");
    }
    // Mode 0600 gives read and write access to the owner alone.
    auto file = platform::AtomicFileWriter::open_at(dir.get(), target, folder, 0600);
    if (!file.ok()) return persist_failed("the temporary file could not be made");
    // A text of 150,000 bytes goes out as 65,536, 65,536 and 18,928 bytes.
    for (std::size_t done = 0; done < text.size();) {
        KV_TRY_STATUS(store_budget_status(budget));
        const std::size_t take = std::min(kWriteChunk, text.size() - done);
        if (!file->write(std::string_view(text).substr(done, take)).ok()) return persist_failed("write error");
        done += take;
    }
    // The last point at which a cancel can still keep the old file.
    KV_TRY_STATUS(store_budget_status(budget));
    if (!file->commit().ok()) return persist_failed("the file could not be replaced");
    return ok_status();
}

// A stop at the budget or by cancel says nothing about the disk, so it leaves the status alone and
// scans go on. Other codes mark the store as write_failed, which makes scans refuse. The
// generation rises with the first failure and not with repeats, as the status then stays the same.
void record_persist_failure(LocalFingerprintStore& store, std::string_view code) {
    if (code == kWorkLimit || code == kCancelled) return;
    std::lock_guard lock(store.state_mutex);
    if (store.state.load_status != kLoadWriteFailed) {
        store.state.load_status = std::string(kLoadWriteFailed);
        if (store.state.generation != UINT64_MAX) store.state.generation += 1;
    }
}

// Copies the figures under the lock so that they belong to one state and the JSON can be built
// without it. The landmark total includes windows that repeat a digest, while reference_windows
// comes from the index, where they are entered once.
LocalFingerprintStatus store_snapshot(LocalFingerprintStore& store) {
    std::lock_guard lock(store.state_mutex);
    const LocalFingerprintState& s = store.state;
    LocalFingerprintStatus out;
    out.revision = std::string(kAlgorithmRevision);
    out.load_status = s.load_status;
    out.recordings = s.recordings.size();
    out.reference_windows = s.index ? s.index->window_count() : 0;
    for (const Recording& r : s.recordings) {
        for (const ReferenceWindow& w : r.windows) out.landmarks += w.fingerprint.points.size();
    }
    out.evicted_recordings = s.evicted_recordings;
    out.generation = s.generation;
    out.last_eviction = s.last_eviction;
    return out;
}

Json status_json(const LocalFingerprintStatus& s) {
    // Stays null when nothing was evicted, so the lastEviction key is present either way.
    Json eviction = nullptr;
    if (s.last_eviction) {
        eviction = Json{{"learntVideoId", s.last_eviction->learnt_video_id},
                        {"evictedVideoIds", s.last_eviction->evicted_video_ids},
                        {"at", s.last_eviction->at}};
    }
    return Json{{"revision", s.revision},
                {"loadStatus", s.load_status},
                {"recordings", s.recordings},
                {"referenceWindows", s.reference_windows},
                {"landmarks", s.landmarks},
                {"evictedRecordings", s.evicted_recordings},
                {"generation", s.generation},
                {"lastEviction", std::move(eviction)}};
}

Json deny_list_json(const LocalFingerprintStatus& s) {
    Json out = status_json(s);
    out["limits"] = Json{{"recordings", kMaxRecordings}, {"windows", kMaxStoredWindows}, {"landmarks", kMaxStoredLandmarks}};
    return out;
}

// overlapMs is the recording's full length for an exact PCM match, and the measured overlap for an
// acoustic match found by a scan.
Json match_json(const LocalFingerprintMatch& m) {
    return Json{{"sourceVideoId", m.source_video_id},
                {"reason", m.reason},
                {"matchKind", m.match_kind},
                {"overlapMs", m.overlap_ms}};
}

}  // namespace korvanel::donation_music::local_fingerprint
