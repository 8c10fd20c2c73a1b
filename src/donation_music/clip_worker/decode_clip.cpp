/*
 * Decodes one window of a source's audio track into 16-bit PCM and writes it to a descriptor as a
 * single framed stream. The output order is fixed: a length-prefixed clip header, the WAV header,
 * the samples, then a length-prefixed statistics record that is written only after the whole clip
 * succeeded. decode_clip runs the preflight and then decode_body, which opens the reader, plans
 * the clip, seeks and hands over to packet_loop. Network time and failures travel through the
 * shared source statistics, which the loop reads for its time budget and decode_clip reads to
 * choose the error code.
 */
#include "donation_music/clip_worker/decode_clip.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/descriptor_io.h"
#include "donation_music/audio/mp4_preflight.h"
#include "donation_music/mp4_audio_reader/mp4_audio_reader.h"

namespace korvanel::donation_music::clip_audio::decode {
namespace {

namespace reader = audio::mp4_audio_reader;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCancelled = "music_cancelled";
constexpr std::string_view kDecodeFailed = "music_clip_decode_failed";
constexpr std::string_view kIncomplete = "music_clip_incomplete";
constexpr std::string_view kTimeout = "music_clip_decode_timeout";
constexpr std::string_view kOutputFailed = "music_clip_output_failed";

Error fail(std::string_view code, std::string_view what) { return Error(std::string(code), std::string(what)); }

// One writer at a time on the output: a worker writes one clip, but the
// layout must never interleave.
std::mutex& output_lock() {
    static std::mutex m;
    return m;
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (descriptor_io::write_all(fd, text).failed()) return fail(kOutputFailed, "the output refused a write");
    return ok_status();
}

// The length goes first as four bytes, lowest byte first, whatever the host's byte order: a record
// of 300 bytes starts with 2C 01 00 00. Empty and oversized records are refused before anything is
// written.
Status write_record(int fd, const std::string& json) {
    if (json.empty() || json.size() > kMaxRecordBytes) return fail(kDecodeFailed, "record length out of range");
    const auto n = static_cast<std::uint32_t>(json.size());
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                       static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    bytes.insert(bytes.end(), json.begin(), json.end());
    return write_all(fd, bytes);
}

// Positions are absolute frames of the source track, not offsets into the clip. `next` is the
// first frame still to be written, and `end_frame` and `last_end` are exclusive ends, the latter
// of the newest buffer accepted.
struct LoopState {
    std::uint64_t next = 0;
    std::uint64_t end_frame = 0;
    bool started = false;
    std::uint64_t last_end = 0;
};

// The packet loop: gap-free buffers of the track, placed by their start,
// written from the first frame to the end frame.
Status packet_loop(reader::Mp4AudioReader& r, const std::atomic<bool>& cancel,
                   const audio::range_source::SourceStats& stats, Clock::time_point began, std::uint64_t network_at_start,
                   std::uint32_t rate, std::uint16_t channels, LoopState& s, int out_fd) {
    std::uint64_t packets = 0;
    std::vector<std::uint8_t> pcm;
    const int track = r.track().id;
    while (!s.started || s.last_end < s.end_frame) {
        if (cancel.load(std::memory_order_acquire)) return fail(kCancelled, "cancelled");
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        const std::uint64_t network = stats.network_ms.load() - std::min(stats.network_ms.load(), network_at_start);
        // Only time not spent on the network counts against the budget: 25,000 ms elapsed with
        // 8,000 ms of fetching leaves 17,000 ms, within the 20 seconds. Both subtractions stop at
        // zero because the values are unsigned.
        const auto decode_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)) > network
                                   ? static_cast<std::uint64_t>(elapsed) - network
                                   : 0;
        // Checked between packets, so a step that blocks is not interrupted. Packets of other
        // tracks count towards the packet limit too.
        if (decode_ms > static_cast<std::uint64_t>(std::chrono::milliseconds(kDecodeBudget).count()) ||
            packets >= kMaxPackets) {
            return fail(kTimeout, "the decode took too long");
        }
        auto packet = r.next_packet();
        if (!packet.ok()) return fail(kIncomplete, "the stream ended before the clip");
        ++packets;
        if (packet->track_id != track) continue;
        if (packet->size > kMaxPacketBytes) return fail(kDecodeFailed, "packet too large");
        auto buffer = r.decode_packet();
        if (!buffer.ok()) return fail(kDecodeFailed, "the packet did not decode");
        // The WAV header is already out with one rate and channel count, so a change in mid-stream
        // could not be expressed any more.
        if (buffer->sample_rate != rate || buffer->channels != channels || buffer->frames > kMaxBufferFrames) {
            return fail("music_clip_format_unsupported", "a buffer of another format");
        }
        if (buffer->samples.size() % channels != 0) return fail(kDecodeFailed, "samples not whole frames");
        // A NaN would pass through the clamps in pcm16, and converting it to an integer is
        // undefined.
        for (float x : buffer->samples) {
            if (!std::isfinite(x)) return fail(kDecodeFailed, "a sample is not finite");
        }
        // An empty buffer is passed over before its time is looked at, so it needs none and does
        // not mark the loop as started.
        if (buffer->frames == 0) continue;
        // The buffer's start as a frame position; the decoder has already
        // moved it past the priming samples it dropped.
        if (!buffer->start_seconds) return fail(kIncomplete, "a buffer without a time");
        const double at = *buffer->start_seconds * rate;
        // The start must fall within a hundredth of a frame of a whole one: 1.5 s at 44,100 Hz is
        // frame 66,150. The upper bound keeps the rounding and the cast below in range.
        if (!std::isfinite(at) || at < 0 || at > static_cast<double>(rate) * 86'401.0 ||
            std::fabs(at - std::round(at)) > 0.01) {
            return fail(kIncomplete, "a buffer's time is unusable");
        }
        const auto p = static_cast<std::uint64_t>(std::llround(at));
        const std::uint64_t end = p + buffer->frames;
        if (s.started && p != s.last_end) return fail(kIncomplete, "the audio has a gap or an overlap");
        s.started = true;
        // The seek lands ahead of the window, so buffers wholly before it are dropped here, yet
        // they still move `last_end` for the continuity check.
        if (end <= s.next) {
            s.last_end = end;
            continue;
        }
        // Only the first non-empty buffer can fail here; later ones start at `last_end`, which is
        // never beyond `next` while the loop runs.
        if (p > s.next) return fail(kIncomplete, "frames are missing");
        const std::uint64_t upto = std::min(end, s.end_frame);
        pcm.clear();
        // Cuts the buffer to the window. With `next` 1,000, `end_frame` 1,200 and a buffer
        // covering 512 to 1,536, indexes 488 to 687 are written, 200 frames.
        for (std::uint64_t f = s.next - p; f < upto - p; ++f) {
            for (std::uint16_t c = 0; c < channels; ++c) {
                // The unsigned cast keeps the bit pattern, so the bytes come out low first: -2
                // becomes FE FF.
                const auto v = static_cast<std::uint16_t>(pcm16(buffer->samples[f * channels + c]));
                pcm.push_back(static_cast<std::uint8_t>(v));
                pcm.push_back(static_cast<std::uint8_t>(v >> 8));
            }
        }
        KV_TRY_STATUS(write_all(out_fd, pcm));
        s.next = upto;
        s.last_end = end;
    }
    return ok_status();
}

