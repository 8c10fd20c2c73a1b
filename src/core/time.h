// Instants as UTC and their RFC 3339 texts. Stored timestamps are always
// "YYYY-MM-DDTHH:MM:SS.mmmZ": that fixed width makes plain text comparison of
// stored values agree with time order, which several queries rely on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanel::time {

using UtcTime = std::chrono::sys_time<std::chrono::milliseconds>;
// An instant at the clock's full precision, for texts with 0/3/6/9 fraction digits.
using PreciseTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// The same precision over every year 0000..9999 (PreciseTime's 64-bit count
// ends in 1677 and 2262): a history file may date an event in any year a
// stored timestamp can carry, and the engine's record of it keeps that date.
// Any narrower instant widens to it exactly and implicitly; going back is
// exact only in 1677..2262, where every clock reading and live event lies.
// A stream cannot print the count: tests compare its text or milliseconds.
__extension__ using WideCount = __int128;
using WideTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<WideCount, std::nano>>;

// Whether `t` lies in the years 0000..9999: the instants a stored timestamp
// (four-digit year) can carry, and so the only ones the engine may record.
bool is_storable(WideTime t);

UtcTime now_utc();
PreciseTime now_utc_precise();

// How the UTC offset is written.
enum class Offset {
    z,          // "Z"
    plus_zero,  // "+00:00"
};

// "2025-01-31T08:05:09.042Z": always three fraction digits and "Z". Exact for
// every year 0000..9999 (the year is written with four digits).
std::string format_rfc3339_millis(UtcTime t);
// The fewest fraction digits among none, 3, 6 and 9 that keep every non-zero
// digit ("...:09Z", "...:09.042Z", "...:09.042100Z"). Exact for every year
// 0000..9999, as are the readers' results.
std::string format_rfc3339_shortest(WideTime t, Offset offset = Offset::z);
// Exactly `digits` fraction digits (0..9, truncated), e.g. 6 for log lines.
std::string format_rfc3339_fixed(WideTime t, int digits, Offset offset = Offset::z);

// Reads an RFC 3339 date-time: "YYYY-MM-DD", 'T' (or 't'), "HH:MM:SS", an
// optional fraction of 1..9 digits, then 'Z' (or 'z') or "+HH:MM"/"-HH:MM".
// The instant comes back in UTC. A blank instead of 'T', a leap second, a
// missing offset or any trailing character fail with "timestamp_invalid".
// PreciseTime counts nanoseconds in 64 bits and so holds only 1677-09-21 to
// 2262-04-11: a text outside that fails with "timestamp_out_of_range".
Result<PreciseTime> parse_rfc3339(std::string_view text);
// The same cut to whole milliseconds (toward the past), for every four-digit
// year: the form to read stored timestamps and deadlines with, which may lie
// anywhere in 0000..9999.
Result<UtcTime> parse_rfc3339_millis(std::string_view text);
// Every digit of the fraction, for every four-digit year: the form the
// engine's records read their instants with.
Result<WideTime> parse_rfc3339_wide(std::string_view text);

std::int64_t to_unix_millis(UtcTime t);
UtcTime from_unix_millis(std::int64_t millis);

// Creation times that never repeat or go back within the process: each next()
// is max(now, previous + 1 ms). Safe to call from any thread.
class MonotonicClock {
public:
    UtcTime next();
    std::string next_text() { return format_rfc3339_millis(next()); }

    // Test hook: the value the next call must exceed.
    void advance_to_for_tests(UtcTime t);

private:
    std::atomic<std::int64_t> last_millis_{0};
};

// The one clock of the process for `created_at` values.
MonotonicClock& process_clock();

}  // namespace korvanel::time
