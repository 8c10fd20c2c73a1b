#include "donation_music/clip_audio/collect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/descriptor_io.h"
#include "core/text.h"
#include "platform/secure_random.h"

namespace korvanel::donation_music::clip_audio {
namespace {

constexpr std::size_t kCopyPiece = 65'536;
constexpr std::string_view kIncomplete = "music_clip_incomplete";
constexpr std::string_view kDecodeFailed = "music_clip_decode_failed";
constexpr std::string_view kOutputFailed = "music_clip_output_failed";

Error collect_code(std::string_view c, std::string why) { return Error(std::string(c), "clip output refused: " + why); }

// False when the stream ends or fails before `n` bytes.
bool read_exact(int fd, void* out, std::size_t n) { return descriptor_io::read_full(fd, out, n).bytes == n; }

bool write_all(int fd, const void* data, std::size_t n) {
    return !descriptor_io::write_all(fd, std::string_view(static_cast<const char*>(data), n)).failed();
}

// One length-prefixed record of 1 to 4,096 bytes.
Result<std::string> read_record(int fd) {
    std::array<std::uint8_t, 4> prefix{};
    if (!read_exact(fd, prefix.data(), prefix.size())) return collect_code(kIncomplete, "record length missing");
    const std::uint32_t length = std::uint32_t{prefix[0]} | (std::uint32_t{prefix[1]} << 8) |
                                 (std::uint32_t{prefix[2]} << 16) | (std::uint32_t{prefix[3]} << 24);
    if (length == 0 || length > kMaxRecordBytes) return collect_code(kDecodeFailed, "record length out of bounds");
    std::string text(length, '\0');
    if (!read_exact(fd, text.data(), text.size())) return collect_code(kIncomplete, "record cut short");
    return text;
}

// A new file of its own: never an existing name, never through a link.
Result<std::pair<int, std::filesystem::path>> create_clip_file(const std::filesystem::path& folder) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return collect_code(kOutputFailed, "clips folder cannot be created");
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::array<std::uint8_t, 6> random{};
        if (!platform::fill_secure_random(random).ok()) return collect_code(kOutputFailed, "no random name");
        std::string name = ".korvanel-clip-";
        // 62 does not divide 256: the small bias is harmless for a file name.
        for (std::uint8_t r : random) name += kAlphabet[r % kAlphabet.size()];
        const auto path = folder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return std::pair{fd, path};
        if (errno != EEXIST) break;
    }
    return collect_code(kOutputFailed, "clip file cannot be created");
}

// Deletes a half-written clip on every failure path.
struct PendingFile {
    int fd = -1;
    std::filesystem::path path;
    ~PendingFile() {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
        }
    }
};

Status check_stats(const ClipStats& s) {
    const bool ok = s.schema == 2 && s.network_ms <= 25'000 && s.fetched_bytes >= 1 &&
                    s.fetched_bytes <= 33'554'432 && s.pages >= 1 && s.pages <= 128 && s.source_total_bytes >= 1 &&
                    s.source_total_bytes <= 134'217'728;
    return ok ? ok_status() : Status(collect_code(kDecodeFailed, "statistics out of bounds"));
}

}  // namespace

DecodedClip::DecodedClip(DecodedClip&& other) noexcept { *this = std::move(other); }

DecodedClip& DecodedClip::operator=(DecodedClip&& other) noexcept {
    if (this != &other) {
        release();
        digest = std::move(other.digest);
        path = std::move(other.path);
        window = other.window;
        fd = std::exchange(other.fd, -1);
        duration_ms = other.duration_ms;
        frames = other.frames;
        stats = other.stats;
        size = other.size;
        sample_rate = other.sample_rate;
        channels = other.channels;
        other.path.clear();
    }
    return *this;
}

DecodedClip::~DecodedClip() { release(); }

void DecodedClip::release() {
    if (fd >= 0) {
        ::unlink(path.c_str());
        ::close(fd);
        fd = -1;
    }
}

