/*
 * Keeps resolved audio sources under tokens and serves decoded clips from them as WAV responses.
 * register_entry gives out the token, lease_audio_entry lends the source to a decode,
 * authorize_clip_audio attaches the clip and opens a time window, and serve_clip_audio answers
 * requests with a ClipStream that checks the window again before each piece. Entries are shared,
 * so taking one out of the registry does not stop its holders; revoking it does. The registry,
 * resolution cache, cancel flags, current capture and capture task have a mutex each, as has every
 * entry.
 */
#include "donation_music/clip_registry/clip_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/descriptor_io.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/text.h"

namespace korvanel::donation_music::audio {
namespace {

constexpr std::string_view kExpired = "music_audio_expired";
constexpr std::string_view kNotAuthorized = "music_audio_not_authorized";
constexpr std::string_view kBusy = "music_output_busy";
constexpr std::string_view kRangeInvalid = "music_audio_range_invalid";
constexpr std::string_view kTooLarge = "music_audio_too_large";
constexpr std::string_view kUnavailable = "music_audio_unavailable";


bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

}  // namespace

ClipAudioEntry::ClipAudioEntry(ResolvedAudio source, Clock::time_point deadline, int leases)
    : source_(std::move(source)), deadline_(deadline), free_leases_(leases) {}

std::optional<Clock::time_point> ClipAudioEntry::authorization() const {
    std::lock_guard lock(mutex_);
    return authorization_;
}

// Gives the caller a share of its own, so the clip stays alive after the lock is released, even if
// authorize replaces it.
std::shared_ptr<const clip_audio::DecodedClip> ClipAudioEntry::authorized_clip() const {
    std::lock_guard lock(mutex_);
    return clip_;
}

// Does not wait: with no lease free it returns false at once. A true result must be matched by one
// give_back, which AudioLease does when it ends.
bool ClipAudioEntry::try_lease() {
    std::lock_guard lock(mutex_);
    if (free_leases_ <= 0) return false;
    --free_leases_;
    return true;
}

// There is no upper bound here, so an unmatched call would add a lease the entry was not made
// with.
void ClipAudioEntry::give_back() {
    std::lock_guard lock(mutex_);
    ++free_leases_;
}

// Ties the entry to one clip, told by its digest, and lets the window shrink but not grow. With an
// end at 100 s, a call at 90 s asking for 120 keeps 100 and one asking for 95 shortens it to 95; a
// call at 100 s is refused. `clip` must not be null.
Status ClipAudioEntry::authorize(std::shared_ptr<const clip_audio::DecodedClip> clip, Clock::time_point end,
                                 Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (clip_ && clip_->digest != clip->digest) return Error::coded(kNotAuthorized);
    clip_ = std::move(clip);
    if (!authorization_) {
        authorization_ = end;
    } else if (*authorization_ <= now) {
        // Authorizing again never reopens a window that has ended.
        return Error::coded(kExpired);
    } else {
        authorization_ = std::min(*authorization_, end);
    }
    return ok_status();
}

// Gives back the lease held so far before taking the other's. Without the self test, moving a
// lease onto itself would give it back while it was still in use. The source is left empty, so its
// destructor gives nothing back.
AudioLease& AudioLease::operator=(AudioLease&& o) noexcept {
    if (this != &o) {
        if (entry_) entry_->give_back();
        entry_ = std::move(o.entry_);
    }
    return *this;
}

AudioLease::~AudioLease() {
    if (entry_) entry_->give_back();
}

// The entry returned may be expired, or be revoked a moment later; callers test both for
// themselves.
std::shared_ptr<ClipAudioEntry> MusicAudioState::find(const std::string& token) const {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(token);
    return it == registry_.end() ? nullptr : it->second;
}

// Of two callers with the same token one gets the entry and the other null. The pointer is moved
// out before the erase destroys its slot.
std::shared_ptr<ClipAudioEntry> MusicAudioState::take(const std::string& token) {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(token);
    if (it == registry_.end()) return nullptr;
    auto entry = std::move(it->second);
    registry_.erase(it);
    return entry;
}

// Empties the registry under the lock and leaves the revoking to the caller, outside it.
std::vector<std::shared_ptr<ClipAudioEntry>> MusicAudioState::take_all() {
    std::lock_guard lock(registry_mutex_);
    std::vector<std::shared_ptr<ClipAudioEntry>> out;
    for (auto& [token, entry] : registry_) out.push_back(std::move(entry));
    registry_.clear();
    return out;
}

// Clears out expired entries first, so that they do not count towards the limit. If it is still
// full, the newcomer is refused and no live entry is pushed out.
Result<std::string> MusicAudioState::register_entry(ResolvedAudio source, Clock::time_point now) {
    std::lock_guard lock(registry_mutex_);
    for (auto it = registry_.begin(); it != registry_.end();) {
        if (it->second->deadline() <= now) {
            // Erasing alone would not reach a stream or a decode that shares the entry; the
            // revocation does.
            it->second->revoke();
            it = registry_.erase(it);
        } else {
            ++it;
        }
    }
    if (registry_.size() >= kMaxRegisteredEntries) return Error::coded(kBusy);
    std::string token = new_uuid_v4();
    registry_.emplace(token, std::make_shared<ClipAudioEntry>(std::move(source), now + kEntryLifetime, kRegisteredLeases));
    return token;
}

// Storing a known video overwrites its slot and evicts nothing. A new video in a full cache pushes
// out the entry with the earliest `at`, found by walking the whole map.
void MusicAudioState::cache_resolution(const ResolvedAudio& audio, Clock::time_point at) {
    std::lock_guard lock(cache_mutex_);
    if (!resolutions_.contains(audio.video_id) && resolutions_.size() >= kResolutionCacheLimit) {
        auto oldest = resolutions_.begin();
        for (auto it = resolutions_.begin(); it != resolutions_.end(); ++it) {
            if (it->second.at < oldest->second.at) oldest = it;
        }
        resolutions_.erase(oldest);
    }
    resolutions_[audio.video_id] = CachedResolution{at, audio};
}

// Returns a copy and does not judge its age; the caller has `at` for that.
std::optional<CachedResolution> MusicAudioState::cached_resolution(const std::string& video_id) const {
    std::lock_guard lock(cache_mutex_);
    auto it = resolutions_.find(video_id);
    if (it == resolutions_.end()) return std::nullopt;
    return it->second;
}

void MusicAudioState::evict_resolution(const ResolvedAudio& source) {
    std::lock_guard lock(cache_mutex_);
    auto it = resolutions_.find(source.video_id);
    // A newer resolution of the same video stays.
    if (it != resolutions_.end() && it->second.audio.audio_url == source.audio_url) resolutions_.erase(it);
}

// Expired handles are swept on each call, so the list does not grow with captures long gone. The
// list holds weak handles and keeps no flag alive.
void MusicAudioState::register_cancel_flag(const CancelFlag& flag) {
    std::lock_guard lock(flags_mutex_);
    std::erase_if(cancel_flags_, [](const auto& weak) { return weak.expired(); });
    cancel_flags_.push_back(flag);
}

// Leaves an empty list behind: a flag registered after this belongs to the next round.
std::vector<std::weak_ptr<std::atomic<bool>>> MusicAudioState::take_cancel_flags() {
    std::lock_guard lock(flags_mutex_);
    return std::exchange(cancel_flags_, {});
}

// Hands back the previous flag without raising it; what becomes of it is the caller's choice.
CancelFlag MusicAudioState::exchange_current_capture(CancelFlag flag) {
    std::lock_guard lock(capture_mutex_);
    return std::exchange(current_capture_, std::move(flag));
}

void MusicAudioState::set_deny_capture_task(DenyCaptureTask task) {
    std::lock_guard lock(task_mutex_);
    deny_capture_task_ = std::move(task);
}

// A copy, so the task can be called without holding the mutex.
DenyCaptureTask MusicAudioState::deny_capture_task() const {
    std::lock_guard lock(task_mutex_);
    return deny_capture_task_;
}

// Both limits are exclusive: a moment equal to the deadline or to the window's end is already
// expired. Expiry and revocation are tested before authorization, so a dead entry reports expired
// even if it had no clip. Success gives the window's end.
Result<Clock::time_point> check_audio_token(const ClipAudioEntry& entry, Clock::time_point now) {
    if (now >= entry.deadline()) return Error::coded(kExpired);
    if (entry.revoked()) return Error::coded(kExpired);
    const auto window = entry.authorization();
    if (!window) return Error::coded(kNotAuthorized);
    if (now < *window) return *window;
    return Error::coded(kExpired);
}

Result<std::string> authorize_clip_audio(MusicAudioState& state, const AudioReference& reference,
                                         const ScannedClip& scan) {
    const auto now = Clock::now();
    // The clip pointer is tested before the terms that read through it. The scan must belong to
    // this token, cover the clip's full duration, come from the current generation and have found
    // no match; any breach gives the same code.
    const bool holds = scan.token == reference.token && scan.clip && scan.clip->size != 0 &&
                       scan.clip->window.end_ms <= reference.source.duration_ms &&
                       scan.duration_ms == scan.clip->duration_ms && scan.scanned_generation == scan.current_generation &&
                       (scan.store_status == "missing" || scan.store_status == "loaded") && !scan.matched;
    if (!holds) return Error::coded(kNotAuthorized);
    auto entry = state.find(reference.token);
    if (!entry || now >= entry->deadline() || entry->revoked()) return Error::coded(kExpired);
    // Long enough to play the clip once plus the margin, but not past the entry's deadline: a
    // 30,000 ms clip gets 30 s plus kAuthorizationMargin from now.
    const auto end = std::min(now + std::chrono::milliseconds(scan.clip->duration_ms) + kAuthorizationMargin,
                              entry->deadline());
    // The entry may still refuse, for another digest or an ended window, so the route is given out
    // after this succeeds.
    KV_TRY_STATUS(entry->authorize(scan.clip, end, now));
    return std::string(kAudioRoutePrefix) + reference.token;
}

Result<std::pair<ResolvedAudio, AudioLease>> lease_audio_entry(const AudioReference& reference) {
    // An unsupported type is refused before a lease is counted.
    if (reference.source.content_type != "audio/mp4") return Error::coded("music_recognition_format_unsupported");
    auto state = reference.state.lock();
    if (!state) return Error::coded(kExpired);
    auto entry = state->find(reference.token);
    if (!entry || Clock::now() > entry->deadline() || entry->revoked()) return Error::coded(kExpired);
    if (!entry->try_lease()) return Error::coded(kBusy);
    // AudioLease takes over the lease that try_lease has just counted and gives it back when the
    // pair's owner lets it go.
    return std::pair<ResolvedAudio, AudioLease>(entry->source(), AudioLease(entry));
}

void revoke_audio_entry(const AudioReference& reference) {
    auto state = reference.state.lock();
    if (!state) return;
    // Taken out first, so no new find returns it, then revoked for those who already hold it. A
    // second call finds nothing and does nothing.
    if (auto entry = state->take(reference.token)) entry->revoke();
}

void cancel_all_audio(MusicAudioState& state) {
    for (const auto& entry : state.take_all()) entry->revoke();
    // The flags are weak, and a job that has ended yields null and is skipped. Entries or flags
    // registered after these calls are not reached.
    for (auto& weak : state.take_cancel_flags()) {
        if (auto flag = release_handle(std::move(weak))) flag->store(true, std::memory_order_release);
    }
}

void start_deny_capture(const std::shared_ptr<MusicAudioState>& state, std::string video_id, const ClipWindow& window,
                        bool risk_detected) {
    if (!state) return;
    // A capture already running wins; this one is skipped without a trace.
    auto permit = state->background_permit().try_lock();
    // The permit is held from here until the capture is done with it, as it moves into DenyCapture
    // below. A return before that releases it.
    if (!permit.holds()) return;
    auto task = state->deny_capture_task();
    if (!task) {
        log::warn("music", "the background capture of denied clips is not available in this build");
        return;
    }
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The slot may still hold the flag of a capture that has ended: it is
    // let go, not raised.
    state->exchange_current_capture(cancel);
    // Lets cancel_all_audio reach this capture.
    state->register_cancel_flag(cancel);
    task(DenyCapture{state, std::move(video_id), window, risk_detected, std::move(cancel), std::move(permit)});
}

CancelFlag release_handle(std::weak_ptr<std::atomic<bool>> handle) { return handle.lock(); }

Status check_range_syntax(std::string_view value) {
    constexpr std::string_view kUnit = "bytes=";
    if (!value.starts_with(kUnit)) return Error::coded(kRangeInvalid);
    const std::string_view bounds = value.substr(kUnit.size());
    const auto dash = bounds.find('-');
    if (dash == std::string_view::npos) return Error::coded(kRangeInvalid);
    const std::string_view a = bounds.substr(0, dash);
    const std::string_view b = bounds.substr(dash + 1);
    // The twelve digits keep stoull within 64 bits, so it cannot throw for size. An empty first
    // bound refuses suffix ranges such as "bytes=-500", and a list such as "bytes=0-1,5-6" fails
    // because its second part is not all digits.
    if (a.empty() || a.size() > 12 || !text::all_ascii_digits(a) || b.size() > 12 || !text::all_ascii_digits(b)) {
        return Error::coded(kRangeInvalid);
    }
    // An empty second bound is not converted, since stoull throws on empty text.
    if (!b.empty() && std::stoull(std::string(b)) < std::stoull(std::string(a))) return Error::coded(kRangeInvalid);
    return ok_status();
}

Result<std::variant<ByteRange, Unsatisfiable>> resolve_range(const std::optional<std::string>& value,
                                                             std::uint64_t size) {
    // A size of at least 1 also keeps size - 1 below from wrapping.
    if (size < 1 || size > kMaxClipBytes) return Error::coded(kTooLarge);
    if (!value) return std::variant<ByteRange, Unsatisfiable>(ByteRange{0, size - 1});
    KV_TRY_STATUS(check_range_syntax(*value));
    // Six is the length of "bytes=". The bare conversions below rely on the syntax check just
    // made.
    const std::string_view bounds = std::string_view(*value).substr(6);
    const auto dash = bounds.find('-');
    const std::uint64_t a = std::stoull(std::string(bounds.substr(0, dash)));
    const std::string_view b = bounds.substr(dash + 1);
    // For 1,000 bytes, "bytes=1000-1200" starts past the end and is unsatisfiable, while
    // "bytes=900-5000" is cut to 900 to 999.
    if (a >= size) return std::variant<ByteRange, Unsatisfiable>(Unsatisfiable{});
    const std::uint64_t last = b.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(std::string(b)), size - 1);
    return std::variant<ByteRange, Unsatisfiable>(ByteRange{a, last});
}

