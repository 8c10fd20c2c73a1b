#include "core/time.h"

#include <date/date.h>

#include <cstdio>
#include <limits>

namespace korvanel::time {

using namespace std::chrono;

UtcTime now_utc() { return floor<milliseconds>(system_clock::now()); }

PreciseTime now_utc_precise() { return time_point_cast<nanoseconds>(system_clock::now()); }

namespace {

// Date and time of day plus nanoseconds of the second, for t >= and < epoch alike.
struct Civil {
    date::year_month_day ymd;
    long long hours, minutes, seconds;
    long long nanos;
};

Civil civil_of(PreciseTime t) {
    auto day = floor<date::days>(t);
    auto in_day = t - day;  // always >= 0
    Civil c{date::year_month_day(day), 0, 0, 0, 0};
    long long ns = in_day.count();
    c.nanos = ns % 1'000'000'000;
    long long secs = ns / 1'000'000'000;
    c.hours = secs / 3600;
    c.minutes = secs / 60 % 60;
    c.seconds = secs % 60;
    return c;
}

std::string format(PreciseTime t, int digits, Offset offset) {
    Civil c = civil_of(t);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(c.ymd.year()),
                          unsigned(c.ymd.month()), unsigned(c.ymd.day()), c.hours, c.minutes, c.seconds);
    std::string out(buf, static_cast<std::size_t>(n));
    if (digits > 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09lld", c.nanos);
        out += '.';
        out.append(frac, static_cast<std::size_t>(digits));
    }
    out += offset == Offset::z ? "Z" : "+00:00";
    return out;
}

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

Error invalid(std::string_view text) {
    return Error("timestamp_invalid", "invalid RFC 3339 timestamp");
}

}  // namespace

std::string format_rfc3339_millis(UtcTime t) { return format(t, 3, Offset::z); }

std::string format_rfc3339_shortest(PreciseTime t, Offset offset) {
    long long nanos = civil_of(t).nanos;
    int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
    return format(t, digits, offset);
}

std::string format_rfc3339_fixed(PreciseTime t, int digits, Offset offset) {
    if (digits < 0) digits = 0;
    if (digits > 9) digits = 9;
    return format(t, digits, offset);
}

Result<PreciseTime> parse_rfc3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    if (!digits_at(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, month) ||
        s[7] != '-' || !digits_at(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
        !digits_at(s, 11, 2, hour) || s[13] != ':' || !digits_at(s, 14, 2, minute) || s[16] != ':' ||
        !digits_at(s, 17, 2, second)) {
        return invalid(s);
    }
    date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                             date::day(static_cast<unsigned>(day))};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return invalid(s);
    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (++count > 9) return invalid(s);
            nanos = nanos * 10 + (s[pos] - '0');
            ++pos;
        }
        if (count == 0) return invalid(s);
        for (int i = count; i < 9; ++i) nanos *= 10;
    }
    long long offset_minutes = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits_at(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits_at(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return invalid(s);
        }
        offset_minutes = (oh * 60LL + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return invalid(s);
    }
    if (pos != s.size()) return invalid(s);
    PreciseTime t = date::sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) +
                    nanoseconds(nanos) - minutes(offset_minutes);
    return t;
}

Result<UtcTime> parse_rfc3339_millis(std::string_view text) {
    KV_TRY(PreciseTime t, parse_rfc3339(text));
    return floor<milliseconds>(t);
}

std::int64_t to_unix_millis(UtcTime t) { return t.time_since_epoch().count(); }

UtcTime from_unix_millis(std::int64_t millis) { return UtcTime(milliseconds(millis)); }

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

void MonotonicClock::advance_to(UtcTime t) {
    const std::int64_t target = to_unix_millis(t);
    std::int64_t last = last_millis_.load(std::memory_order_relaxed);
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
