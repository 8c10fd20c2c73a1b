/*
 * Turns an open clip into analysis windows and digests. `plan_windows` gives frame ranges,
 * `read_window` turns one range into mono samples through `read_wav`, and the two digest functions
 * hash either the stored bytes or such samples. Each read names its own offset behind the 44-byte
 * header, so the calls do not depend on one another's order. The loops that read or hash ask the
 * work budget before each block and return its code as the error.
 */
#include "donation_music/local_fingerprint/windows.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "core/crypto.h"
#include "core/descriptor_io.h"

namespace korvanel::donation_music::local_fingerprint_wav {
namespace {

constexpr std::uint64_t kWindowHeaderSize = 44;
constexpr std::size_t kChunk = 65'536;

Error read_failed(std::string_view why) {
    return Error(std::string(kWavReadFailed), "clip audio could not be read: " + std::string(why));
}

Status windows_budget_status(const local_fingerprint::WorkBudget& budget) {
    if (auto code = local_fingerprint::check_work_budget(budget)) {
        return Error(*code, "the clip audio read stopped at its budget");
    }
    return ok_status();
}

// Reads exactly `size` bytes at `offset`; a short file is a failure.
Status read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    const auto read = descriptor_io::read_full_at(fd, out, size, offset);
    if (read.failed()) return read_failed("read error");
    if (read.bytes < size) return read_failed("file ends early");
    return ok_status();
}

std::int16_t le16s(const std::uint8_t* b) { return static_cast<std::int16_t>(b[0] | (b[1] << 8)); }

}  // namespace

// With 100 frames at rate 1, windows of 36 and a hop of 18, the starts are 0, 18, 36, 54 and 64.
// `hop` and `rate` must be above zero, or `start` would never move.
std::vector<Window> plan_windows(std::uint64_t frames, std::uint32_t rate, std::uint32_t seconds, std::uint32_t hop) {
    const std::uint64_t length = std::uint64_t{seconds} * rate;
    // A clip no longer than one window gives a single window of its own length, even when that is
    // zero.
    if (length >= frames) return {Window{0, frames}};
    std::vector<Window> out;
    std::uint64_t start = 0;
    while (true) {
        out.push_back({start, std::min(frames, start + length) - start});
        if (start + length >= frames) break;
        // The last start is pulled back so that its window is full: in the example 72 becomes 64,
        // which overlaps its neighbour more instead of leaving a short rest.
        start = std::min(frames - length, start + std::uint64_t{hop} * rate);
    }
    return out;
}

Result<WavRead> read_wav(const OpenWav& file, std::uint64_t start, std::uint64_t count,
                         const local_fingerprint::WorkBudget& budget, ChannelChoice choice) {
    // The first test keeps `start + count` from wrapping round to a small number that would pass
    // the second.
    if (start > std::numeric_limits<std::uint64_t>::max() - count || start + count > file.frames()) {
        return read_failed("range outside the clip");
    }
    const std::uint64_t channels = file.channels();
    const std::uint64_t frame_bytes = channels * 2;
    // Whole frames only, 16384 in stereo or 32768 in mono, so no frame is split between two reads.
    const std::uint64_t frames_per_chunk = kChunk / frame_bytes;
    WavRead out;
    // Comes after the range check, so the reservation cannot exceed the clip's own frame count.
    out.samples.reserve(count);
    std::array<std::uint8_t, kChunk> buffer{};
    std::uint64_t done = 0;
    while (done < count) {
        KV_TRY_STATUS(windows_budget_status(budget));
        const std::uint64_t take = std::min(frames_per_chunk, count - done);
        KV_TRY_STATUS(read_at(file.fd(), kWindowHeaderSize + (start + done) * frame_bytes, buffer.data(),
                              static_cast<std::size_t>(take * frame_bytes)));
        for (std::uint64_t f = 0; f < take; ++f) {
            const std::uint8_t* b = buffer.data() + f * frame_bytes;
            const std::int32_t first = le16s(b);
            const std::int32_t second = channels == 2 ? le16s(b + 2) : first;
            if (choice == ChannelChoice::first) {
                out.samples.push_back(static_cast<std::int16_t>(first));
            } else if (choice == ChannelChoice::second) {
                out.samples.push_back(static_cast<std::int16_t>(channels == 2 ? second : first));
            } else {
                // The sum is taken in 32 bits, where two 16-bit samples cannot overflow. The
                // division rounds toward zero, so 3 and -4 mix to 0.
                const std::int32_t mix = channels == 2 ? (first + second) / 2 : first;
                out.samples.push_back(static_cast<std::int16_t>(mix));
                // Energies are summed only for the mix; a read of one channel leaves all three at
                // zero.
                out.first_energy += std::int64_t{first} * first;
                out.second_energy += channels == 2 ? std::int64_t{second} * second : 0;
                out.mix_energy += std::int64_t{mix} * mix;
            }
        }
        done += take;
    }
    return out;
}

