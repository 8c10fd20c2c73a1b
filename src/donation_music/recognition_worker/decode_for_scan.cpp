/*
 * Decodes one span of an M4A source into 16-bit mono samples at 44,100 Hz. After checking the
 * source and the span, it seeks and then pulls blocks on demand: an inner step reads and checks
 * packets until one yields frames, and the outer loop interpolates output samples from the current
 * block. The result has the full length or is an error; a gap, an early end or an exhausted budget
 * gives no partial audio.
 */
#include <chrono>
#include <cmath>

#include "donation_music/audio/mp4_preflight.h"
#include "donation_music/audio/range_source/range_source.h"
#include "donation_music/mp4_audio_reader/mp4_audio_reader.h"
#include "donation_music/recognition_worker/recognition_worker.h"

namespace korvanel::donation_music::recognition_client::decode {
namespace {

namespace reader = audio::mp4_audio_reader;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kOutputRate = 44'100;
// Limits the time spent outside network reads, so a slow connection alone does not use it up.
constexpr auto kDecodeBudget = std::chrono::seconds(5);
constexpr std::uint64_t kMaxPackets = 10'000;
constexpr std::size_t kMaxPacketBytes = 131'072;
constexpr std::uint64_t kMaxBlockFrames = 32'768;

Error failed(std::string_view code, std::string_view why) { return Error(std::string(code), std::string(why)); }
Error decode_failed(std::string_view why) { return failed(recognition_worker::kDecodeFailed, why); }
Error incomplete(std::string_view why) { return failed("music_recognition_incomplete", why); }

// One decoded block reduced to the mean of its channels per frame.
struct Block {
    double start = 0;  // seconds
    double rate = 0;
    std::vector<float> mono;
    // The time just after the last frame: 1,024 frames at 44,100 Hz starting at 2 s end at about
    // 2.0232 s.
    double end() const { return start + static_cast<double>(mono.size()) / rate; }
};

// Scales by 32,767 on both sides, so -1.0 becomes -32,767 and 0.5 (16,383.5) becomes 16,384.
// Louder input is clipped, not wrapped around.
std::int16_t to_sample(double v) {
    v = std::clamp(v, -1.0, 1.0);
    const double scaled = std::round(v * 32'767.0);  // halves away from zero
    return static_cast<std::int16_t>(std::clamp(scaled, -32'768.0, 32'767.0));
}

}  // namespace

Result<std::vector<std::int16_t>> decode_for_scan(audio::range_source::RangeSource& source, std::uint64_t start_ms,
                                                  std::uint64_t end_ms, std::uint64_t span_ms,
                                                  const std::shared_ptr<std::atomic<bool>>& cancel,
                                                  const audio::range_source::SourceStats& stats) {
    KV_TRY_STATUS(audio::mp4_preflight::preflight_source(source));
    // The order of start and end is tested before the subtraction, which is unsigned and would
    // wrap. For example, 10,000 to 46,000 ms with a span of 36,000 passes.
    if (span_ms < 1 || span_ms > 36'000 || end_ms < start_ms || end_ms - start_ms != span_ms) {
        return failed("music_recognition_clip_limit", "span outside 1..36,000 ms");
    }
    const auto started = Clock::now();
    // The counter may already include earlier reads, so only its growth from here is taken off the
    // decode time.
    const std::uint64_t network_at_start = stats.network_ms.load();

    auto opened = reader::Mp4AudioReader::open(source);
    if (!opened) return decode_failed("the source is not an M4A stream");
    reader::Mp4AudioReader& mp4 = **opened;
    if (!mp4.track().time_base) return decode_failed("the audio track states no time base");
    if (!mp4.open_decoder().ok() || mp4.sample_rate() == 0) return decode_failed("no decoder for the audio track");
    if (!mp4.seek(static_cast<double>(start_ms / 1000) + static_cast<double>(start_ms % 1000) / 1000.0).ok()) {
        return decode_failed("seek to the span failed");
    }

    // The 36,000 ms limit keeps this product within 32 bits: 36,000 * 44,100 = 1,587,600,000,
    // which gives 1,587,600 samples. The division rounds down, so 1 ms gives 44.
    const std::size_t wanted = static_cast<std::uint32_t>(span_ms) * kOutputRate / 1000;
    std::vector<std::int16_t> out;
    out.reserve(wanted);
    std::uint64_t packets = 0;
    std::optional<std::uint32_t> first_rate;
    std::optional<Block> block;
    std::optional<double> previous_end;
    const double span_start = static_cast<double>(start_ms) / 1000.0;

    // The next block that has frames, under the decode budget.
    const auto next_block = [&]() -> Result<Block> {
        while (true) {
            if (cancel && cancel->load(std::memory_order_acquire)) return failed("music_cancelled", "cancelled");
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            const auto network = static_cast<std::int64_t>(stats.network_ms.load() - network_at_start);
            // Network time is subtracted first: 8,000 ms elapsed with 4,000 ms of network counts
            // as 4,000 of the 5,000 allowed. The difference is held at 0 or above, as the two are
            // measured separately.
            if (std::max<std::int64_t>(elapsed.count() - network, 0) >
                    std::chrono::duration_cast<std::chrono::milliseconds>(kDecodeBudget).count() ||
                packets >= kMaxPackets) {
                return failed("music_recognition_decode_timeout", "the decode took too long");
            }
            auto packet = mp4.next_packet();
            if (!packet) return incomplete("the stream ended before the span");
            // Counted before the track test, so packets of other tracks also use up the limit and
            // cannot keep the loop running.
            packets += 1;
            if (packet->track_id != mp4.track().id) continue;
            if (packet->size > kMaxPacketBytes) return decode_failed("packet too large");
            auto decoded = mp4.decode_packet();
            if (!decoded) return decode_failed("the packet does not decode");
            const reader::DecodedBuffer& d = *decoded;
            if (d.sample_rate < 8000 || d.sample_rate > 192'000 || d.channels < 1 || d.channels > 8 ||
                d.frames > kMaxBlockFrames || (first_rate && *first_rate != d.sample_rate)) {
                return decode_failed("the decoded block's shape is refused");
            }
            first_rate = d.sample_rate;
            if (d.samples.size() % d.channels != 0) return decode_failed("the block has a partial frame");
            for (float v : d.samples) {
                // Such a value would spread through the channel mean and the interpolation, and
                // its cast to an integer in `to_sample` is undefined.
                if (!std::isfinite(v)) return decode_failed("the block holds a sample that is not a number");
            }
            const std::size_t frames = d.samples.size() / d.channels;
            // A block without frames is skipped; the loop below relies on at least one frame when
            // it computes the last index.
            if (frames == 0) continue;
            Block b;
            b.rate = d.sample_rate;
            // The decoder's own start time is preferred, then the packet's timestamp; with
            // neither, the block is taken to follow the previous one directly.
            b.start = d.start_seconds ? *d.start_seconds
                                      : (packet->timestamp ? mp4.seconds_of(*packet->timestamp) : previous_end.value_or(0));
            // Blocks must join within two frames, about 0.045 ms at 44,100 Hz, whether they leave
            // a hole or overlap. The first block after the seek has nothing to be compared with.
            if (previous_end && std::abs(b.start - *previous_end) > 2.0 / b.rate) {
                return incomplete("a gap between decoded blocks");
            }
            b.mono.resize(frames);
            for (std::size_t f = 0; f < frames; ++f) {
                double sum = 0;
                for (std::size_t c = 0; c < d.channels; ++c) sum += d.samples[f * d.channels + c];
                b.mono[f] = static_cast<float>(sum / d.channels);
            }
            previous_end = b.end();
            return b;
        }
    };

    while (out.size() < wanted) {
        // Computed from the number of samples written instead of added up step by step, so
        // rounding errors do not build up over the span.
        const double t = span_start + static_cast<double>(out.size()) / kOutputRate;
        // Blocks that end at or before `t` are dropped here, which also discards what the seek
        // delivered ahead of the span.
        if (!block || t >= block->end()) {
            KV_TRY(Block next, next_block());
            block = std::move(next);
            continue;
        }
        // Up to half a source frame of lateness is accepted; the position is then raised to 0,
        // which uses the first frame.
        if (block->start > t + 0.5 / block->rate) return incomplete("audio before the block is missing");
        const double p = std::max((t - block->start) * block->rate, 0.0);
        const std::size_t last = block->mono.size() - 1;
        // For a 48,000 Hz block that starts at the span's start, output sample 10 lies at p =
        // 10.884, so it mixes 0.116 of frame 10 with 0.884 of frame 11. Past the last frame, that
        // frame is used for both sides, without waiting for the next block.
        const std::size_t i0 = std::min(static_cast<std::size_t>(std::floor(p)), last);
        const std::size_t i1 = std::min(i0 + 1, last);
        const double f = p - std::floor(p);
        out.push_back(to_sample(block->mono[i0] * (1.0 - f) + block->mono[i1] * f));
    }
    return out;
}

}  // namespace korvanel::donation_music::recognition_client::decode
