// The scan decode worker, a process mode of its own: one request on standard
// input, the span of a video's source audio fetched and decoded to mono
// 16-bit PCM at 44.1 kHz, one framed reply on standard output, then exit. A
// decoder fault, a runaway decode or a stalled download ends this short-lived
// process, never the main program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "donation_music/clip_audio/protocol.h"

namespace korvanel::donation_music::audio::range_source {
class RangeSource;
class SourceStats;
}  // namespace korvanel::donation_music::audio::range_source

namespace korvanel::donation_music::recognition_worker {

inline constexpr std::string_view kDecodeFailed = "music_recognition_decode_failed";
inline constexpr std::size_t kMaxHeaderBytes = 4096;

// The request is the clip decode worker's record (at most
// `clip_audio::kMaxRequestBytes`) with schema 1; the reply's header is a
// `clip_audio::ClipDecodeStats`.
using clip_audio::DecodeRequest;
inline constexpr std::uint64_t kRequestSchema = 1;

// The request's text read and every rule checked in the order the reply's
// single code cannot tell apart; unknown keys are ignored.
Result<DecodeRequest> parse_decode_request(std::string_view text);

// The code a caller of the worker may see for whatever code the fetch or the
// decode produced.
std::string normalise_reply_code(std::string_view code);

struct DecodedSpan {
    std::vector<std::int16_t> samples;
    std::uint64_t network_ms = 0;
    std::uint64_t fetched_bytes = 0;
    std::uint64_t pages = 0;
    std::uint64_t source_total_bytes = 0;
};

// Opens the source (30 s overall) and decodes the span on the blocking pool
// of a single-threaded runtime; the source's recorded failure replaces the
// decoder's code, since it names the cause of a read that failed inside.
Result<DecodedSpan> fetch_and_decode(const DecodeRequest& request, std::shared_ptr<std::atomic<bool>> cancel);

// The whole process mode: returns the exit code (0 once a reply was written).
int run_recognition_worker();

}  // namespace korvanel::donation_music::recognition_worker

namespace korvanel::donation_music::recognition_client::decode {

// The span's samples: mono, 44,100 per second, sample j at start_ms/1000 +
// j/44,100 s of the video; at most 5 s of decoding (network waits excluded)
// and 10,000 packets.
Result<std::vector<std::int16_t>> decode_for_scan(audio::range_source::RangeSource& source, std::uint64_t start_ms,
                                                  std::uint64_t end_ms, std::uint64_t span_ms,
                                                  const std::shared_ptr<std::atomic<bool>>& cancel,
                                                  const audio::range_source::SourceStats& stats);

}  // namespace korvanel::donation_music::recognition_client::decode
