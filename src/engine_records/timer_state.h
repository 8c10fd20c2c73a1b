// The timer of a session as the engine hands it out, and the outcome of
// recording one money event. Both are realtime payloads ("timer.updated",
// "event.processed") and parts of many HTTP answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_records/money_event.h"

namespace korvanel::runtime {

struct TimerState {
    std::string session_id;
    std::string mode;  // "stopped", "running" or "paused"
    std::optional<std::string> deadline;  // stored RFC 3339 text, only while running
    std::int64_t remaining_seconds = 0;   // the truth while not running
    std::int64_t version = 0;             // raised by every write of the row
    std::string updated_at;
    std::int64_t computed_remaining_seconds = 0;  // derived at the moment of building

    friend bool operator==(const TimerState&, const TimerState&) = default;
};

// A copy of a stored state with computed_remaining_seconds at `now`: the stored
// seconds when not running (0 if negative); when running, the time to the
// deadline cut to whole milliseconds and rounded up to whole seconds, 0 when
// passed, unreadable or absent.
TimerState timer_state_at(const TimerState& stored, Instant now);

// Keys sorted; deadline written as null when absent.
Json to_json(const TimerState& timer);

enum class OutcomeKind { processed, needs_review, duplicate };
std::string_view to_string(OutcomeKind kind);

struct EventOutcome {
    OutcomeKind outcome = OutcomeKind::processed;
    std::string raw_event_id;  // for a duplicate, the raw event recorded earlier
    std::optional<std::string> donation_id;
    std::int64_t added_seconds = 0;
    std::optional<TimerState> timer;
    std::optional<std::string> reason;
};

// Keys sorted; absent optional members left out.
Json to_json(const EventOutcome& outcome);

}  // namespace korvanel::runtime