// Takes ownership of the descriptor and the lease. `last` is inclusive, hence the + 1: 900 to 999
// is 100 bytes.
ClipStream::ClipStream(std::shared_ptr<ClipAudioEntry> entry, std::shared_ptr<const clip_audio::DecodedClip> clip,
                       int fd, ByteRange range, AudioLease lease)
    : entry_(std::move(entry)),
      clip_(std::move(clip)),
      fd_(fd),
      position_(range.first),
      remaining_(range.last - range.first + 1),
      lease_(std::move(lease)) {}

ClipStream::~ClipStream() {
    if (fd_ >= 0) ::close(fd_);
}

// Gives one piece per call and an empty optional at the end. Once remaining_ is 0, by finishing,
// expiry or failure, later calls give the empty optional too.
Result<std::optional<std::string>> ClipStream::stream_clip() {
    if (remaining_ == 0) return std::optional<std::string>();
    // A revoked entry or a closed window ends the body where it is, without
    // an error: the entry stays as it was.
    if (!check_audio_token(*entry_).ok()) {
        remaining_ = 0;
        return std::optional<std::string>();
    }
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kStreamPieceBytes)), '\0');
    const long n = descriptor_io::read_some_at(fd_, piece.data(), piece.size(), position_);
    // Zero counts as failure as well: bytes are still owed here, so the file has ended before the
    // promised length.
    if (n <= 0) {
        // The clip on disk is no longer the one authorized: nothing may be
        // served from this token again.
        entry_->revoke();
        remaining_ = 0;
        return Error::coded("music_audio_interrupted");
    }
    // A short read is normal; the next call goes on from the new position.
    piece.resize(static_cast<std::size_t>(n));
    position_ += static_cast<std::uint64_t>(n);
    remaining_ -= static_cast<std::uint64_t>(n);
    return std::optional<std::string>(std::move(piece));
}

