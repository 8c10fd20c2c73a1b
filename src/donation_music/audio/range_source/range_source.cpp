/*
 * Presents a remote audio file as a seekable byte stream, fetching it page by page when a read
 * needs it and keeping each accepted page in pages_. open_range_source must get page zero first,
 * since that answer supplies the total and the validators the constructor starts from. A read maps
 * position_ to a page start, fetches on a miss, checks the validators and copies out; seeks only
 * move position_ and fetch nothing. Cancellation, expiry and revocation are polled in reads and
 * seeks and again after a fetch.
 */
#include "donation_music/audio/range_source/range_source.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace korvanel::donation_music::audio::range_source {
namespace {

constexpr std::string_view kCancelled = "music_cancelled";
constexpr std::string_view kTimeout = "music_recognition_source_timeout";
constexpr std::string_view kRangeTooLarge = "music_recognition_source_too_large";
constexpr std::string_view kSeekInvalid = "music_recognition_source_seek_invalid";

}  // namespace

std::optional<std::string> SourceStats::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

Error record_source_failure(SourceStats& stats, std::string_view code) {
    // The latest failure wins: it is the one that ended the decoder's read.
    {
        std::lock_guard lock(stats.mutex_);
        stats.failure_ = std::string(code);
    }
    return Error::coded(code);
}

RangeSource::RangeSource(PageFetch fetch, SourceLife life, std::shared_ptr<SourceStats> stats, SourcePage first_page)
    : fetch_(std::move(fetch)), life_(std::move(life)), stats_(std::move(stats)), total_(first_page.total),
      known_(std::move(first_page.validators)) {
    pages_.emplace(0, std::move(first_page.bytes));
}

Status RangeSource::check_source_alive() {
    if (life_.cancel && life_.cancel->load(std::memory_order_acquire)) return fail(kCancelled);
    const auto now = life_.now();
    const auto elapsed = now > life_.opened_at ? now - life_.opened_at : std::chrono::steady_clock::duration::zero();
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= kNetworkBudget) return fail(kTimeout);
    if (now > life_.expires_at) return fail(kCancelled);
    if (life_.revoked && life_.revoked->load(std::memory_order_acquire)) return fail(kCancelled);
    return ok_status();
}

Result<std::size_t> RangeSource::read(std::span<std::uint8_t> buffer) {
    KV_TRY_STATUS(check_source_alive());
    if (buffer.empty() || position_ >= total_) return std::size_t{0};
    const std::uint64_t start = position_ - position_ % kPageSize;
    const std::uint64_t offset = position_ - start;
    KV_TRY_STATUS(check_source_alive());
    auto page = pages_.find(start);
    if (page == pages_.end()) {
        // Pages are not evicted, so a full cache fails the read; the byte test reserves a full
        // page even when the last one is shorter.
        if (pages_.size() >= kMaxCachedPages || stats_->fetched_bytes.load() + kPageSize > kMaxFetchedBytes) {
            return fail(kRangeTooLarge);
        }
        auto fetched = fetch_(start, std::min(total_ - 1, start + kPageSize - 1), total_);
        // The fetch can block for long, so the state is tested again; a cancellation then takes
        // precedence over the fetch's own error.
        KV_TRY_STATUS(check_source_alive());
        if (!fetched.ok()) return fail(fetched.error().code());
        // This comes before emplace so that bytes of a changed file never join the cached pages.
        if (Status same = check_validators(known_, fetched->validators); !same.ok()) return fail(same.error().code());
        page = pages_.emplace(start, std::move(fetched->bytes)).first;
    }
    const std::vector<std::uint8_t>& bytes = page->second;
    // A read stops at the page boundary: 100 bytes asked at 262100 yield 44, and the caller must
    // read again for the rest.
    const std::size_t count =
        offset < bytes.size() ? std::min<std::size_t>(buffer.size(), bytes.size() - offset) : std::size_t{0};
    // The position is still before the end here, so returning zero would pass for end of file.
    if (count == 0) return fail(clip_transport::kSourceUnavailable);
    std::memcpy(buffer.data(), bytes.data() + offset, count);
    position_ += count;
    return count;
}

Result<std::uint64_t> RangeSource::seek(std::int64_t offset, SeekFrom from) {
    KV_TRY_STATUS(check_source_alive());
    const std::int64_t base = from == SeekFrom::start     ? 0
                              : from == SeekFrom::current ? static_cast<std::int64_t>(position_)
                                                          : static_cast<std::int64_t>(total_);
    std::int64_t target = 0;
    // Seeking to exactly total_ is allowed and makes the next read return zero; an overflowing or
    // negative target is refused before the unsigned cast.
    if (__builtin_add_overflow(base, offset, &target) || target < 0 || static_cast<std::uint64_t>(target) > total_) {
        return fail(kSeekInvalid);
    }
    position_ = static_cast<std::uint64_t>(target);
    return position_;
}

Status RangeSource::seek(std::uint64_t position) {
    // Larger values would turn negative in the signed cast below.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(kSeekInvalid);
    KV_TRY_STATUS(seek(static_cast<std::int64_t>(position), SeekFrom::start));
    return ok_status();
}

Status RangeSource::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        KV_TRY(const std::size_t n, read(out.subspan(done)));
        // The file ended before out was full; position_ stays where the partial reads left it.
        if (n == 0) return fail(clip_transport::kSourceUnavailable);
        done += n;
    }
    return ok_status();
}

Result<std::unique_ptr<RangeSource>> open_range_source(PageFetch fetch, SourceLife life,
                                                       std::shared_ptr<SourceStats> stats) {
    auto first = fetch(0, kPageSize - 1, std::nullopt);
    if (!first.ok()) return record_source_failure(*stats, first.error().code());
    return std::make_unique<RangeSource>(std::move(fetch), std::move(life), std::move(stats), std::move(*first));
}

}  // namespace korvanel::donation_music::audio::range_source
