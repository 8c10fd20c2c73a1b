// A seekable reader over the whole upstream audio file, fetched in pages of
// 256 KiB that stay cached for the life of the source. The file's total and
// validators are fixed by the first page and every later page must agree;
// a network budget, the entry's expiry and revocation and the job's cancel
// flag end every read and seek. The decoder sees only an input/output error:
// the failure slot of the statistics names the code behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "donation_music/audio/mp4_preflight.h"
#include "donation_music/audio/range_source/page_checks.h"

namespace korvanel::donation_music::audio::range_source {

inline constexpr std::size_t kMaxCachedPages = 128;
inline constexpr std::uint64_t kMaxFetchedBytes = 33'554'432;
inline constexpr std::chrono::seconds kNetworkBudget{25};

class SourceStats {
public:
    std::atomic<std::uint64_t> network_ms{0};
    std::atomic<std::uint64_t> fetched_bytes{0};
    std::atomic<std::uint64_t> pages{0};

    std::optional<std::string> failure() const;

private:
    friend Error record_source_failure(SourceStats& stats, std::string_view code);
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
};

// Stores `code` as the latest failure and returns the input/output error a
// decoder sees, whose text is the code.
Error record_source_failure(SourceStats& stats, std::string_view code);

struct SourcePage {
    std::vector<std::uint8_t> bytes;
    std::uint64_t total = 0;
    Validators validators;
};

// Fetches bytes first..last of the file (known_total once the first page set
// it) under the source's budget, blocking the reading thread; counts its time
// and bytes into the statistics. The media-host fetch implements it.
using PageFetch =
    std::function<Result<SourcePage>(std::uint64_t first, std::uint64_t last, std::optional<std::uint64_t> known_total)>;

// What ends a source besides its own failures.
struct SourceLife {
    std::shared_ptr<const std::atomic<bool>> cancel;
    std::shared_ptr<const std::atomic<bool>> revoked;  // the entry's revoked flag
    std::chrono::steady_clock::time_point opened_at;
    std::chrono::steady_clock::time_point expires_at;  // opening + lifetime
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

enum class SeekFrom { start, current, end };

class RangeSource final : public mp4_preflight::PreflightSource {
public:
    RangeSource(PageFetch fetch, SourceLife life, std::shared_ptr<SourceStats> stats, SourcePage first_page);

    // Bytes copied; 0 at the end of the file or for an empty buffer.
    Result<std::size_t> read(std::span<std::uint8_t> buffer);
    Result<std::uint64_t> seek(std::int64_t offset, SeekFrom from);
    Status check_source_alive();

    std::uint64_t total_bytes() const { return total_; }
    std::uint64_t position() const { return position_; }
    bool seekable() const { return !not_seekable_; }
    const std::shared_ptr<SourceStats>& stats() const { return stats_; }

    // The preflight's view.
    std::uint64_t byte_length() const override { return total_; }
    Status seek(std::uint64_t position) override;
    Status read_exact(std::span<std::uint8_t> out) override;
    void set_not_seekable(bool not_seekable) override { not_seekable_ = not_seekable; }

private:
    Error fail(std::string_view code) { return record_source_failure(*stats_, code); }

    PageFetch fetch_;
    SourceLife life_;
    std::shared_ptr<SourceStats> stats_;
    std::uint64_t total_ = 0;
    std::uint64_t position_ = 0;
    Validators known_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> pages_;
    bool not_seekable_ = false;
};

// Fetches page 0 with no known total and opens the source on it.
Result<std::unique_ptr<RangeSource>> open_range_source(PageFetch fetch, SourceLife life,
                                                       std::shared_ptr<SourceStats> stats);

}  // namespace korvanel::donation_music::audio::range_source