Result<std::vector<std::int16_t>> read_window(const OpenWav& file, const Window& window,
                                              const local_fingerprint::WorkBudget& budget) {
    KV_TRY(WavRead mixed, read_wav(file, window.start, window.count, budget, ChannelChoice::mix));
    if (file.channels() != 2) return std::move(mixed.samples);
    // The channels count as cancelling when the mix keeps under a hundredth of the stronger one's
    // energy. Samples of 1000 and -1000 mix to 0 and cancel; 1000 and 0 mix to 500, which keeps a
    // quarter and stays. Silence has no larger energy and so never causes a second read.
    const std::int64_t larger = std::max(mixed.first_energy, mixed.second_energy);
    // 100 × mix energy may pass 64 bits on a loud 36 s window.
    const bool cancels = larger > 0 && static_cast<__int128>(mixed.mix_energy) * 100 < larger;
    if (!cancels) return std::move(mixed.samples);
    // Equal energies, as with an exact inversion, choose the first channel.
    const ChannelChoice louder =
        mixed.second_energy > mixed.first_energy ? ChannelChoice::second : ChannelChoice::first;
    KV_TRY(WavRead single, read_wav(file, window.start, window.count, budget, louder));
    return std::move(single.samples);
}

}  // namespace korvanel::donation_music::local_fingerprint_wav

namespace korvanel::donation_music::local_fingerprint {
namespace {

constexpr std::string_view kRevision = "korvanel-local-deny-peak-pairs-v1";

// Rate and channel count go into the hash, so equal bytes played at another rate get another
// digest. Both are written low byte first: 48000 is 0xBB80 and becomes 80 BB 00 00. Changing any
// part of the prefix changes every digest.
std::string digest_prefix(std::uint32_t rate, std::uint16_t channels) {
    std::string prefix(kRevision);
    prefix.push_back('\0');
    prefix.append("pcm16le");
    prefix.push_back('\0');
    for (int i = 0; i < 4; ++i) prefix.push_back(static_cast<char>((rate >> (8 * i)) & 0xFF));
    for (int i = 0; i < 2; ++i) prefix.push_back(static_cast<char>((channels >> (8 * i)) & 0xFF));
    return prefix;
}

}  // namespace

// Hashes the samples of all channels as they lie in the file, unmixed and without the header.
Result<std::string> pcm_digest(const local_fingerprint_wav::OpenWav& file, const WorkBudget& budget) {
    crypto::Sha256 hash;
    hash.update(digest_prefix(file.sample_rate(), file.channels()));
    const std::uint64_t total = file.frames() * file.channels() * 2;
    std::array<std::uint8_t, 65'536> buffer{};
    std::uint64_t done = 0;
    while (done < total) {
        if (auto code = check_work_budget(budget)) return Error(*code, "the clip digest stopped at its budget");
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - done));
        // A read error and a file that ends early both show up as too few bytes.
        if (descriptor_io::read_full_at(file.fd(), buffer.data(), take, 44 + done).bytes != take) {
            return Error(std::string(local_fingerprint_wav::kWavReadFailed), "clip audio could not be read");
        }
        hash.update(std::string_view(reinterpret_cast<const char*>(buffer.data()), take));
        done += take;
    }
    return hash.finish_hex();
}

Result<std::string> window_digest(std::uint32_t rate, const std::vector<std::int16_t>& samples,
                                  const WorkBudget& budget) {
    crypto::Sha256 hash;
    // The samples are mono, hence one channel. For a mono clip that fits in one window this gives
    // the same digest as `pcm_digest`.
    hash.update(digest_prefix(rate, 1));
    std::string block;
    block.reserve(4096 * 2);
    // The block size only sets how often the budget is asked; it has no effect on the digest.
    for (std::size_t i = 0; i < samples.size(); i += 4096) {
        if (auto code = check_work_budget(budget)) return Error(*code, "the window digest stopped at its budget");
        block.clear();
        const std::size_t end = std::min(samples.size(), i + 4096);
        for (std::size_t j = i; j < end; ++j) {
            // Unsigned, so the shift brings in no sign bits: -2 is 0xFFFE and is written as FE FF,
            // the byte order of the file on any machine.
            const auto v = static_cast<std::uint16_t>(samples[j]);
            block.push_back(static_cast<char>(v & 0xFF));
            block.push_back(static_cast<char>(v >> 8));
        }
        hash.update(block);
    }
    return hash.finish_hex();
}

}  // namespace korvanel::donation_music::local_fingerprint
