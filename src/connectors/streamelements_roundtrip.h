// When StreamElements relays a YouTube channel one paid moment can arrive
// twice: as an activity and as the relayed live-chat item. This decides
// which copy reaches the engine: a live-chat paid message goes out at once
// and its activity copy is held up to 4 s; memberships and gift purchases of
// either side are held up to 8 s to be merged with their other copy; what
// went out is remembered for 60 s to recognise late copies.
//
// Pure state on a clock the caller passes in: the task owns one and sends
// what the calls give back.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "engine_records/money_event.h"

namespace korvanel::connectors::tasks::streamelements {

enum class Origin { activity_feed, raw_chat };

struct StreamElementsPendingEntry {
    runtime::MoneyEvent event;
    std::chrono::steady_clock::time_point at;
    Origin origin;
};

class StreamElementsPending {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPaidHold{4};
    static constexpr std::chrono::seconds kMembershipHold{8};
    static constexpr std::chrono::seconds kSentMemory{60};

    // The event to send now, if any.
    std::optional<runtime::MoneyEvent> handle_activity(runtime::MoneyEvent event, Origin origin, Clock::time_point now);
    // Releases the waiting entries whose time is up, in order (memberships first).
    std::vector<runtime::MoneyEvent> sweep(Clock::time_point now);
    // Forgets sent entries older than 60 s.
    void prune_pending(Clock::time_point now);
    // Everything still waiting, in the sweep's order; the lists are left empty
    // (the task is ending).
    std::vector<runtime::MoneyEvent> take_waiting();
    std::size_t waiting() const { return memberships_.size() + paid_.size(); }

private:
    std::vector<StreamElementsPendingEntry> memberships_;
    std::vector<StreamElementsPendingEntry> paid_;
    std::vector<StreamElementsPendingEntry> sent_memberships_;
    std::vector<StreamElementsPendingEntry> sent_paid_;
};

// The matching rules, exposed for tests.
bool paid_match(const StreamElementsPendingEntry& entry, const runtime::MoneyEvent& event, Origin origin);
bool membership_match(const StreamElementsPendingEntry& entry, const runtime::MoneyEvent& event, Origin origin);
runtime::MoneyEvent merge_memberships(const StreamElementsPendingEntry& waiting,
                                      const StreamElementsPendingEntry& incoming);

}  // namespace korvanel::connectors::tasks::streamelements
