/*
 * Decides for each event handed in whether it goes out now, waits for its other copy, or is
 * dropped as a repeat. A new event is compared with what was already sent, then with what still
 * waits: a hit among the sent ones silences it, a hit among the waiting ones settles the pair.
 * Entries that find no partner leave through sweep, which the caller has to run regularly, or
 * through take_waiting at the end. The waiting and sent lists are plain members without a lock, so
 * calls must not overlap.
 */
#include "connectors/streamelements_roundtrip.h"

#include <algorithm>

#include "core/text.h"

namespace korvanel::connectors::tasks::streamelements {

namespace {

using runtime::MoneyEvent;
using runtime::MoneyEventType;

// These windows compare the occurred_at times of the two copies and include the limit: 10,000 ms
// apart still matches, 10,001 ms does not. The holds in the class are separate and count from
// arrival on the steady clock.
constexpr std::chrono::milliseconds kPaidWindow{10'000};
constexpr std::chrono::milliseconds kGiftWindow{10'000};
constexpr std::chrono::milliseconds kMembershipWindow{30'000};

// Both copies write names, messages and levels each their own way.
std::optional<std::string> normalized(const std::optional<std::string>& value) {
    // Text that is empty after folding counts as absent, so a blank value can neither prove nor
    // rule out a match.
    if (!value) return std::nullopt;
    std::string out = text::to_lower_full(text::collapse_whitespace(*value));
    if (out.empty()) return std::nullopt;
    return out;
}

// Two known ids settle the question, even when the names disagree or agree against them. Names
// decide when at least one id is missing; with neither pair complete the answer is no, so
// anonymous events are not joined by this test.
bool same_viewer(const MoneyEvent& a, const MoneyEvent& b) {
    const auto id_a = normalized(a.donor.id), id_b = normalized(b.donor.id);
    if (id_a && id_b) return *id_a == *id_b;
    const auto name_a = normalized(a.donor.name), name_b = normalized(b.donor.name);
    if (name_a && name_b) return *name_a == *name_b;
    return false;
}

// The absolute gap in whole milliseconds. The floor is taken before the sign is dropped, so a gap
// of -1.5 ms counts as 2 and one of +1.5 ms as 1.
std::chrono::milliseconds distance(const MoneyEvent& a, const MoneyEvent& b) {
    const auto d = std::chrono::floor<std::chrono::milliseconds>(a.occurred_at - b.occurred_at);
    return d < std::chrono::milliseconds::zero() ? -d : d;
}

// A conflict needs both values: a field that one feed leaves out does not keep two copies apart.
bool both_differ(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    const auto na = normalized(a), nb = normalized(b);
    return na && nb && *na != *nb;
}

bool is_paid(MoneyEventType t) { return t == MoneyEventType::super_chat || t == MoneyEventType::super_sticker; }
bool is_membership(MoneyEventType t) {
    return t == MoneyEventType::membership || t == MoneyEventType::gift_membership;
}

// Moves the entries whose hold is over to `sent`, in order, and gives their events.
void release(std::vector<StreamElementsPendingEntry>& waiting, std::vector<StreamElementsPendingEntry>& sent,
             std::chrono::seconds hold, StreamElementsPending::Clock::time_point now, std::vector<MoneyEvent>& out) {
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (now - it->at >= hold) {
            // The event is copied out first because the next line moves it into the sent list.
            // That entry is stamped with now, so its 60 s of memory start at the release, and it
            // keeps its origin so that the other feed's late copy can still be matched.
            out.push_back(it->event);
            sent.push_back(StreamElementsPendingEntry{std::move(it->event), now, it->origin});
            it = waiting.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

// An equal external id is enough by itself. Otherwise the copies must come from different feeds:
// two events of one feed with different ids are two payments, even from the same viewer with the
// same text.
bool paid_match(const StreamElementsPendingEntry& entry, const MoneyEvent& event, Origin origin) {
    const MoneyEvent& other = entry.event;
    if (other.external_id == event.external_id) return true;
    if (entry.origin == origin) return false;
    if (!same_viewer(other, event)) return false;
    if (both_differ(other.message, event.message)) return false;
    // Amounts are compared only within one currency, and as written.
    if (other.original_money && event.original_money &&
        other.original_money->currency == event.original_money->currency &&
        other.original_money->amount != event.original_money->amount)
        return false;
    return distance(other, event) <= kPaidWindow;
}

// The type is checked before the id, so a membership and a gift purchase never pair, even under
// one id.
bool membership_match(const StreamElementsPendingEntry& entry, const MoneyEvent& event, Origin origin) {
    const MoneyEvent& other = entry.event;
    if (other.type != event.type) return false;
    if (other.external_id == event.external_id) return true;
    if (entry.origin == origin) return false;
    if (!same_viewer(other, event)) return false;
    if (both_differ(other.membership_level, event.membership_level)) return false;
    // A gift purchase must also agree in quantity: 5 gifts and 10 gifts from one viewer within 10
    // s stay two purchases. A plain membership has no such test and gets the wider 30 s window.
    if (event.type == MoneyEventType::gift_membership)
        return distance(other, event) <= kGiftWindow && other.quantity == event.quantity;
    return distance(other, event) <= kMembershipWindow;
}

// The chat copy is the base when exactly one side is chat, whichever arrived first; otherwise the
// waiting entry is. The base supplies the external id, and the other copy fills in donor fields
// and level that the base lacks.
MoneyEvent merge_memberships(const StreamElementsPendingEntry& waiting, const StreamElementsPendingEntry& incoming) {
    const bool incoming_is_base = waiting.origin != Origin::raw_chat && incoming.origin == Origin::raw_chat;
    const StreamElementsPendingEntry& base = incoming_is_base ? incoming : waiting;
    const StreamElementsPendingEntry& other = incoming_is_base ? waiting : incoming;
    MoneyEvent merged = base.event;
    if (!merged.donor.id) merged.donor.id = other.event.donor.id;
    if (!merged.donor.name) merged.donor.name = other.event.donor.name;
    if (!merged.donor.avatar) merged.donor.avatar = other.event.donor.avatar;
    if (!merged.membership_level) merged.membership_level = other.event.membership_level;
    merged.quantity = base.event.type == MoneyEventType::membership ? 1 : base.event.quantity;
    // The earlier time wins whichever copy is the base: copies at 12:00:03 and 12:00:01 give
    // 12:00:01.
    merged.occurred_at = std::min(waiting.event.occurred_at, incoming.event.occurred_at);
    const bool any_chat = waiting.origin == Origin::raw_chat || incoming.origin == Origin::raw_chat;
    Json activity = waiting.origin == Origin::raw_chat ? incoming.event.raw : waiting.event.raw;
    Json chat = any_chat ? base.event.raw : Json(nullptr);
    // Both payloads are kept under one key; "chat" is null when neither copy came from the chat
    // feed.
    merged.raw = Json{{"streamElementsMembership", Json{{"activity", std::move(activity)}, {"chat", std::move(chat)}}}};
    return merged;
}

// An entry exactly 60 s old is still kept. The waiting lists are not touched here, since their
// entries must leave as events and not be forgotten.
void StreamElementsPending::prune_pending(Clock::time_point now) {
    auto old = [&](const StreamElementsPendingEntry& e) { return now - e.at > kSentMemory; };
    std::erase_if(sent_memberships_, old);
    std::erase_if(sent_paid_, old);
}

std::optional<MoneyEvent> StreamElementsPending::handle_activity(MoneyEvent event, Origin origin,
                                                                  Clock::time_point now) {
    // Pruning comes first so that an expired entry cannot suppress a new event.
    prune_pending(now);
    if (is_paid(event.type)) {
        auto matches = [&](const StreamElementsPendingEntry& e) { return paid_match(e, event, origin); };
        // Covers the late copy: an activity released by sweep after 4 s silences the chat item
        // that follows at 6 s.
        if (std::any_of(sent_paid_.begin(), sent_paid_.end(), matches)) return std::nullopt;
        if (auto w = std::find_if(paid_.begin(), paid_.end(), matches); w != paid_.end()) {
            // A repeated activity leaves the first one waiting with its original deadline.
            if (w->origin == origin) return std::nullopt;
            // The chat item replaces the waiting activity, which would otherwise go out as a
            // second payment at the next due sweep. With the activity at 0 s and the chat item at
            // 2 s, one event leaves at 2 s.
            paid_.erase(w);
            if (origin != Origin::raw_chat) return std::nullopt;
            sent_paid_.push_back(StreamElementsPendingEntry{event, now, origin});
            return event;
        }
        if (origin == Origin::raw_chat) {
            sent_paid_.push_back(StreamElementsPendingEntry{event, now, origin});
            return event;
        }
        paid_.push_back(StreamElementsPendingEntry{std::move(event), now, origin});
        return std::nullopt;
    }
    if (is_membership(event.type)) {
        auto matches = [&](const StreamElementsPendingEntry& e) { return membership_match(e, event, origin); };
        if (std::any_of(sent_memberships_.begin(), sent_memberships_.end(), matches)) return std::nullopt;
        StreamElementsPendingEntry incoming{std::move(event), now, origin};
        if (auto w = std::find_if(memberships_.begin(), memberships_.end(),
                                  [&](const StreamElementsPendingEntry& e) {
                                      // The comparison reads incoming.event because event was
                                      // moved from just above; the earlier lambda must not be used
                                      // past that point.
                                      return membership_match(e, incoming.event, origin);
                                  });
            w != memberships_.end()) {
            MoneyEvent merged = merge_memberships(*w, incoming);
            memberships_.erase(w);
            // Recorded as raw_chat, so a later activity copy under another id is still recognised
            // by viewer, level and time.
            sent_memberships_.push_back(StreamElementsPendingEntry{merged, now, Origin::raw_chat});
            return merged;
        }
        memberships_.push_back(std::move(incoming));
        return std::nullopt;
    }
    // Types outside both groups pass straight through and are not remembered.
    return event;
}

std::vector<MoneyEvent> StreamElementsPending::sweep(Clock::time_point now) {
    std::vector<MoneyEvent> out;
    release(memberships_, sent_memberships_, kMembershipHold, now, out);
    release(paid_, sent_paid_, kPaidHold, now, out);
    return out;
}

// Nothing is recorded as sent here, so this fits the end of the object's use and not a pause.
std::vector<MoneyEvent> StreamElementsPending::take_waiting() {
    std::vector<MoneyEvent> out;
    for (auto* list : {&memberships_, &paid_}) {
        for (auto& e : *list) out.push_back(std::move(e.event));
        list->clear();
    }
    return out;
}

}  // namespace korvanel::connectors::tasks::streamelements
