// A range source over the upstream audio file on the media host: each page
// is one checked, pinned fetch, its time and bytes counted into the
// source's statistics. The clip decode worker opens it with a lifetime of
// 60 s, the recognition decode worker with 30 s.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "core/error.h"
#include "donation_music/audio/audio_host.h"
#include "donation_music/audio/range_source/range_source.h"

namespace korvanel::net {
class HttpClient;
}

namespace korvanel::donation_music::audio::upstream {

struct MediaSourceOptions {
    std::chrono::milliseconds lifetime{60'000};
    std::shared_ptr<const std::atomic<bool>> cancel;
    std::shared_ptr<const std::atomic<bool>> revoked;  // may be empty
};

// The client must outlive the source.
Result<std::unique_ptr<range_source::RangeSource>> open_media_source(
    const net::HttpClient& client, const AudioUrl& url, const MediaSourceOptions& options,
    std::shared_ptr<range_source::SourceStats> stats);

}  // namespace korvanel::donation_music::audio::upstream
