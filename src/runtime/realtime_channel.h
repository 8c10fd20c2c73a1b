// The receiving side of the realtime channel, for the socket sessions.
//
//   auto rx = runtime::subscribe(runtime->realtime);
//   auto item = co_await rx.recv();   // RealtimeEnvelope, async::Lagged or async::Closed
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/broadcast.h"
#include "core/json.h"
#include "runtime/realtime.h"

namespace korvanel::runtime {

struct RealtimeChannel {
    explicit RealtimeChannel(std::size_t capacity) : broadcast(capacity) {}
    async::Broadcast<RealtimeEnvelope> broadcast;

    // Timer states are published after their transaction commits, so two
    // events finishing together can publish out of order; the newest
    // version per session seen so far keeps an older state from being the
    // last one an overlay shows.
    std::mutex timer_order;
    std::string timer_session;
    std::int64_t timer_version = -1;
    // The same for the alert queue's snapshots: the newest sent so far, and
    // the last number drawn (kept here, not by the alert runtime, so that a
    // runtime installed again goes on counting).
    std::uint64_t queue_sequence = 0;
    std::atomic<std::uint64_t> queue_sequence_drawn{0};
    // Places in the order of publication (PublicationTurn): the last one
    // taken, then, under timer_order, the next one to go out and the
    // envelopes of later places that were ready before it.
    std::atomic<std::uint64_t> places_taken{0};
    std::uint64_t next_place = 1;
    std::map<std::uint64_t, std::vector<RealtimeEnvelope>> ready_places;
};

using RealtimeReceiver = async::Broadcast<RealtimeEnvelope>::Receiver;

// The broadcast topic of an envelope's type: one for each type the program
// publishes (realtime_topic_types()), one shared by every other type. A
// session's interest (RealtimeReceiver::set_interest) is the topics of the
// types its page may take; it takes every envelope until it sets one.
std::uint8_t realtime_topic_of(std::string_view type);
std::span<const std::string_view> realtime_topic_types();

// A receiver that sees the envelopes sent from now on.
RealtimeReceiver subscribe(const RealtimeSender& sender);

}  // namespace korvanel::runtime
