// The clip decode worker's decoding: the window of the source audio as a
// 16-bit WAV at the source's own rate and channels, framed by the clip
// header and the statistics, written packet by packet to one output.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "donation_music/audio/range_source/range_source.h"
#include "donation_music/clip_audio/protocol.h"

namespace korvanel::donation_music::clip_audio::decode {

inline constexpr std::size_t kMaxPacketBytes = 131'072;
inline constexpr std::uint64_t kMaxBufferFrames = 32'768;
inline constexpr std::uint64_t kMaxPackets = 100'000;
inline constexpr std::chrono::seconds kDecodeBudget{20};

// clamp(round(clamp(x, -1, 1) * 32768), -32768, 32767), halves away from 0.
std::int16_t pcm16(float x);

// Writes the length-prefixed clip header to `out_fd`.
Status write_clip_header(int out_fd, std::uint64_t start_ms, std::uint64_t end_ms, const ClipPlan& plan);

// Decodes `window` of `source` to `out_fd`. Failures carry canonical-ready
// codes; the source's failure slot replaces a decoding failure's code.
Status decode_clip(audio::range_source::RangeSource& source, const ClipWindow& window,
                   const std::atomic<bool>& cancel, const audio::range_source::SourceStats& stats,
                   std::uint64_t total_bytes, int out_fd);

}  // namespace korvanel::donation_music::clip_audio::decode
