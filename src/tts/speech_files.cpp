#include "tts/speech_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "core/crypto.h"

namespace korvanel::tts {

namespace {

std::uint32_t files_le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

constexpr std::uint64_t kRetryTable[] = {2, 4, 8, 16, 30, 45, 60};
constexpr std::uint64_t kRetryAfterCap = 120;

}  // namespace

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno;
        return Error("file_read_failed", "cannot read " + path.string() + ": " + std::strerror(err)).with_os_code(err);
    }
    crypto::Sha256 digest;
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = in.gcount();
        if (n > 0) digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    if (in.bad()) {
        const int err = errno;
        return Error("file_read_failed", "cannot read " + path.string() + ": " + std::strerror(err)).with_os_code(err);
    }
    return digest.finish_hex();
}

std::optional<std::uint64_t> wav_duration_ms(std::string_view b) {
    if (b.size() < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
    std::optional<std::uint64_t> data_length;
    std::optional<std::uint32_t> byte_rate;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string_view id = b.substr(at, 4);
        const std::uint64_t size = files_le32(b, at + 4);
        const std::size_t start = at + 8;
        const std::uint64_t end = std::min<std::uint64_t>(start + size, b.size());
        if (id == "data") data_length = end - start;
        if (id == "fmt " && end - start >= 12) byte_rate = files_le32(b, start + 8);
        const std::uint64_t next = start + size + (size & 1);
        if (next + 8 > b.size()) break;
        at = static_cast<std::size_t>(next);
    }
    if (!data_length || !byte_rate || *byte_rate == 0) return std::nullopt;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t scaled = *data_length > max / 1000 ? max : *data_length * 1000;
    return scaled / *byte_rate;
}

std::optional<std::uint64_t> wav_file_duration_ms(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return wav_duration_ms(bytes);
}

std::uint64_t retry_delay_seconds(const std::optional<std::string>& retry_after, std::size_t attempt) {
    const std::uint64_t fallback = kRetryTable[std::min<std::size_t>(attempt, std::size(kRetryTable) - 1)];
    if (!retry_after) return fallback;
    const std::string& v = *retry_after;
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (c != '\t' && (u < 32 || u > 126)) return fallback;
    }
    std::size_t b = 0, e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
    if (b < e && v[b] == '+') ++b;
    if (b == e) return fallback;
    std::uint64_t n = 0;
    for (std::size_t i = b; i < e; ++i) {
        if (v[i] < '0' || v[i] > '9') return fallback;
        const std::uint64_t d = static_cast<std::uint64_t>(v[i] - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;
        n = n * 10 + d;
    }
    return std::min(n, kRetryAfterCap);
}

}  // namespace korvanel::tts
