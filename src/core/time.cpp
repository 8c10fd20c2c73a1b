/*
 * Converts between instants and RFC 3339 texts and hands out creation times that keep rising. Both
 * directions pass through Split, whole seconds plus a non-negative nanosecond part: split_of and
 * format write a text, parse_split reads one, and the three public readers differ in the range and
 * precision they turn its result into. The writers do not check the year, so is_storable is the
 * test to make before an instant is stored. MonotonicClock holds the one piece of changing state,
 * an atomic count of milliseconds advanced by compare-and-swap.
 */
#include "core/time.h"

#include <date/date.h>

#include <cstdio>
#include <limits>

#include "core/refusals.h"

namespace korvanel::time {

using namespace std::chrono;

bool is_storable(WideTime t) {
    // 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z, in seconds.
    constexpr std::int64_t kFirst = -62'167'219'200, kEnd = 253'402'300'800;
    return t >= WideTime(seconds(kFirst)) && t < WideTime(seconds(kEnd));
}

UtcTime now_utc() { return floor<milliseconds>(system_clock::now()); }

PreciseTime now_utc_precise() { return time_point_cast<nanoseconds>(system_clock::now()); }

namespace {

// An instant as whole seconds since the epoch and the nanoseconds of that
// second (0..999'999'999). The texts go through this form, never through
// PreciseTime: a 64-bit count of nanoseconds ends in 1677 and 2262, while the
// store writes (and must read back) deadlines and event times of any year
// 0000 to 9999.
struct Split {
    std::int64_t seconds;
    std::int64_t nanos;
};

// Adding 1000 before the second modulo makes the remainder non-negative for instants before 1970:
// -1 ms gives 999 ms of the second and (-1 - 999) / 1000 = -1 seconds, not 0.
Split split_of(UtcTime t) {
    const std::int64_t ms = t.time_since_epoch().count();
    const std::int64_t ms_of_second = (ms % 1000 + 1000) % 1000;
    return {(ms - ms_of_second) / 1000, ms_of_second * 1'000'000};
}

Split split_of(WideTime t) {
    constexpr WideCount kSecond = 1'000'000'000;
    const WideCount ns = t.time_since_epoch().count();
    const WideCount ns_of_second = (ns % kSecond + kSecond) % kSecond;
    return {static_cast<std::int64_t>((ns - ns_of_second) / kSecond), static_cast<std::int64_t>(ns_of_second)};
}

std::string format(Split t, int digits, Offset offset) {
    // The same floor for days: -1 second is second 86399 of day -1, written 1969-12-31T23:59:59.
    const std::int64_t second_of_day = (t.seconds % 86400 + 86400) % 86400;
    const date::year_month_day ymd{date::sys_days(date::days((t.seconds - second_of_day) / 86400))};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()), unsigned(ymd.month()),
                          unsigned(ymd.day()), static_cast<long long>(second_of_day / 3600),
                          static_cast<long long>(second_of_day / 60 % 60), static_cast<long long>(second_of_day % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    if (digits > 0) {
        char frac[16];
        // Nine padded digits are printed and the first `digits` kept, so the fraction is cut, not
        // rounded; `digits` must be at most 9.
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(t.nanos));
        out += '.';
        out.append(frac, static_cast<std::size_t>(digits));
    }
    out += offset == Offset::z ? "Z" : "+00:00";
    return out;
}

// Leaves `out` untouched on failure, so a caller must test the result before reading it.
bool digits_at(std::string_view s, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

Error invalid() { return Error("timestamp_invalid", "invalid RFC 3339 timestamp"); }

// The text's instant in UTC; any four-digit year reads.
Result<Split> parse_split(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The length test stands before the first direct index; the || chain stops there for a short
    // text, so s[4] to s[16] are in bounds.
    if (!digits_at(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, month) ||
        s[7] != '-' || !digits_at(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
        !digits_at(s, 11, 2, hour) || s[13] != ':' || !digits_at(s, 14, 2, minute) || s[16] != ':' ||
        !digits_at(s, 17, 2, second)) {
        return invalid();
    }
    date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                             date::day(static_cast<unsigned>(day))};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return invalid();
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (++count > 9) return invalid();
            nanos = nanos * 10 + (s[pos] - '0');
            ++pos;
        }
        if (count == 0) return invalid();
        // Scales to nanoseconds: ".042" has read 42 with count 3, and six more factors of ten give
        // 42'000'000.
        for (int i = count; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset_minutes = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits_at(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits_at(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return invalid();
        }
        offset_minutes = (oh * 60LL + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return invalid();
    }
    if (pos != s.size()) return invalid();
    const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
    // Local time minus offset is UTC: 08:00+07:00 is 01:00Z. An offset can carry the instant out
    // of 0000..9999, as 0000-01-01T00:00:00+07:00 does.
    const std::int64_t seconds_utc = days * 86400 + hour * 3600LL + minute * 60LL + second - offset_minutes * 60;
    return Split{seconds_utc, nanos};
}

}  // namespace

std::string format_rfc3339_millis(UtcTime t) { return format(split_of(t), 3, Offset::z); }

std::string format_rfc3339_shortest(WideTime t, Offset offset) {
    const Split split = split_of(t);
    const std::int64_t nanos = split.nanos;
    int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
    return format(split, digits, offset);
}

std::string format_rfc3339_fixed(WideTime t, int digits, Offset offset) {
    if (digits < 0) digits = 0;
    if (digits > 9) digits = 9;
    return format(split_of(t), digits, offset);
}

Result<PreciseTime> parse_rfc3339(std::string_view s) {
    KV_TRY(Split t, parse_split(s));
    // The nanosecond count of PreciseTime reaches from 1677-09-21 to 2262-04-11.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    // kLimit is 9'223'372'036. Leaving out both ends gives the nanosecond part room, so the
    // product and sum below stay within 64 bits.
    if (t.seconds >= kLimit || t.seconds <= -kLimit) {
        return Error("timestamp_out_of_range", std::string(core_refusals::kTimestampOutOfRange));
    }
    return PreciseTime(nanoseconds(t.seconds * 1'000'000'000 + t.nanos));
}

Result<UtcTime> parse_rfc3339_millis(std::string_view text) {
    KV_TRY(Split t, parse_split(text));
    // nanos is never negative, so the division cuts toward the past before 1970 too: .9999 s after
    // second -1 gives -1000 + 999 = -1 ms.
    return UtcTime(milliseconds(t.seconds * 1000 + t.nanos / 1'000'000));
}

Result<WideTime> parse_rfc3339_wide(std::string_view text) {
    KV_TRY(Split t, parse_split(text));
    // Widened before the multiplication, which would overflow 64 bits for years beyond 2262.
    return WideTime(WideTime::duration(WideCount{t.seconds} * 1'000'000'000 + t.nanos));
}

std::int64_t to_unix_millis(UtcTime t) { return t.time_since_epoch().count(); }

UtcTime from_unix_millis(std::int64_t millis) { return UtcTime(milliseconds(millis)); }

// Two threads reading the same `last` cannot both win the exchange; the loser gets the new value
// in `last` and tries again. With last 1000 and now 1000 the result is 1001. At the largest count
// the value stays put instead of wrapping.
UtcTime MonotonicClock::next() {
    const std::int64_t now = to_unix_millis(now_utc());
    std::int64_t last = last_millis_.load(std::memory_order_relaxed);
    for (;;) {
        std::int64_t after = last == std::numeric_limits<std::int64_t>::max() ? last : last + 1;
        std::int64_t value = std::max(now, after);
        if (last_millis_.compare_exchange_weak(last, value, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
            return from_unix_millis(value);
        }
    }
}

void MonotonicClock::advance_to_for_tests(UtcTime t) {
    const std::int64_t target = to_unix_millis(t);
    std::int64_t last = last_millis_.load(std::memory_order_relaxed);
    // A target at or below the current value changes nothing, so the clock is not moved back.
    while (last < target &&
           !last_millis_.compare_exchange_weak(last, target, std::memory_order_acq_rel,
                                               std::memory_order_relaxed)) {
    }
}

MonotonicClock& process_clock() {
    static MonotonicClock clock;
    return clock;
}

}  // namespace korvanel::time
