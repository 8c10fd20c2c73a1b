// The paged reader over an upstream audio file: which pages it asks for, the
// cache, seeks, the budgets and liveness, the validators over the pages, and
// the failure slot that names the code behind a decoder's read error. Pages
// come from a file in memory (the media host's fetch is tested against the
// loopback range server).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "donation_music/audio/range_source/range_source.h"

namespace korvanel::donation_music::audio::range_source {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One fetch as the reader asked for it. Both ends are inclusive, and known_total is empty until
// the reader has learnt the size of the file.
struct Request {
    std::uint64_t first;
    std::uint64_t last;
    std::optional<std::uint64_t> known_total;
};

// A file whose pages answer the way a media server would, with per-page
// validators and failures scripted by the test.
struct PagedFile {
    std::vector<std::uint8_t> bytes;
    std::vector<Request> requests;
    std::vector<Validators> validators;  // by request number; the last repeats
    // While this is set each fetch fails with the code, so a test can break and repair the
    // upstream between two reads.
    std::optional<std::string> fail_code;

    explicit PagedFile(std::size_t size) : bytes(size) {
        // i * 7 alone repeats every 256 bytes, which would make all full pages identical. The i /
        // 251 term shifts them: byte 0 is 0, while byte 262'144 is 1044 modulo 256, or 20. A page
        // served from the wrong offset therefore shows up in a comparison.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }

    // The returned function keeps a pointer to this object, so the file has to outlive the source
    // and must not move. The tests declare the file before the source, which is then destroyed
    // first.
    PageFetch fetch() {
        return [this](std::uint64_t first, std::uint64_t last, std::optional<std::uint64_t> known) -> Result<SourcePage> {
            // Recorded before the scripted failure is checked, so refused fetches count as
            // requests too.
            requests.push_back({first, last, known});
            if (fail_code) return Error(*fail_code, "scripted");
            SourcePage page;
            // Turns the inclusive last byte into an exclusive end and cuts it at the file size: a
            // request for 0 to 262'143 of a 1000-byte file gives 1000 bytes.
            const std::uint64_t end = std::min<std::uint64_t>(last + 1, bytes.size());
            page.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.begin() + static_cast<std::ptrdiff_t>(end));
            page.total = bytes.size();
            // The request is already in the list, so size - 1 is its own index, starting from 0.
            if (!validators.empty()) page.validators = validators[std::min(requests.size() - 1, validators.size() - 1)];
            return page;
        };
    }
};

// The flags, clock and stats are shared pointers, so a test can change them after the source is
// open. Time passes only when a test moves *now; nothing sleeps.
struct Fixture {
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> revoked = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
    std::shared_ptr<SourceStats> stats = std::make_shared<SourceStats>();