Status decode_body(audio::range_source::RangeSource& source, const ClipWindow& window, const std::atomic<bool>& cancel,
                   const audio::range_source::SourceStats& stats, int out_fd) {
    if (cancel.load(std::memory_order_acquire)) return fail(kCancelled, "cancelled");
    const auto began = Clock::now();
    // Fetching counted before this point lies outside `began`, so the loop must not deduct it.
    const std::uint64_t network_at_start = stats.network_ms.load();

    auto opened = reader::Mp4AudioReader::open(source);
    if (!opened.ok()) return fail(kDecodeFailed, opened.error().message());
    reader::Mp4AudioReader& r = **opened;
    if (!r.track().time_base) return fail(kDecodeFailed, "the track has no time base");
    if (!r.open_decoder().ok()) return fail("music_clip_format_unsupported", "no decoder for the track");
    const std::uint32_t rate = r.sample_rate();
    const std::uint16_t channels = r.channels();

    // Planning comes before the first write, so a window that is refused here leaves the output
    // untouched.
    KV_TRY(const ClipPlan plan, plan_clip(window, rate, channels));
    KV_TRY(const FrameRange frames, clip_frame_range(window, rate));

    // Aims 100 ms early and lets the loop trim the surplus: a start of 30,050 ms seeks to 29.95 s.
    // Starts of 100 ms or less go to zero, as the unsigned subtraction would otherwise wrap.
    const std::uint64_t seek_ms = window.start_ms > 100 ? window.start_ms - 100 : 0;
    if (!r.seek(static_cast<double>(seek_ms / 1000) + static_cast<double>(seek_ms % 1000) / 1000.0).ok()) {
        return fail(kDecodeFailed, "the seek failed");
    }
    KV_TRY_STATUS(write_clip_header(out_fd, window.start_ms, window.end_ms, plan));
    KV_TRY(const auto wav, wav_header(plan));
    KV_TRY_STATUS(write_all(out_fd, wav));

    LoopState s;
    s.next = frames.first;
    s.end_frame = frames.end;
    KV_TRY_STATUS(packet_loop(r, cancel, stats, began, network_at_start, rate, channels, s, out_fd));
    // A cancel raised during the last packet still fails the decode, so no statistics record
    // follows.
    if (cancel.load(std::memory_order_acquire)) return fail(kCancelled, "cancelled");
    return ok_status();
}

}  // namespace