WorkerError classify_worker_error(std::string_view text, bool read_failed) {
    if (read_failed || text.size() > kMaxRecordBytes || !text::is_valid_utf8(text)) {
        return {WorkerError::Kind::unrecognised, {}};
    }
    if (text.empty()) return {};
    if (text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && canonical_clip_code(text) == text) return {WorkerError::Kind::code, std::string(text)};
    return {WorkerError::Kind::unrecognised, {}};
}

WorkerError read_worker_error(int fd) {
    const auto all = descriptor_io::drain(fd, kMaxRecordBytes + 1);
    ::close(fd);
    return classify_worker_error(all.bytes, all.error != 0);
}

Result<DecodedClip> collect_worker_output(int fd, const ClipWindow& window, const std::atomic<bool>& cancel,
                                          const std::filesystem::path& clips_folder) {
    KV_TRY(const std::string header_text, read_record(fd));
    auto header = read_clip_header(header_text);
    if (!header) return collect_code(kDecodeFailed, "header does not parse");
    if (header->schema != 2 || header->clip_start_ms != window.start_ms || header->clip_end_ms != window.end_ms) {
        return collect_code(kDecodeFailed, "header does not match the window");
    }
    KV_TRY(const ClipPlan plan, plan_clip(window, header->sample_rate, header->channels));
    if (header->frames != plan.frames || header->wav_bytes != plan.wav_bytes) {
        return collect_code(kDecodeFailed, "header does not match the plan");
    }
    std::array<std::uint8_t, kWavHeaderBytes> wav{};
    if (!read_exact(fd, wav.data(), wav.size())) return collect_code(kIncomplete, "WAV header cut short");
    KV_TRY(const auto expected, wav_header(plan));
    if (wav != expected) return collect_code(kDecodeFailed, "WAV header does not match the plan");

    KV_TRY(auto created, create_clip_file(clips_folder));
    PendingFile file{created.first, created.second};
    crypto::Sha256 digest;
    const std::string_view head_view(reinterpret_cast<const char*>(wav.data()), wav.size());
    if (!write_all(file.fd, wav.data(), wav.size())) return collect_code(kOutputFailed, "clip file write failed");
    digest.update(head_view);
    std::vector<char> piece(kCopyPiece);
    for (std::uint64_t left = plan.wav_bytes - kWavHeaderBytes; left > 0;) {
        if (cancel.load(std::memory_order_acquire)) return collect_code("music_cancelled", "cancelled");
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyPiece));
        if (!read_exact(fd, piece.data(), n)) return collect_code(kIncomplete, "WAV data cut short");
        if (!write_all(file.fd, piece.data(), n)) return collect_code(kOutputFailed, "clip file write failed");
        digest.update(std::string_view(piece.data(), n));
        left -= n;
    }
    KV_TRY(const std::string stats_text, read_record(fd));
    auto stats = read_clip_stats(stats_text);
    if (!stats) return collect_code(kDecodeFailed, "statistics do not parse");
    KV_TRY_STATUS(check_stats(*stats));
    if (cancel.load(std::memory_order_acquire)) return collect_code(kDecodeFailed, "cancelled at the end");
    char extra = 0;
    const ssize_t more = ::read(fd, &extra, 1);
    if (more != 0) return collect_code(kDecodeFailed, "bytes after the statistics");

    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return collect_code(kOutputFailed, "clip file metadata");
    if (static_cast<std::uint64_t>(info.st_size) != plan.wav_bytes) return collect_code(kIncomplete, "clip file short");
    const int reader = ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (reader < 0) return collect_code(kOutputFailed, "clip file cannot be reopened");
    if (::fchmod(file.fd, 0444) != 0 || ::close(std::exchange(file.fd, -1)) != 0) {
        ::close(reader);
        ::unlink(file.path.c_str());
        return collect_code(kOutputFailed, "clip file cannot be made read-only");
    }
    DecodedClip clip;
    clip.digest = digest.finish_hex();
    clip.path = file.path;
    clip.window = window;
    clip.fd = reader;
    clip.frames = plan.frames;
    clip.duration_ms = plan.frames * 1000 / plan.sample_rate;
    clip.stats = *stats;
    clip.size = plan.wav_bytes;
    clip.sample_rate = plan.sample_rate;
    clip.channels = plan.channels;
    return clip;
}

}  // namespace korvanel::donation_music::clip_audio
