// The clip WAV files the decode worker writes, as the local fingerprint work
// reads them: only the canonical 44-byte PCM header with bounded values is
// accepted, and which rule failed is never told.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace korvanel::donation_music::local_fingerprint_wav {

inline constexpr std::string_view kWavInvalid = "music_local_fingerprint_wav_invalid";

// A clip WAV open for reading, positioned after its header; closes on
// destruction.
class OpenWav {
public:
    OpenWav(int fd, std::uint64_t frames, std::uint32_t sample_rate, std::uint16_t channels)
        : fd_(fd), frames_(frames), sample_rate_(sample_rate), channels_(channels) {}
    OpenWav(OpenWav&& other) noexcept;
    OpenWav& operator=(OpenWav&& other) noexcept;
    OpenWav(const OpenWav&) = delete;
    OpenWav& operator=(const OpenWav&) = delete;
    ~OpenWav();

    int fd() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    std::uint64_t frames() const { return frames_; }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }

private:
    int fd_ = -1;
    std::uint64_t frames_ = 0;
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
};

Result<OpenWav> open_wav(const std::string& path);

}  // namespace korvanel::donation_music::local_fingerprint_wav
