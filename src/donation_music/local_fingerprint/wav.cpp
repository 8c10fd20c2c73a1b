/*
 * Opens a clip and vouches for its shape before any sample is read. `open_wav` looks at the path,
 * opens it, makes sure both steps met the same file, and gives the first 44 bytes to
 * `check_header`, which tests them against each other and against the file's size. The result is
 * an `OpenWav` that owns the descriptor and carries a frame count the later reads rely on. Every
 * refusal gives the same error, whatever the cause.
 */
#include "donation_music/local_fingerprint/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/descriptor_io.h"

namespace korvanel::donation_music::local_fingerprint_wav {
namespace {

constexpr std::uint64_t kHeaderSize = 44;
constexpr std::uint64_t kMaxFileSize = 268'435'456;
constexpr std::uint64_t kMaxSeconds = 600;

Error wav_invalid() { return Error(std::string(kWavInvalid), "clip audio is not a canonical 16-bit PCM WAV file"); }

std::uint16_t le16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }
std::uint32_t le32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}
bool tag(const std::uint8_t* b, const char* four) { return std::memcmp(b, four, 4) == 0; }

struct Header {
    std::uint64_t frames = 0;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

// Needs a `file_size` of at least 44, or the subtractions below would wrap. One second of mono at
// 8000 Hz has 16000 data bytes, a file size of 16044 and a RIFF size of 16036.
Result<Header> check_header(const std::array<std::uint8_t, kHeaderSize>& h, std::uint64_t file_size) {
    const std::uint8_t* b = h.data();
    if (!tag(b, "RIFF") || le32(b + 4) != file_size - 8 || !tag(b + 8, "WAVE")) return wav_invalid();
    if (!tag(b + 12, "fmt ") || le32(b + 16) != 16 || le16(b + 20) != 1) return wav_invalid();
    const std::uint16_t channels = le16(b + 22);
    const std::uint32_t rate = le32(b + 24);
    const std::uint32_t byte_rate = le32(b + 28);
    const std::uint16_t block = le16(b + 32);
    if (channels != 1 && channels != 2) return wav_invalid();
    if (rate < 8000 || rate > 96'000) return wav_invalid();
    if (block != 2 * channels || le16(b + 34) != 16) return wav_invalid();
    if (std::uint64_t{rate} * block != byte_rate) return wav_invalid();  // also fits 32 bits since byte_rate does
    if (!tag(b + 36, "data")) return wav_invalid();
    const std::uint32_t data = le32(b + 40);
    // Only whole frames and at least one of them. Since the data must fill the rest of the file
    // exactly, no further chunk can follow.
    if (data % block != 0 || data < block || data != file_size - kHeaderSize) return wav_invalid();
    const std::uint64_t frames = data / block;
    if (frames > std::uint64_t{rate} * kMaxSeconds) return wav_invalid();
    return Header{frames, rate, channels};
}

}  // namespace

// The source is left with -1, so only one of the two objects closes the descriptor.
OpenWav::OpenWav(OpenWav&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), frames_(other.frames_), sample_rate_(other.sample_rate_),
      channels_(other.channels_) {}

OpenWav& OpenWav::operator=(OpenWav&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, or it would leak when overwritten.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        frames_ = other.frames_;
        sample_rate_ = other.sample_rate_;
        channels_ = other.channels_;
    }
    return *this;
}

OpenWav::~OpenWav() {
    if (fd_ >= 0) ::close(fd_);
}

Result<OpenWav> open_wav(const std::string& path) {
    struct stat link_info {};
    if (::lstat(path.c_str(), &link_info) != 0 || !S_ISREG(link_info.st_mode)) return wav_invalid();
    // O_NOFOLLOW closes the gap between the look and the open: a name swapped
    // for a link meanwhile fails to open rather than being followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return wav_invalid();
    // From here on `file` owns the descriptor, so each early return closes it.
    OpenWav file(fd, 0, 0, 0);
    struct stat info {};
    // Device and inode must match the earlier look, so another regular file put under the name
    // meanwhile is refused too.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_ino != link_info.st_ino ||
        info.st_dev != link_info.st_dev) {
        return wav_invalid();
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size < kHeaderSize || size > kMaxFileSize) return wav_invalid();
    std::array<std::uint8_t, kHeaderSize> header{};
    if (descriptor_io::read_full(fd, header.data(), header.size()).bytes != header.size()) return wav_invalid();
    KV_TRY(const Header h, check_header(header, size));
    // Ownership passes through `release`; otherwise `file` would close the descriptor the result
    // holds.
    return OpenWav(file.release(), h.frames, h.rate, h.channels);
}

}  // namespace korvanel::donation_music::local_fingerprint_wav
