#include "tts/speech_cache.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace korvanel::tts {

namespace {

namespace fs = std::filesystem;

bool is_cache_name(const std::string& name) {
    if (name.size() != 68 || !name.ends_with(".wav")) return false;
    return std::all_of(name.begin(), name.begin() + 64, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

struct CachedFile {
    fs::path path;
    fs::file_time_type used;
    std::uint64_t size = 0;
};

}  // namespace

void mark_speech_used(const fs::path& file) {
    std::error_code ec;
    fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
}

SpeechCacheTrim trim_speech_cache(const fs::path& dir, std::uint64_t limit, const fs::path& keep) {
    SpeechCacheTrim trim;
    std::vector<CachedFile> files;
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec) continue;
        const std::string name = it->path().filename().string();
        const auto used = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        if (name.ends_with(".tmp")) {
            if (now - used > stale_speech_temp_age && fs::remove(it->path(), entry_ec)) ++trim.removed;
            continue;
        }
        if (!is_cache_name(name)) continue;
        const auto size = it->file_size(entry_ec);
        if (entry_ec) continue;
        files.push_back({it->path(), used, size});
        trim.bytes += size;
    }
    if (trim.bytes <= limit) return trim;
    // Oldest use first; equal times by name, so two runs agree.
    std::sort(files.begin(), files.end(), [](const CachedFile& a, const CachedFile& b) {
        return a.used != b.used ? a.used < b.used : a.path < b.path;
    });
    for (const auto& f : files) {
        if (trim.bytes <= limit) break;
        if (f.path == keep) continue;
        std::error_code remove_ec;
        // A file another request removed first is gone all the same.
        fs::remove(f.path, remove_ec);
        if (remove_ec) continue;
        trim.bytes -= f.size;
        ++trim.removed;
    }
    return trim;
}

}  // namespace korvanel::tts
