/*
 * Tests how timestamps are written, read and generated. The writing and reading cases share one
 * base instant and check each other through round trips, with a millisecond type that spans all
 * four-digit years and a nanosecond type that has a narrower range. The clock cases require
 * strictly rising values, even when the clock is ahead of real time or shared by several threads.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace korvanel::time {
namespace {

using namespace std::chrono;

// 2025-01-31T08:05:09Z
constexpr sys_seconds kBase{seconds(1738310709)};

TEST(Time, WritesStoredTimestampsWithMilliseconds) {
    EXPECT_EQ(format_rfc3339_millis(kBase + milliseconds(42)), "2025-01-31T08:05:09.042Z");
    EXPECT_EQ(format_rfc3339_millis(kBase), "2025-01-31T08:05:09.000Z");
    // Before the epoch the seconds must round down: -1 ms is second -1 plus 999 ms, not second 0
    // with a negative fraction.
    EXPECT_EQ(format_rfc3339_millis(UtcTime(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}

TEST(Time, WritesTheFewestFractionDigitsThatKeepTheValue) {
    struct Case {
        nanoseconds offset;
        Offset suffix;
        const char* expected;
    };
    // Fractions come in groups of three digits: 42 ms needs three, 42100 us needs six (.042100), 1
    // ns needs nine, and a whole second has none.
    const Case cases[] = {
        {nanoseconds(0), Offset::z, "2025-01-31T08:05:09Z"},
        {milliseconds(42), Offset::z, "2025-01-31T08:05:09.042Z"},
        {microseconds(42100), Offset::z, "2025-01-31T08:05:09.042100Z"},
        {nanoseconds(1), Offset::z, "2025-01-31T08:05:09.000000001Z"},
        {milliseconds(500), Offset::plus_zero, "2025-01-31T08:05:09.500+00:00"},
        {nanoseconds(0), Offset::plus_zero, "2025-01-31T08:05:09+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339_shortest(kBase + c.offset, c.suffix), c.expected);
    EXPECT_EQ(format_rfc3339_fixed(kBase + microseconds(123456), 6), "2025-01-31T08:05:09.123456Z");
}

TEST(Time, ParsesRfc3339WithOffsetsIntoUtc) {
    struct Case {
        const char* text;
        const char* utc;  // nullptr: refused
    };
    // An offset is subtracted to reach UTC: 15:05:09+07:00 is 08:05:09Z, and -01:30 moves 08:05:09
    // on to 09:35:09. Lower-case t and z are accepted, as are one to nine fraction digits.
    // Surrounding blanks, an offset without its colon, second 60 and days the calendar lacks are
    // refused.
    constexpr Case cases[] = {
        {"2025-01-31T08:05:09Z", "2025-01-31T08:05:09Z"},
        {"2025-01-31T08:05:09.042Z", "2025-01-31T08:05:09.042Z"},
        {"2025-01-31T15:05:09+07:00", "2025-01-31T08:05:09Z"},
        {"2025-01-31T08:05:09.123456789-01:30", "2025-01-31T09:35:09.123456789Z"},
        {"2025-01-31t08:05:09.5z", "2025-01-31T08:05:09.500Z"},
        {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00Z"},
        {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
        {"2025-01-31 08:05:09Z", nullptr},
        {"2025-01-31T08:05:09", nullptr},
        {"2025-02-29T00:00:00Z", nullptr},
        {"2025-13-01T00:00:00Z", nullptr},
        {"2025-01-31T24:00:00Z", nullptr},
        {"2025-01-31T08:60:00Z", nullptr},
        {"2025-01-31T08:05:60Z", nullptr},
        {"2025-01-31T08:05:09.Z", nullptr},
        {"2025-01-31T08:05:09.1234567890Z", nullptr},
        {"2025-01-31T08:05:09+0700", nullptr},
        {"2025-01-31T08:05:09+24:00", nullptr},
        {"2025-01-31T08:05:09Z ", nullptr},
        {" 2025-01-31T08:05:09Z", nullptr},
        {"25-01-31T08:05:09Z", nullptr},
        {"2025-1-31T08:05:09Z", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        if (c.utc == nullptr) {
            ASSERT_FALSE(t.ok()) << c.text;
            EXPECT_EQ(t.error().code(), "timestamp_invalid");
        } else {
            ASSERT_TRUE(t.ok()) << c.text;
            // The result is compared in its written form, so .5 comes back as .500.
            EXPECT_EQ(format_rfc3339_shortest(*t), c.utc) << c.text;
        }
    }
}

TEST(Time, EveryWrittenFormReadsBack) {
    const PreciseTime now = now_utc_precise();
    // The millisecond form cannot carry finer digits, so the instant is floored first; otherwise
    // the round trip could not compare equal.
    const UtcTime now_ms = floor<milliseconds>(now);
    EXPECT_EQ(*parse_rfc3339_millis(format_rfc3339_millis(now_ms)), now_ms);
    EXPECT_EQ(*parse_rfc3339(format_rfc3339_shortest(now)), now);
    EXPECT_EQ(*parse_rfc3339(format_rfc3339_shortest(now, Offset::plus_zero)), now);
    // Digits past the millisecond are cut, not rounded: .0429 gives 42 ms, not 43.
    EXPECT_EQ(*parse_rfc3339_millis("2025-01-31T08:05:09.0429Z"), kBase + milliseconds(42));
}

// Stored timestamps and timer deadlines may lie in any four-digit year; the
// nanosecond clock type ends in 1677 and 2262, and a text past its ends used
// to wrap round to another century without a word.
TEST(Time, StoredTimestampsOfEveryFourDigitYearReadAndWriteExactly) {
    // The 1677 and 2262 rows lie just outside what 64-bit nanoseconds can hold: the largest count
    // is 9223372036854.775807 ms, and the row uses 9223372036855.
    const struct {
        const char* text;
        std::int64_t unix_millis;
    } cases[] = {
        {"0000-01-01T00:00:00.000Z", -62167219200000},
        {"1677-09-21T00:12:43.145Z", -9223372036855},
        {"1969-12-31T23:59:59.999Z", -1},
        {"2262-04-11T23:47:16.855Z", 9223372036855},
        {"2342-12-10T10:00:00.000Z", 11768839200000},
        {"9999-12-31T23:59:59.999Z", 253402300799999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_millis(from_unix_millis(c.unix_millis)), c.text);
        auto read = parse_rfc3339_millis(c.text);
        ASSERT_TRUE(read.ok()) << c.text;
        EXPECT_EQ(to_unix_millis(*read), c.unix_millis) << c.text;
    }
    // 17:00 at +07:00 is 10:00Z, and the 0.9 ms is dropped, which leaves exactly the value of the
    // 2342 row.
    EXPECT_EQ(to_unix_millis(*parse_rfc3339_millis("2342-12-10T17:00:00.0009+07:00")), 11768839200000);
    // The full-precision reading cannot hold these instants and says so.
    for (const char* text : {"2262-04-11T23:47:16.855Z", "1677-09-21T00:12:43.145Z", "9999-12-31T23:59:59Z"}) {
        auto precise = parse_rfc3339(text);
        ASSERT_FALSE(precise.ok()) << text;
        EXPECT_EQ(precise.error().code(), "timestamp_out_of_range");
    }
    // This is under two seconds before the end of the nanosecond range, so the full-precision
    // reading still accepts it.
    EXPECT_TRUE(parse_rfc3339("2262-04-11T23:47:15Z").ok());
}

TEST(MonotonicClock, NeverRepeatsOrGoesBack) {
    MonotonicClock clock;
    // With the clock set an hour ahead, real time cannot supply the next value; it must come from
    // the last one plus 1 ms.
    const UtcTime ahead = now_utc() + hours(1);
    clock.advance_to_for_tests(ahead);
    EXPECT_EQ(clock.next(), ahead + milliseconds(1));
    EXPECT_EQ(clock.next(), ahead + milliseconds(2));
    EXPECT_EQ(clock.next_text(), format_rfc3339_millis(ahead + milliseconds(3)));

    MonotonicClock shared;
    constexpr int kThreads = 4, kEach = 2000;
    // One vector per thread, created before the threads start, so each thread appends to its own
    // without a lock.
    std::vector<std::vector<std::int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it; the rest may be
        // taken by reference since the threads are joined in this scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) seen[t].push_back(to_unix_millis(shared.next()));
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::int64_t> all;
    for (const auto& values : seen) {
        // Sorted order alone would let equal neighbours pass. Repeats, within a thread or between
        // threads, show up below as a set smaller than 4 * 2000 = 8000.
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        all.insert(values.begin(), values.end());
    }
    EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
    // Both calls must draw on one lasting sequence, so the second value is later even within the
    // same millisecond.
    const UtcTime first = process_clock().next();
    EXPECT_LT(first, process_clock().next());
}

}  // namespace
}  // namespace korvanel::time
