// What the program and its clip decode worker process share: the records
// they exchange (strict JSON: every key required, once, no other key), the
// clip arithmetic and limits both sides apply, the WAV header, and the
// canonical failure codes the clip path may report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "donation_music/settings.h"

namespace korvanel::donation_music::clip_audio {

inline constexpr std::string_view kClipInvalid = "music_clip_invalid";
inline constexpr std::string_view kClipLimit = "music_clip_limit";
inline constexpr std::string_view kFormatUnsupported = "music_clip_format_unsupported";

inline constexpr std::uint64_t kMaxClipMs = 600'000;
inline constexpr std::uint64_t kMaxSourceMs = 86'400'000;
inline constexpr std::uint32_t kMinSampleRate = 8'000;
inline constexpr std::uint32_t kMaxSampleRate = 48'000;
inline constexpr std::uint64_t kMaxWavBytes = 134'217'728;
inline constexpr std::size_t kMaxRequestBytes = 32'768;
inline constexpr std::size_t kMaxRecordBytes = 4'096;
inline constexpr std::size_t kWavHeaderBytes = 44;

// What a decode worker is asked for: schema 2 for the clip decode worker,
// schema 1 for the scan decode worker, which reads the same record.
struct DecodeRequest {
    std::uint8_t schema = 2;
    std::string video_id;
    std::string source_url;
    std::uint64_t duration_ms = 0;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
};

struct ClipHeader {
    std::uint8_t schema = 2;
    std::uint64_t clip_start_ms = 0;
    std::uint64_t clip_end_ms = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t frames = 0;
    std::uint64_t wav_bytes = 0;
};

struct ClipStats {
    std::uint8_t schema = 2;
    std::uint64_t network_ms = 0;
    std::uint64_t fetched_bytes = 0;
    std::uint64_t pages = 0;
    std::uint64_t source_total_bytes = 0;
};

// The scan decode worker's reply header, framed before its samples.
struct ClipDecodeStats {
    std::uint8_t schema = 1;
    bool ok = false;
    std::optional<std::string> code;
    std::uint64_t samples = 0;
    std::uint64_t network_ms = 0;
    std::uint64_t fetched_bytes = 0;
    std::uint64_t pages = 0;
    std::uint64_t source_total_bytes = 0;
};

struct ClipPlan {
    std::uint64_t frames = 0;
    std::uint64_t wav_bytes = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

struct FrameRange {
    std::uint64_t first = 0;
    std::uint64_t end = 0;  // exclusive
};

// Compact JSON, keys in the records' order.
std::string write_decode_request(const DecodeRequest& r);
std::string write_clip_header(const ClipHeader& h);
std::string write_clip_stats(const ClipStats& s);
std::string write_clip_decode_stats(const ClipDecodeStats& s);

// Strict readers; any breach gives "music_clip_invalid" (the reading side
// reports its own code for it).
Result<DecodeRequest> read_decode_request(std::string_view text);
Result<ClipHeader> read_clip_header(std::string_view text);
Result<ClipStats> read_clip_stats(std::string_view text);

Result<ClipWindow> validate_request(const DecodeRequest& r);
Result<FrameRange> clip_frame_range(const ClipWindow& window, std::uint32_t sample_rate);
Result<ClipPlan> plan_clip(const ClipWindow& window, std::uint32_t sample_rate, std::uint16_t channels);
Result<std::array<std::uint8_t, kWavHeaderBytes>> wav_header(const ClipPlan& plan);
std::string canonical_clip_code(std::string_view code);

}  // namespace korvanel::donation_music::clip_audio
