// The bounded diagnostic trail every throw leaves, reported by the health
// document: a preparation record per throw (how far it got, with timings), a
// decision record per examined paid event, and a flight record per throw sent
// to the Warudo bridge. Records are loose JSON objects that writers amend as
// a throw advances.
//
// Records never hold a raw event id, chat message id or image URL: they hold
// its event reference, the first 24 lower-case hexadecimal characters of the
// SHA-256 of its UTF-8 bytes ("sha256-first-24-hex"), so a support report
// can tie records together without carrying what viewers sent.
//
// Every operation runs under the shared state's lock and never fails; a
// record that cannot be found makes an update do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/time.h"

namespace korvanel::runtime {
struct MoneyEvent;
}

namespace korvanel::throwing_sticker {

struct ThrowRequest;
using SteadyTime = std::chrono::steady_clock::time_point;

// The clocks the trace reads; the shared state hands its own (tests inject).
struct TraceClock {
    SteadyTime steady;
    time::PreciseTime utc;
};

struct ThrowTrace {
    static constexpr std::size_t kPaidLimit = 32;
    static constexpr std::size_t kPaidDecisionLimit = 32;
    static constexpr std::size_t kOtherLimit = 64;
    static constexpr std::size_t kFlightLimit = 64;

    std::deque<Json> paid;           // preparation records of paid throws
    std::deque<Json> paid_decisions;  // one per examined paid event
    std::deque<Json> other;          // preparation records of chat, emoji and test throws
    std::deque<Json> flights;        // Warudo flight records
    std::uint64_t flights_evicted = 0;
};

// The facts of one chat message that its throw's record keeps.
struct ChatIngress {
    std::string message_id;
    time::PreciseTime provider_at{};
    // The local instants of receipt, normalisation and (optionally) the hand-
    // over by the chat collector, when the receiving connector measured them.
    std::optional<SteadyTime> received;
    std::optional<SteadyTime> normalized;
    std::optional<SteadyTime> handed_over;
    std::string transport;
};

// The facts of a paid event that its decision record keeps, beside the
// event itself: whether it is a YouTube web jewel gift, and whether that gift
// is the "sent Bow" one.
struct PaidEventFacts {
    bool jewel = false;
    bool sent_bow = false;
};

// Milliseconds rounded to the microsecond; null when not finite.
Json measured_ms(double seconds);

// The first record, oldest first, whose "batchId" is this text.
Json* find_record_by_batch(std::deque<Json>& records, std::string_view batch_id);

// Appends at the back after dropping from the front while `limit` or more are
// held; answers how many were dropped.
std::size_t append_bounded(std::deque<Json>& records, Json record, std::size_t limit);

namespace preparation {

std::string event_ref(std::string_view text);

// A new record of a throw in the "accepted" stage.
Json new_preparation(const ThrowRequest& request, const TraceClock& now);

// The record of the throw: `paid` searched before `other`.
Json* find_preparation(ThrowTrace& trace, const ThrowRequest& request);

// The super-sticker image table is lines "id,url"; the id of the line whose
// URL equals the throw's image URL goes into the record.
void record_paid_preparation(ThrowTrace& trace, const ThrowRequest& request, const runtime::MoneyEvent& event,
                             std::string_view sticker_table, const TraceClock& now);
void record_paid_decision(ThrowTrace& trace, const runtime::MoneyEvent& event, const PaidEventFacts& facts,
                          const std::optional<std::string>& throw_value, std::uint64_t requested,
                          std::string_view reason, const TraceClock& now);
void record_ingress(ThrowTrace& trace, const ThrowRequest& request, const ChatIngress& message,
                    std::string_view source, const TraceClock& now);
// Stages: "preparing", "prepared", "launched", "completed", "failed",
// "cancelled". `duration` and `cache_hit` count only for "prepared".
void record_stage(ThrowTrace& trace, const ThrowRequest& request, std::string_view stage, std::string_view reason,
                  std::chrono::nanoseconds duration, bool cache_hit, const TraceClock& now);
void record_wire_size(ThrowTrace& trace, const ThrowRequest& request, bool remote_cache_hit, std::uint64_t wire_bytes);
// The overlay page saw one of the throw's stickers hit: "overlayImpacts"
// counts them, so the trail shows what the page drew and not only what the
// program's own world computed.
void record_overlay_impact(ThrowTrace& trace, const ThrowRequest& request);

// Flight records of throws delivered to the Warudo bridge.
void begin_flight(ThrowTrace& trace, const ThrowRequest& request, std::string_view flight_id, bool is_mesh,
                  const Json& timings);
void push_flight_event(ThrowTrace& trace, std::string_view flight_id, std::string_view stage, const Json& fields);
void merge_flight_timings(ThrowTrace& trace, std::string_view flight_id, const Json& timings);
void apply_bridge_timing(ThrowTrace& trace, std::string_view flight_id, const ThrowRequest& request,
                         const Json& acknowledgement, const TraceClock& now);
void apply_bridge_outcome(ThrowTrace& trace, std::string_view flight_id, const Json& report, bool final_report);

}  // namespace preparation

// False for the vowel and gaze blend shapes ("a", "lookup", "neutral", ...)
// that every VMC avatar sends; true for names that can be hit expressions.
bool is_expression_name(std::string_view name);

}  // namespace korvanel::throwing_sticker
