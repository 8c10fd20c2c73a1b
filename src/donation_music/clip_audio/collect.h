// The parent's reading of a clip decode worker's output: the header, the WAV
// file checked against the clip's plan and copied into a fresh temporary file
// in the clips folder, the statistics, and nothing after them. A clip that is
// collected is read-only on disk and open for reading until it is released;
// one that fails leaves no file behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "donation_music/clip_audio/protocol.h"

namespace korvanel::donation_music::clip_audio {

class DecodedClip {
public:
    DecodedClip() = default;
    DecodedClip(DecodedClip&& other) noexcept;
    DecodedClip& operator=(DecodedClip&& other) noexcept;
    DecodedClip(const DecodedClip&) = delete;
    DecodedClip& operator=(const DecodedClip&) = delete;
    // Deletes the file and closes it.
    ~DecodedClip();

    std::string digest;  // SHA-256 of the whole WAV, 64 lower-case hex digits
    std::filesystem::path path;
    ClipWindow window;
    int fd = -1;  // open for reading
    std::uint64_t duration_ms = 0;
    std::uint64_t frames = 0;
    ClipStats stats;
    std::uint64_t size = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;

private:
    void release();
};

// What a worker wrote to its standard error: nothing, exactly one canonical
// clip code (one trailing line feed allowed), or anything else.
struct WorkerError {
    enum class Kind { empty, code, unrecognised };
    Kind kind = Kind::empty;
    std::string code;
};

// Reads `fd` to its end, keeping at most 4,097 bytes, and closes it.
WorkerError read_worker_error(int fd);
WorkerError classify_worker_error(std::string_view text, bool read_failed);

// Reads the worker's standard output from `fd` to its end.
Result<DecodedClip> collect_worker_output(int fd, const ClipWindow& window, const std::atomic<bool>& cancel,
                                          const std::filesystem::path& clips_folder);

}  // namespace korvanel::donation_music::clip_audio