    SourceLife life(std::chrono::seconds lifetime = 60s) const {
        SourceLife l;
        l.cancel = cancel;
        l.revoked = revoked;
        l.opened_at = *now;
        l.expires_at = *now + lifetime;
        // Holds the shared clock and reads it anew on each call, whereas opened_at and expires_at
        // are fixed when life() runs.
        l.now = [clock = now] { return *clock; };
        return l;
    }
};

TEST(RangeSource, ReadsPageByPageAndNeverFetchesAPageTwice) {
    // Two pages: a full one of 262'144 bytes and a rest of 37'856.
    PagedFile file(300'000);
    Fixture f;
    auto opened = open_range_source(file.fetch(), f.life(), f.stats);
    ASSERT_TRUE(opened.ok());
    RangeSource& source = **opened;
    EXPECT_EQ(source.total_bytes(), 300'000u);
    // Opening already fetches the first page, which is how the total is known before any read.
    ASSERT_EQ(file.requests.size(), 1u);
    EXPECT_EQ(file.requests[0].last, kPageSize - 1);
    EXPECT_FALSE(file.requests[0].known_total);

    std::vector<std::uint8_t> all;
    // The page size is not a multiple of this buffer, so the reads meet the page boundary in
    // mid-buffer. The loop accepts short reads and takes 0 as the end.
    std::vector<std::uint8_t> buf(100'000);
    for (;;) {
        auto n = source.read(buf);
        ASSERT_TRUE(n.ok());
        if (*n == 0) break;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(all, file.bytes);
    ASSERT_EQ(file.requests.size(), 2u);
    EXPECT_EQ(file.requests[1].first, 262'144u);
    // The second request stops at the last byte of the file, not at the end of a full page.
    EXPECT_EQ(file.requests[1].last, 299'999u);
    EXPECT_EQ(file.requests[1].known_total, 300'000u);

    ASSERT_TRUE(source.seek(-1, SeekFrom::end).ok());
    EXPECT_EQ(source.position(), 299'999u);
    ASSERT_TRUE(source.seek(10, SeekFrom::start).ok());
    // Position 10 lies in the first page, which is still held, so the request count stays at 2.
    ASSERT_EQ(*source.read(std::span(buf).first(5)), 5u);
    EXPECT_EQ(file.requests.size(), 2u);
}

TEST(RangeSource, SeeksStayInsideTheFile) {
    PagedFile file(1000);
    Fixture f;
    auto source = std::move(*open_range_source(file.fetch(), f.life(), f.stats));
    // The end itself is a valid position, and a read there gives 0 bytes, not an error. One byte
    // further is refused.
    EXPECT_EQ(*source->seek(0, SeekFrom::end), 1000u);
    std::vector<std::uint8_t> buf(4);
    EXPECT_EQ(*source->read(buf), 0u);
    EXPECT_EQ(source->seek(1, SeekFrom::end).error().code(), "music_recognition_source_seek_invalid");
    EXPECT_EQ(source->seek(-1, SeekFrom::start).error().code(), "music_recognition_source_seek_invalid");
    // Adding this offset to the size of 1000 would overflow a signed 64-bit number; it has to be
    // refused like any other position outside the file.
    EXPECT_EQ(source->seek(INT64_MAX, SeekFrom::end).error().code(), "music_recognition_source_seek_invalid");
    EXPECT_EQ(source->position(), 1000u);
    EXPECT_EQ(f.stats->failure(), "music_recognition_source_seek_invalid");
    // The refused seeks left the position at 1000, so four back is 996.
    EXPECT_EQ(*source->seek(-4, SeekFrom::current), 996u);
}

TEST(RangeSource, ValidatorLearntLaterMustStay) {
    PagedFile file(3 * kPageSize);
    // The first page has no validator, the second brings one and the third lacks it again. Once a
    // validator is known, its absence counts as a change, just as a different value would.
    file.validators = {{std::nullopt, std::nullopt}, {"\"v1\"", std::nullopt}, {std::nullopt, std::nullopt}};
    Fixture f;
    auto source = std::move(*open_range_source(file.fetch(), f.life(), f.stats));
    std::vector<std::uint8_t> buf(1);
    ASSERT_TRUE(source->seek(kPageSize, SeekFrom::start).ok());
    ASSERT_TRUE(source->read(buf).ok());
    ASSERT_TRUE(source->seek(2 * kPageSize, SeekFrom::start).ok());
    auto third = source->read(buf);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error().code(), "music_recognition_source_validator_changed");
    EXPECT_EQ(source->position(), 2 * kPageSize);
    // The refused page is not cached: a later read asks again.
    EXPECT_FALSE(source->read(buf).ok());
    // Opening, the second page, the refused third page and its repeat make four.
    EXPECT_EQ(file.requests.size(), 4u);
}

TEST(RangeSource, BudgetsAndLivenessEndEveryRead) {
    std::vector<std::uint8_t> buf(16);
    {
        PagedFile file(1000);
        Fixture f;
        auto source = std::move(*open_range_source(file.fetch(), f.life(), f.stats));
        *f.now += 24s + 999ms;
        // 24.999 s after opening the read still works; the next millisecond reaches the 25 s
        // budget. The lifetime here is 60 s, so it plays no part.
        EXPECT_TRUE(source->read(buf).ok());
        *f.now += 1ms;
        // The cache could serve it; the budget still ends it.
        EXPECT_EQ(source->read(buf).error().code(), "music_recognition_source_timeout");
        EXPECT_EQ(source->seek(0, SeekFrom::start).error().code(), "music_recognition_source_timeout");
    }
    {
        PagedFile file(1000);
        Fixture f;
        // A lifetime of 20 s ends before the 25 s budget, so the code is music_cancelled and not
        // the timeout.
        auto source = std::move(*open_range_source(file.fetch(), f.life(20s), f.stats));
        *f.now += 20s + 1ms;
        EXPECT_EQ(source->read(buf).error().code(), "music_cancelled");
    }
    // The cancel and revoked flags are tried one at a time: either alone ends the read, with the
    // same code.
    for (int which = 0; which < 2; ++which) {
        PagedFile file(1000);
        Fixture f;
        auto source = std::move(*open_range_source(file.fetch(), f.life(), f.stats));
        (which == 0 ? f.cancel : f.revoked)->store(true);
        EXPECT_EQ(source->read(buf).error().code(), "music_cancelled");
        EXPECT_EQ(f.stats->failure(), "music_cancelled");
    }
}

TEST(RangeSource, FailureSlotKeepsTheLatestCode) {
    PagedFile file(2 * kPageSize);
    Fixture f;
    auto source = std::move(*open_range_source(file.fetch(), f.life(), f.stats));
    std::vector<std::uint8_t> buf(1);
    file.fail_code = "music_recognition_source_range_rejected";
    // The seek succeeds although fetching is broken: it only moves the position, and the page is
    // asked for by the read.
    ASSERT_TRUE(source->seek(kPageSize, SeekFrom::start).ok());
    EXPECT_EQ(source->read(buf).error().code(), "music_recognition_source_range_rejected");
    EXPECT_EQ(source->seek(-1, SeekFrom::start).error().code(), "music_recognition_source_seek_invalid");
    EXPECT_EQ(f.stats->failure(), "music_recognition_source_seek_invalid");
    file.fail_code.reset();
    // An earlier failure does not stick to the source. The failed read and seek left the position
    // at the start of the second page, so this read returns that page's first byte.
    EXPECT_EQ(*source->read(buf), 1u);
    EXPECT_EQ(buf[0], file.bytes[kPageSize]);
}

TEST(RangeSource, PageAndByteLimitsGiveTooLarge) {
    // More pages than the limit allows, so the refusal cannot come from the end of the file.
    PagedFile file(130 * kPageSize);
    Fixture f;
    auto source = std::move(*open_range_source(file.fetch(), f.life(), f.stats));
    std::vector<std::uint8_t> buf(1);
    // Page 0 came with the opening, so pages 1 to 127 bring the count to 128. Page 128 would be
    // the 129th and is refused on the read, not on the seek.
    for (std::uint64_t page = 1; page < 128; ++page) {
        ASSERT_TRUE(source->seek(static_cast<std::int64_t>(page * kPageSize), SeekFrom::start).ok());
        ASSERT_TRUE(source->read(buf).ok()) << page;
    }
    ASSERT_TRUE(source->seek(static_cast<std::int64_t>(128 * kPageSize), SeekFrom::start).ok());
    EXPECT_EQ(source->read(buf).error().code(), "music_recognition_source_too_large");

    PagedFile small(3 * kPageSize);
    Fixture g;
    auto counted = std::move(*open_range_source(small.fetch(), g.life(), g.stats));
    // Sets the shared counter so that kPageSize - 1 bytes remain, one too few for the next full
    // page. This reaches the byte limit after very few pages, away from the page limit.
    g.stats->fetched_bytes = kMaxFetchedBytes - kPageSize + 1;
    ASSERT_TRUE(counted->seek(static_cast<std::int64_t>(kPageSize), SeekFrom::start).ok());
    EXPECT_EQ(counted->read(buf).error().code(), "music_recognition_source_too_large");
}

TEST(RangeSource, OpeningFailureIsRecorded) {
    PagedFile file(10);
    file.fail_code = "music_recognition_source_mime_invalid";
    Fixture f;
    auto opened = open_range_source(file.fetch(), f.life(), f.stats);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), "music_recognition_source_mime_invalid");
    // No source exists after a failed opening, yet the code is in the stats as well as in the
    // returned error.
    EXPECT_EQ(f.stats->failure(), "music_recognition_source_mime_invalid");
}

}  // namespace
}  // namespace korvanel::donation_music::audio::range_source