Result<ServedAudio> serve_clip_audio(const std::shared_ptr<ClipAudioEntry>& entry, bool head,
                                     const std::vector<std::string>& range_headers) {
    // Taken before any check, and `lease` gives it back on each early return below.
    if (!entry->try_lease()) return Error::coded(kBusy);
    AudioLease lease(entry);
    if (range_headers.size() > 1) return Error::coded(kRangeInvalid);
    std::optional<std::string> range;
    if (!range_headers.empty()) {
        if (!visible_ascii(range_headers.front())) return Error::coded(kRangeInvalid);
        // The syntax is checked ahead of authorization, so a malformed range gets its own code
        // whatever state the entry is in.
        KV_TRY_STATUS(check_range_syntax(range_headers.front()));
        range = range_headers.front();
    }
    auto clip = entry->authorized_clip();
    // Tested before the token, so an entry without a clip reports not authorized even when it has
    // also expired.
    if (!clip) return Error::coded(kNotAuthorized);
    KV_TRY_STATUS(check_audio_token(*entry));
    const std::uint64_t size = clip->size;
    KV_TRY(const auto resolved, resolve_range(range, size));

    ServedAudio out;
    out.headers = {{"content-type", "audio/wav"},
                   {"cache-control", "no-store"},
                   {"accept-ranges", "bytes"},
                   {"x-content-type-options", "nosniff"}};
    // An unsatisfiable range is a finished response, not an error: it tells the size and has no
    // body.
    if (std::holds_alternative<Unsatisfiable>(resolved)) {
        out.status = 416;
        out.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
        out.headers.emplace_back("content-length", "0");
        return out;
    }
    const ByteRange r = std::get<ByteRange>(resolved);
    out.content_length = r.last - r.first + 1;
    out.headers.emplace_back("content-length", std::to_string(out.content_length));
    // Depends on the header being there, not on what it covers: "bytes=0-999" of a 1,000-byte clip
    // is still a 206.
    if (range) {
        out.status = 206;
        out.headers.emplace_back("content-range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                                                      "/" + std::to_string(size));
    }
    // A head request gets the same headers, but the file is not opened, so a missing clip is not
    // noticed here.
    if (head) return out;
    // A descriptor of its own per response: the stream reads by position,
    // and the file must still be the clip that was authorized.
    const int fd = ::open(clip->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // O_NOFOLLOW makes the open fail if the path's last part is a symbolic link, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    if (fd < 0) return Error::coded(kUnavailable);
    struct stat info {};
    // The headers were built from the recorded size, so a file of another length could not match
    // them.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size) {
        ::close(fd);
        return Error::coded(kUnavailable);
    }
    // The stream now owns the descriptor and the lease, so the entry stays leased until the body
    // is destroyed.
    out.body = std::make_unique<ClipStream>(entry, std::move(clip), fd, r, std::move(lease));
    return out;
}

}  // namespace korvanel::donation_music::audio