std::int16_t pcm16(float x) {
    const double clamped = std::clamp(static_cast<double>(x), -1.0, 1.0);
    // Full scale needs the second clamp: 1.0 scales to 32,768, one more than the type holds, and
    // becomes 32,767, while -1.0 fits exactly.
    const double v = std::round(clamped * 32768.0);  // halves away from zero
    return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

Status write_clip_header(int out_fd, std::uint64_t start_ms, std::uint64_t end_ms, const ClipPlan& plan) {
    ClipHeader h;
    h.clip_start_ms = start_ms;
    h.clip_end_ms = end_ms;
    h.sample_rate = plan.sample_rate;
    h.channels = plan.channels;
    h.frames = plan.frames;
    h.wav_bytes = plan.wav_bytes;
    // The qualifier is needed: this function's own name hides the serializer of the enclosing
    // namespace.
    return write_record(out_fd, clip_audio::write_clip_header(h));
}

Status decode_clip(audio::range_source::RangeSource& source, const ClipWindow& window, const std::atomic<bool>& cancel,
                   const audio::range_source::SourceStats& stats, std::uint64_t total_bytes, int out_fd) {
    std::lock_guard lock(output_lock());
    // The preflight's own answer is final; it has recorded nothing.
    KV_TRY_STATUS(audio::mp4_preflight::preflight_source(source));
    Status body = decode_body(source, window, cancel, stats, out_fd);
    if (!body.ok()) {
        // A read that failed inside the decoder is reported by its cause.
        if (auto slot = stats.failure()) return Error(*slot, body.error().message());
        return body;
    }
    ClipStats out;
    out.network_ms = stats.network_ms.load();
    out.fetched_bytes = stats.fetched_bytes.load();
    out.pages = stats.pages.load();
    out.source_total_bytes = total_bytes;
    return write_record(out_fd, write_clip_stats(out));
}

}  // namespace korvanel::donation_music::clip_audio::decode
