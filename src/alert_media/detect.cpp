// Content typing and audio lengths. Every read is bounds-checked on the
// bytes as given: a truncated or hostile file ends the walk, never reads
// past its end.
#include <limits>

#include "alert_media/media.h"

namespace korvanel::alert_media {

namespace {

// Tells a medium's type from its leading bytes and works out audio lengths from frame and chunk
// headers, without decoding any sound. The MP3 length and the cut-short test both come from one
// walk over the frames, mp3_walk, while WAV lengths come from the chunk list. The byte readers do
// not check their index, so each caller compares it with the size first. A length that cannot be
// found is returned as none, not as zero.
unsigned byte_at(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

std::uint32_t le32(std::string_view b, std::size_t i) {
    return byte_at(b, i) | (byte_at(b, i + 1) << 8) | (byte_at(b, i + 2) << 16) |
           (static_cast<std::uint32_t>(byte_at(b, i + 3)) << 24);
}

// Clamps at the largest value instead of wrapping, so a huge count cannot turn into a short
// length.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

bool mpeg_sync_within_first_bytes(std::string_view b) {
    // The last index at which a pair still fits, within the first 4096 bytes. Below two bytes the
    // subtraction would wrap, hence the zero.
    const std::size_t last = b.size() < 2 ? 0 : std::min<std::size_t>(4095, b.size() - 2);
    if (b.size() < 2) return false;
    for (std::size_t i = 0; i <= last; ++i) {
        if (byte_at(b, i) == 0xFF && byte_at(b, i + 1) >= 0xE0) return true;
    }
    return false;
}

// Kilobits per second by header index. The walk admits only 1 to 14, which keeps the index inside
// the 15 entries.
constexpr unsigned kMpeg1Bitrates[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr unsigned kMpeg2Bitrates[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr unsigned kSampleRates[3] = {44100, 48000, 32000};

// The rate is that of the last counted frame, and it divides the whole sample sum.
struct Mp3Walk {
    std::uint64_t samples = 0;
    std::uint64_t rate = 0;
    // The frame right after the last counted one promises more bytes than
    // the data holds.
    bool cut_short = false;
};

Mp3Walk mp3_walk(std::string_view b) {
    Mp3Walk walk;
    const std::size_t n = b.size();
    std::size_t start = 0;
    if (n >= 10 && b.substr(0, 3) == "ID3") {
        // The tag size holds seven bits per byte: 0, 0, 2, 1 gives 2 x 128 + 1 = 257, so the
        // frames start at 267.
        const std::size_t tag = ((byte_at(b, 6) & 0x7F) << 21) | ((byte_at(b, 7) & 0x7F) << 14) |
                                ((byte_at(b, 8) & 0x7F) << 7) | (byte_at(b, 9) & 0x7F);
        start = 10 + tag;
    }
    if (n < start + 4) return walk;
    std::uint64_t& samples = walk.samples;
    std::uint64_t& rate = walk.rate;
    std::size_t p = start;
    std::size_t previous_end = std::string_view::npos;
    // At the top of each turn at least four bytes remain from p, enough for a header; both ways of
    // advancing check this first.
    for (;;) {
        const unsigned b1 = byte_at(b, p + 1);
        const unsigned b2 = byte_at(b, p + 2);
        const unsigned version = (b1 >> 3) & 3;
        const unsigned bitrate_index = b2 >> 4;
        const unsigned rate_index = (b2 >> 2) & 3;
        const bool header = byte_at(b, p) == 0xFF && b1 >= 0xE0 && version != 1 && ((b1 >> 1) & 3) == 1 &&
                            bitrate_index >= 1 && bitrate_index <= 14 && rate_index != 3;
        if (header) {
            const bool mpeg1 = version == 3;
            // The table holds the MPEG-1 rates; version 2 halves them and version 0 quarters them.
            unsigned sample_rate = kSampleRates[rate_index];
            if (version == 2) sample_rate /= 2;
            if (version == 0) sample_rate /= 4;
            const std::uint64_t kbps = mpeg1 ? kMpeg1Bitrates[bitrate_index] : kMpeg2Bitrates[bitrate_index];
            // At 128 kbps and 44100 Hz this is 18432000 / 44100 = 417, or 418 with the padding
            // bit.
            const std::uint64_t length = (mpeg1 ? 144000 : 72000) * kbps / sample_rate + ((b2 >> 1) & 1);
            if (length < 4 || length > n - p) {
                // Only a header directly behind a counted frame proves a cut; one met while
                // skipping other bytes may be chance.
                walk.cut_short = length >= 4 && p == previous_end;
                break;
            }
            samples += mpeg1 ? 1152 : 576;
            rate = sample_rate;
            if (n - p - length < 4) break;
            p += length;
            previous_end = p;
            continue;
        }
        if (n - p < 5) break;
        ++p;
    }
    return walk;
}

std::optional<std::uint64_t> mp3_duration(std::string_view b) {
    const Mp3Walk walk = mp3_walk(b);
    if (walk.samples == 0 || walk.rate == 0) return std::nullopt;
    return saturating_mul(walk.samples, 1000) / walk.rate;
}

std::optional<std::uint64_t> wav_duration(std::string_view b) {
    const std::size_t n = b.size();
    if (n < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
    std::optional<std::uint64_t> data_size;
    std::optional<std::uint64_t> byte_rate;
    std::uint64_t pos = 12;
    while (pos + 8 <= n) {
        const std::string_view id = b.substr(pos, 4);
        const std::uint64_t size = le32(b, pos + 4);
        const std::uint64_t body = pos + 8;
        // A chunk claiming more than the file holds counts only the bytes present.
        const std::uint64_t end = std::min<std::uint64_t>(body + size, n);
        if (id == "data") data_size = end - body;
        if (id == "fmt " && end - body >= 12) byte_rate = le32(b, body + 8);
        // Chunks are padded to an even size: a body of 5 moves on by 8 + 5 + 1 = 14.
        pos = body + size + (size & 1);
    }
    if (!data_size || !byte_rate || *byte_rate == 0) return std::nullopt;
    return saturating_mul(*data_size, 1000) / *byte_rate;
}

}  // namespace

std::uint64_t size_limit_for(std::string_view kind) { return kind == "image" ? kImageSizeLimit : kAudioSizeLimit; }

std::optional<MediaType> detect_media_type(std::string_view b, std::string_view kind) {
    const std::size_t n = b.size();
    if (kind == "image") {
        if (n >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return MediaType{"image/png", "png"};
        if (n >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return MediaType{"image/gif", "gif"};
        if (n >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return MediaType{"image/jpeg", "jpg"};
        if (n >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return MediaType{"image/webp", "webp"};
        return std::nullopt;
    }
    if (kind == "audio") {
        if (n >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") return MediaType{"audio/wav", "wav"};
        if (n >= 3 && b.substr(0, 3) == "ID3") return MediaType{"audio/mpeg", "mp3"};
        // Comes last because two matching bytes are weak evidence; whether real frames follow
        // shows only in the walk.
        if (mpeg_sync_within_first_bytes(b)) return MediaType{"audio/mpeg", "mp3"};
    }
    return std::nullopt;
}

bool mp3_cut_short(std::string_view bytes) { return mp3_walk(bytes).cut_short; }

std::optional<std::uint64_t> audio_duration_ms(std::string_view bytes, std::string_view mime_type) {
    if (mime_type == "audio/mpeg") return mp3_duration(bytes);
    if (mime_type == "audio/wav") return wav_duration(bytes);
    return std::nullopt;
}

}  // namespace korvanel::alert_media
