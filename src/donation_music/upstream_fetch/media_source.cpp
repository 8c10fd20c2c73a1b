/*
 * Packs the page fetch into a closure that a range source can call repeatedly, and gives that
 * source its cancel flags and expiry time. The closure and the source share one statistics object.
 */
#include "donation_music/upstream_fetch/media_source.h"

#include "donation_music/upstream_fetch/fetch.h"

namespace korvanel::donation_music::audio::upstream {

Result<std::unique_ptr<range_source::RangeSource>> open_media_source(
    const net::HttpClient& client, const AudioUrl& url, const MediaSourceOptions& options,
    std::shared_ptr<range_source::SourceStats> stats) {
    using Clock = std::chrono::steady_clock;
    // The closure outlives this call, so it holds its own URL and a share of the statistics, but
    // only a reference to the client.
    range_source::PageFetch fetch = [&client, url, stats](std::uint64_t first, std::uint64_t last,
                                                         std::optional<std::uint64_t> known_total) {
        const auto started = Clock::now();
        auto page = read_source_range(client, url, first, last, known_total);
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        // The decoders' time budgets leave network time out: every fetch
        // counts, failed ones too.
        stats->network_ms += static_cast<std::uint64_t>(std::max<std::int64_t>(spent.count(), 0));
        if (page.ok()) {
            stats->fetched_bytes += page->bytes.size();
            stats->pages += 1;
        }
        return page;
    };
    range_source::SourceLife life;
    life.cancel = options.cancel;
    life.revoked = options.revoked;
    life.opened_at = Clock::now();
    // Derived from the same clock reading as opened_at, so the two differ by exactly the lifetime.
    life.expires_at = life.opened_at + options.lifetime;
    return range_source::open_range_source(std::move(fetch), std::move(life), std::move(stats));
}

}  // namespace korvanel::donation_music::audio::upstream
