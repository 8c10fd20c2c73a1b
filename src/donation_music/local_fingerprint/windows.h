// Cutting a clip WAV into overlapping analysis windows, reading a window as
// mono samples, and the two digests that name a clip and a window exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "donation_music/local_fingerprint/wav.h"
#include "donation_music/local_fingerprint/work_budget.h"

namespace korvanel::donation_music::local_fingerprint_wav {

inline constexpr std::string_view kWavReadFailed = "music_local_fingerprint_wav_read_failed";

struct Window {
    std::uint64_t start = 0;  // frames
    std::uint64_t count = 0;
    bool operator==(const Window&) const = default;
};

// Windows of `seconds` every `hop` seconds; the last ends at the clip's end.
std::vector<Window> plan_windows(std::uint64_t frames, std::uint32_t rate, std::uint32_t seconds, std::uint32_t hop);

enum class ChannelChoice { mix, first, second };

struct WavRead {
    std::vector<std::int16_t> samples;
    std::int64_t first_energy = 0;
    std::int64_t second_energy = 0;
    std::int64_t mix_energy = 0;
};

Result<WavRead> read_wav(const OpenWav& file, std::uint64_t start, std::uint64_t count,
                         const local_fingerprint::WorkBudget& budget, ChannelChoice choice);

// The mix, or the louder channel alone when the two cancel in the mix (one
// the other inverted): a phase-flipped upload must not hide its music.
Result<std::vector<std::int16_t>> read_window(const OpenWav& file, const Window& window,
                                              const local_fingerprint::WorkBudget& budget);

}  // namespace korvanel::donation_music::local_fingerprint_wav

namespace korvanel::donation_music::local_fingerprint {

// SHA-256 of the stored sample data behind the algorithm's 48-byte prefix.
Result<std::string> pcm_digest(const local_fingerprint_wav::OpenWav& file, const WorkBudget& budget);
Result<std::string> window_digest(std::uint32_t rate, const std::vector<std::int16_t>& samples,
                                  const WorkBudget& budget);

}  // namespace korvanel::donation_music::local_fingerprint
