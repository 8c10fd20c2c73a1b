/*
 * Works out how many seconds a timer has left at a given instant, and writes timers and event
 * outcomes as JSON. timer_state_at changes a copy, so the stored row keeps its own figures. The
 * JSON writer computes nothing: it prints the derived seconds as it finds them, so a state has to
 * pass through timer_state_at first to show the current time. An outcome nests the timer's JSON
 * when it carries a timer.
 */
#include "engine_records/timer_state.h"

#include <chrono>

namespace korvanel::runtime {

TimerState timer_state_at(const TimerState& stored, Instant now) {
    using std::chrono::milliseconds;
    TimerState out = stored;
    if (stored.mode != "running") {
        out.computed_remaining_seconds = stored.remaining_seconds < 0 ? 0 : stored.remaining_seconds;
        return out;
    }
    out.computed_remaining_seconds = 0;
    if (!stored.deadline) return out;
    // Read in milliseconds: a deadline may lie in any year up to 9999.
    auto deadline = time::parse_rfc3339_millis(*stored.deadline);
    if (!deadline.ok()) return out;
    // Both instants cut to whole milliseconds, then rounded up to whole
    // seconds: a deadline 1 ms ahead still shows 1 s.
    const auto d = deadline->time_since_epoch().count();
    const auto n = std::chrono::floor<milliseconds>(now).time_since_epoch().count();
    std::int64_t diff = 0;
    // Overflow is caught by the builtin because a wrapped difference could look like a long time
    // left; it counts as no time left.
    if (__builtin_sub_overflow(d, n, &diff) || diff <= 0) return out;
    // diff is positive here: 1000 gives 1 + 0 = 1, and 1001 gives 1 + 1 = 2.
    out.computed_remaining_seconds = diff / 1000 + (diff % 1000 != 0 ? 1 : 0);
    return out;
}

Json to_json(const TimerState& timer) {
    Json out = Json::object();
    out["sessionId"] = timer.session_id;
    out["mode"] = timer.mode;
    out["deadline"] = timer.deadline ? Json(*timer.deadline) : Json(nullptr);
    out["remainingSeconds"] = timer.remaining_seconds;
    out["version"] = timer.version;
    out["updatedAt"] = timer.updated_at;
    out["computedRemainingSeconds"] = timer.computed_remaining_seconds;
    return out;
}

std::string_view to_string(OutcomeKind kind) {
    switch (kind) {
        case OutcomeKind::processed: return "processed";
        case OutcomeKind::needs_review: return "needs_review";
        case OutcomeKind::duplicate: return "duplicate";
    }
    return "processed";
}

Json to_json(const EventOutcome& outcome) {
    Json out = Json::object();
    out["outcome"] = std::string(to_string(outcome.outcome));
    out["rawEventId"] = outcome.raw_event_id;
    if (outcome.donation_id) out["donationId"] = *outcome.donation_id;
    out["addedSeconds"] = outcome.added_seconds;
    if (outcome.timer) out["timer"] = to_json(*outcome.timer);
    if (outcome.reason) out["reason"] = *outcome.reason;
    return out;
}

}  // namespace korvanel::runtime
