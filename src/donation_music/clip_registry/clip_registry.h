// The clip audio registry: the upstream audio of a music job registered
// under a random token, leased for the clip decode, authorized for exactly
// one decoded clip for a bounded window, revoked when the job lets go or
// everything is reset, and served to the music overlay page by byte ranges.
// The token is the route's only credential.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/mutex.h"
#include "core/error.h"
#include "donation_music/clip_audio/collect.h"
#include "donation_music/resolver/resolver.h"

namespace korvanel::donation_music::audio {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxRegisteredEntries = 4;
inline constexpr int kRegisteredLeases = 2;
inline constexpr std::chrono::seconds kEntryLifetime{1200};
inline constexpr std::chrono::milliseconds kAuthorizationMargin{310'000};
inline constexpr std::uint64_t kMaxClipBytes = 134'217'728;
inline constexpr std::string_view kAudioRoutePrefix = "/api/music/audio/";

class ClipAudioEntry {
public:
    ClipAudioEntry(ResolvedAudio source, Clock::time_point deadline, int leases);

    const ResolvedAudio& source() const { return source_; }
    Clock::time_point deadline() const { return deadline_; }
    std::shared_ptr<const std::atomic<bool>> revoked_flag() const { return revoked_; }
    bool revoked() const { return revoked_->load(std::memory_order_acquire); }
    void revoke() { revoked_->store(true, std::memory_order_release); }

    std::optional<Clock::time_point> authorization() const;
    std::shared_ptr<const clip_audio::DecodedClip> authorized_clip() const;

    // One lease without waiting; false when none is free.
    bool try_lease();
    void give_back();

    // Makes `clip` the authorized clip (refused while another one is) and
    // sets or narrows the window to `end`; an ended window stays ended.
    Status authorize(std::shared_ptr<const clip_audio::DecodedClip> clip, Clock::time_point end,
                     Clock::time_point now);

private:
    ResolvedAudio source_;
    Clock::time_point deadline_;
    std::shared_ptr<std::atomic<bool>> revoked_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> authorization_;
    std::shared_ptr<const clip_audio::DecodedClip> clip_;
    int free_leases_ = 0;
};

// Held while a decode or a served request uses the entry.
class AudioLease {
public:
    AudioLease() = default;
    explicit AudioLease(std::shared_ptr<ClipAudioEntry> entry) : entry_(std::move(entry)) {}
    AudioLease(AudioLease&& o) noexcept : entry_(std::move(o.entry_)) {}
    AudioLease& operator=(AudioLease&& o) noexcept;
    ~AudioLease();
    const std::shared_ptr<ClipAudioEntry>& entry() const { return entry_; }

private:
    std::shared_ptr<ClipAudioEntry> entry_;
};

// A shared stop request of one operation: set once, never cleared; blocking
// work reads it between its steps.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class MusicAudioState;

// What the background capture of a denied clip runs with. The permit is
// declared after the state so that it goes back before the state is let go.
struct DenyCapture {
    std::shared_ptr<MusicAudioState> state;
    std::string video_id;
    ClipWindow window;
    bool risk_detected = false;  // false: credited music
    CancelFlag cancel;
    async::AsyncMutex::Guard permit;  // the background permit, given back when dropped
};

// Starts one capture in the background and returns at once; registered by
// the layer that owns the capture's task.
using DenyCaptureTask = std::function<void(DenyCapture)>;

// At most this many videos keep a resolution; the oldest leaves first.
inline constexpr std::size_t kResolutionCacheLimit = 32;

// A video's resolution and the instant it was obtained.
struct CachedResolution {
    Clock::time_point at;
    ResolvedAudio audio;
};

// The music audio state's registry, resolution cache, live cancel flags and
// the one background capture.
class MusicAudioState {
public:
    std::shared_ptr<ClipAudioEntry> find(const std::string& token) const;
    std::shared_ptr<ClipAudioEntry> take(const std::string& token);
    std::vector<std::shared_ptr<ClipAudioEntry>> take_all();
    // Drops entries past their deadline (revoking them), then refuses a
    // fifth entry with "music_output_busy".
    Result<std::string> register_entry(ResolvedAudio source, Clock::time_point now = Clock::now());

    // The preparation keeps every resolution it obtained; the clip audio job
    // evicts one whose upstream address failed, so one cache serves both.
    void cache_resolution(const ResolvedAudio& audio, Clock::time_point at);
    std::optional<CachedResolution> cached_resolution(const std::string& video_id) const;
    void evict_resolution(const ResolvedAudio& source);

    // One background capture at a time; a waiter can also queue for it.
    async::AsyncMutex& background_permit() { return background_permit_; }
    // Drops the flags that no operation holds any more, then keeps a weak
    // reference to `flag`, so that a reset can raise every live one.
    void register_cancel_flag(const CancelFlag& flag);
    // Takes every kept reference out, leaving none.
    std::vector<std::weak_ptr<std::atomic<bool>>> take_cancel_flags();
    // Puts `flag` (or nothing) in the current background capture's slot and
    // answers the flag it held.
    CancelFlag exchange_current_capture(CancelFlag flag);
    void set_deny_capture_task(DenyCaptureTask task);
    DenyCaptureTask deny_capture_task() const;

private:
    mutable std::mutex registry_mutex_;
    std::map<std::string, std::shared_ptr<ClipAudioEntry>> registry_;
    mutable std::mutex cache_mutex_;
    std::map<std::string, CachedResolution> resolutions_;
    async::AsyncMutex background_permit_;
    mutable std::mutex flags_mutex_;
    std::vector<std::weak_ptr<std::atomic<bool>>> cancel_flags_;
    mutable std::mutex capture_mutex_;
    CancelFlag current_capture_;
    mutable std::mutex task_mutex_;
    DenyCaptureTask deny_capture_task_;
};

// A job's hold on its registered audio.
struct AudioReference {
    ResolvedAudio source;
    std::string token;
    std::weak_ptr<MusicAudioState> state;
};

// What the local scan found for one clip; the snapshot fields describe the
// local fingerprint store it scanned against and the store as it is now.
struct ScannedClip {
    std::string token;
    std::shared_ptr<const clip_audio::DecodedClip> clip;
    std::uint64_t duration_ms = 0;
    std::uint64_t scanned_generation = 0;
    std::uint64_t current_generation = 0;
    std::string store_status;  // "missing", "loaded", ...
    bool matched = false;
};

Result<Clock::time_point> check_audio_token(const ClipAudioEntry& entry, Clock::time_point now = Clock::now());
Result<std::string> authorize_clip_audio(MusicAudioState& state, const AudioReference& reference,
                                         const ScannedClip& scan);
Result<std::pair<ResolvedAudio, AudioLease>> lease_audio_entry(const AudioReference& reference);
void revoke_audio_entry(const AudioReference& reference);
// Revokes and removes every entry and raises every live cancel flag.
void cancel_all_audio(MusicAudioState& state);

// Captures the clip into the local deny list in the background when the
// background permit is free; otherwise, or while no capture task is
// registered, does nothing. The music job does not wait for it.
void start_deny_capture(const std::shared_ptr<MusicAudioState>& state, std::string video_id, const ClipWindow& window,
                        bool risk_detected);
// The flag behind `handle` while some operation still holds it.
CancelFlag release_handle(std::weak_ptr<std::atomic<bool>> handle);

// Ranges: "bytes=A-" or "bytes=A-B" only, A of 1 to 12 digits, B of up to 12
// and not below A.
Status check_range_syntax(std::string_view value);
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
struct Unsatisfiable {};
Result<std::variant<ByteRange, Unsatisfiable>> resolve_range(const std::optional<std::string>& value,
                                                             std::uint64_t size);

// The body of one served range: the clip read by position from a
// descriptor of its own, checked before every piece, holding the entry, the
// clip and one lease until it is dropped.
class ClipStream {
public:
    ClipStream(std::shared_ptr<ClipAudioEntry> entry, std::shared_ptr<const clip_audio::DecodedClip> clip, int fd,
               ByteRange range, AudioLease lease);
    ClipStream(const ClipStream&) = delete;
    ClipStream& operator=(const ClipStream&) = delete;
    ~ClipStream();

    // Blocking. The next piece, of at most 65,536 bytes; none once the range
    // is sent, or as soon as the token no longer serves (the client then
    // sees a body shorter than its length). A read that fails or ends early
    // answers "music_audio_interrupted" and revokes the entry for good.
    Result<std::optional<std::string>> stream_clip();
    std::uint64_t remaining() const { return remaining_; }

private:
    std::shared_ptr<ClipAudioEntry> entry_;
    std::shared_ptr<const clip_audio::DecodedClip> clip_;
    int fd_ = -1;
    std::uint64_t position_ = 0;
    std::uint64_t remaining_ = 0;
    AudioLease lease_;
};

inline constexpr std::size_t kStreamPieceBytes = 65'536;

// The answer of one audio request: status, headers in their order (the
// length among them), and the body stream, absent for HEAD and 416.
struct ServedAudio {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t content_length = 0;
    std::unique_ptr<ClipStream> body;
};
// Blocking: a GET opens the clip file.
Result<ServedAudio> serve_clip_audio(const std::shared_ptr<ClipAudioEntry>& entry, bool head,
                                     const std::vector<std::string>& range_headers);

}  // namespace korvanel::donation_music::audio
