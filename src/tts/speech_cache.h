// The speech cache's bound. Every finished sentence stays in the cache folder
// under the digest of what shaped it, so a marathon of distinct alerts (about
// 200 KB each) would fill the disk; the folder is kept under a size bound by
// removing the files used least recently. A file's modification time is its
// last use: it is set when the file is written and again on every answer from
// it, with the clock's full precision so that uses within one kernel tick
// still keep their order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace korvanel::tts {

// 256 MiB: well over a thousand spoken alerts, so a repeated sentence of the
// same stream is still answered from the cache.
inline constexpr std::uint64_t default_speech_cache_limit_bytes = 256ull * 1024 * 1024;

// A temporary file older than this is left over from a write that never
// finished (a stopped program): it counts for nothing and is removed.
inline constexpr auto stale_speech_temp_age = std::chrono::minutes(10);

struct SpeechCacheTrim {
    std::uint64_t bytes = 0;    // cache files kept, in bytes
    std::size_t removed = 0;    // cache and temporary files removed
};

// Records a use of a cached file: its modification time becomes now.
void mark_speech_used(const std::filesystem::path& file);

// Removes the least recently used cache files ("<64 hex>.wav") until the
// rest take at most `limit` bytes, and stale temporary files; `keep` (the
// answer in hand) is never removed, even when it alone passes the limit.
// Other files are left alone. A folder that cannot be read keeps everything.
SpeechCacheTrim trim_speech_cache(const std::filesystem::path& dir, std::uint64_t limit,
                                  const std::filesystem::path& keep);

}  // namespace korvanel::tts
