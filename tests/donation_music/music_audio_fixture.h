// The committed audio fixtures (made once with Debian's ffmpeg) and a range
// source over one of them in memory, paged the way the media host answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "donation_music/audio/range_source/range_source.h"

namespace korvanel::donation_music::test_audio {

// Loads committed audio fixtures from the source tree, as raw bytes or as 16-bit samples, and
// serves such bytes from memory through a range source. A fixture that can't be opened comes back
// as an empty vector, not as an error.
inline std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
    std::ifstream in(std::filesystem::path(KORVANEL_TEST_SOURCE_DIR) / "tests/donation_music/fixtures" / name,
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Samples are read low byte first: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF becomes -1. An odd last
// byte is dropped by the halved size.
inline std::vector<std::int16_t> fixture_pcm(const std::string& name) {
    const auto bytes = fixture_bytes(name);
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return out;
}

struct MemorySource {
    std::shared_ptr<std::vector<std::uint8_t>> file;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<audio::range_source::SourceStats> stats = std::make_shared<audio::range_source::SourceStats>();
    std::unique_ptr<audio::range_source::RangeSource> source;

    explicit MemorySource(std::vector<std::uint8_t> bytes)
        : file(std::make_shared<std::vector<std::uint8_t>>(std::move(bytes))) {
        using namespace audio::range_source;
        // The callback captures its own shared pointers rather than `this`, so the bytes and
        // counters stay alive wherever the callback is moved.
        auto data = file;
        auto counters = stats;
        PageFetch fetch = [data, counters](std::uint64_t first, std::uint64_t last,
                                           std::optional<std::uint64_t>) -> Result<SourcePage> {
            SourcePage page;
            // `last` is inclusive, and a page past the end is cut short: for a 100-byte file, 90
            // to 127 gives end 100 and 10 bytes.
            const std::uint64_t end = std::min<std::uint64_t>(last + 1, data->size());
            page.bytes.assign(data->begin() + static_cast<std::ptrdiff_t>(first),
                              data->begin() + static_cast<std::ptrdiff_t>(end));
            page.total = data->size();
            counters->pages += 1;
            counters->fetched_bytes += page.bytes.size();
            return page;
        };
        SourceLife life;
        life.cancel = cancel;
        life.opened_at = std::chrono::steady_clock::now();
        life.expires_at = life.opened_at + std::chrono::seconds(60);
        auto opened = open_range_source(std::move(fetch), std::move(life), stats);
        // A failed open leaves `source` null without reporting the error, so a test must check it
        // before use.
        if (opened.ok()) source = std::move(*opened);
    }
};

}  // namespace korvanel::donation_music::test_audio
