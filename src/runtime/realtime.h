// Realtime publication: every change the dashboard and the overlay pages must
// see at once leaves as one envelope {payload, sentAt, type} on the runtime's
// broadcast channel. Publishing never waits and never fails: with nobody
// subscribed the envelope is simply dropped.
//
// Each event name has its own publish function, so no caller spells a name.
// Payloads whose record types belong to other subsystems are taken as JSON
// values built by their owner.
//
// JSON and Asio stay out of this header; subscribers (the socket sessions)
// include runtime/realtime_channel.h for the receiving side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/time.h"

namespace korvanel::runtime {

class AppRuntime;
struct TimerState;
struct EventOutcome;
struct TimerRuleConfig;
struct ReductionRuleConfig;

// Which timer state an envelope or a document carries: states of one
// session are ordered by version, so an older one is stale once a newer one
// was sent.
struct TimerStamp {
    std::string session_id;
    std::int64_t version = 0;
    bool older_than(std::string_view session, std::int64_t other) const {
        return session_id == session && version < other;
    }
};

// An immutable envelope shared by every receiver: the JSON object and its
// compact text, both made once per publish. Every socket session sends the
// same text instead of writing the object again for each page.
class RealtimeEnvelope {
public:
    RealtimeEnvelope() = default;
    const nlohmann::json& operator*() const { return *value_; }
    const nlohmann::json* operator->() const { return value_; }
    // False when default-made or moved from: the owner of everything else.
    explicit operator bool() const { return text_ != nullptr; }
    // The compact JSON text, shared: a holder keeps the whole envelope alive.
    const std::shared_ptr<const std::string>& text() const { return text_; }
    // Its "type", and the timer state of a "timer.updated", read once when it
    // is made: every socket session filters and orders every envelope, and
    // fifty pages looking into one object each cost more than the send.
    std::string_view type() const { return type_; }
    const TimerStamp* timer() const { return timer_; }
    // The order of an "alerts.queue_updated" snapshot among the others (0:
    // none): each carries the whole queue, so one older than a snapshot
    // already sent would show the page a queue that no longer is.
    std::uint64_t queue_sequence() const { return queue_sequence_; }
    // Its type's topic on the broadcast ring (realtime_channel.h): sessions
    // whose pages never take the type are not woken for it.
    std::uint8_t broadcast_topic() const { return topic_; }

private:
    friend RealtimeEnvelope make_envelope(std::string_view, const nlohmann::json&, time::PreciseTime);
    friend void publish_alert_queue(AppRuntime&, const nlohmann::json&, std::uint64_t);
    std::shared_ptr<const std::string> text_;  // owns the object too
    const nlohmann::json* value_ = nullptr;
    std::string_view type_;
    const TimerStamp* timer_ = nullptr;
    std::uint64_t queue_sequence_ = 0;
    std::uint8_t topic_ = 64;  // every receiver's, until made
};

// The channel keeps the last 512 envelopes; a receiver that falls further
// behind is told how many it missed.
inline constexpr std::size_t realtime_capacity = 512;

struct RealtimeChannel;  // realtime_channel.h

// The sending side, kept by the runtime for its whole life. Copies share one
// channel.
class RealtimeSender {
public:
    RealtimeSender() = default;
    explicit RealtimeSender(std::shared_ptr<RealtimeChannel> channel) : channel_(std::move(channel)) {}

    // Never waits; with no receiver the envelope is dropped.
    void send(RealtimeEnvelope envelope) const;
    // The envelopes in order, with one wake-up of every subscriber.
    void send_all(std::vector<RealtimeEnvelope> envelopes) const;
    RealtimeChannel* channel() const { return channel_.get(); }

private:
    friend class PublicationTurn;
    friend class HeldEnvelopes;
    // At `place` (0: at once); held instead while this thread holds.
    void send_at(std::uint64_t place, std::vector<RealtimeEnvelope> envelopes) const;
    std::shared_ptr<RealtimeChannel> channel_;
};

RealtimeSender make_realtime_channel(std::size_t capacity = realtime_capacity);

// A place in the order in which envelopes go out. It is taken inside the
// store transaction whose change the envelopes report: the store runs its
// transactions one after another, so the places follow the order of the
// timer's versions, while the envelopes are made and sent after the commit,
// by callers that wake in any order. Envelopes sent at a place wait until
// every earlier place is done (sent or given up); without that, a newer
// timer state could overtake an older one, the stale filter would then drop
// the older one, and a page would never see it.
class PublicationTurn {
public:
    PublicationTurn() = default;  // no place: sends go out at once
    // Takes the next place: one atomic step, since it runs under the store's
    // lock.
    explicit PublicationTurn(const RealtimeSender& sender);
    PublicationTurn(PublicationTurn&& other) noexcept;
    PublicationTurn& operator=(PublicationTurn&& other) noexcept;
    PublicationTurn(const PublicationTurn&) = delete;
    PublicationTurn& operator=(const PublicationTurn&) = delete;
    // A place never used is given up, so that the places after it go on.
    ~PublicationTurn();
    // Whether it still holds a place.
    explicit operator bool() const { return place_ != 0; }

    // Sends the envelopes at this place; under a RealtimeHold they are held
    // with it. The place is used once: what follows goes out at once.
    void send_all(std::vector<RealtimeEnvelope> envelopes);

private:
    std::shared_ptr<RealtimeChannel> channel_;
    std::uint64_t place_ = 0;  // 0: none
};

// Envelopes a blocking job sends while it records an event, held back in
// their order and sent later from the thread that resumes the request. Waking
// every socket session costs the recording thread about a quarter of the
// event's transaction, and the request pool is what the store's next
// transaction waits for; the io worker that answers the request does it
// instead. Anything not sent explicitly goes out when the holder is
// destroyed, so nothing published is ever dropped.
class HeldEnvelopes {
public:
    HeldEnvelopes() = default;
    HeldEnvelopes(HeldEnvelopes&&) noexcept = default;
    HeldEnvelopes& operator=(HeldEnvelopes&& other) noexcept;
    HeldEnvelopes(const HeldEnvelopes&) = delete;
    HeldEnvelopes& operator=(const HeldEnvelopes&) = delete;
    ~HeldEnvelopes() { send(); }
    // Sends what is held, in order, one send per run of one channel.
    void send();

private:
    friend class RealtimeSender;
    // Consecutive sends to one channel, at one place (0: none). What a job
    // sends after its place joins it, so it keeps its order behind it.
    struct Batch {
        std::shared_ptr<RealtimeChannel> channel;
        std::uint64_t place = 0;
        std::vector<RealtimeEnvelope> envelopes;
    };
    std::vector<Batch> items_;
};

// While one lives, whatever this thread sends on any realtime channel waits
// in it instead of going out. One per thread at a time (an inner hold adds to
// the outer's).
class RealtimeHold {
public:
    RealtimeHold();
    RealtimeHold(const RealtimeHold&) = delete;
    RealtimeHold& operator=(const RealtimeHold&) = delete;
    // Stops holding; what is still held is sent.
    ~RealtimeHold();
    // Stops holding and hands over what was held.
    HeldEnvelopes release();

private:
    HeldEnvelopes held_;
    bool holding_;  // false for an inner hold and once released
};

// While one lives, what this thread publishes waits and goes out when it
// ends, in its order, at `turn` (under an outer RealtimeHold, held with the
// outer's). Not across a co_await: the hold belongs to the thread.
class PublishingAtTurn {
public:
    explicit PublishingAtTurn(PublicationTurn turn);

private:
    RealtimeHold hold_;
};

// A change of the store published in the order of the timer's versions.
// `change(in_order)` is the store operation that makes the change; it runs
// `in_order` inside its transaction, where the change takes its turn. Once it
// has committed, everything `publish(result)` publishes goes out at that turn;
// a change that fails gives its turn up. Every publisher of a change that
// moves the timer, or of an envelope that carries a timer state, goes through
// here: one that published at once would overtake the states of earlier
// changes still on their way, and the stale-state filters would then drop
// those, so a page never saw them.
template <class Change, class Publish>
auto publish_in_turn(const RealtimeSender& sender, Change&& change, Publish&& publish) {
    PublicationTurn turn;
    const std::function<void()> take_turn = [&sender, &turn] { turn = PublicationTurn(sender); };
    auto result = std::forward<Change>(change)(take_turn);
    if (result.ok()) {
        PublishingAtTurn at(std::move(turn));
        std::forward<Publish>(publish)(*result);
    }
    return result;
}

// Whether a session takes envelopes of the type now. A publisher may leave
// out a document that nobody would read: a page that connects later starts
// from its own snapshot.
bool realtime_type_watched(const AppRuntime& rt, std::string_view type);

// The stamp of a timer state document ({sessionId, version, ...}).
std::optional<TimerStamp> timer_stamp_of(const nlohmann::json& timer);

// {payload, sentAt, type} with sorted keys; sentAt in UTC with 0, 3, 6 or 9
// fraction digits. Writes the text at once, on the publisher's thread.
RealtimeEnvelope make_envelope(std::string_view type, const nlohmann::json& payload, time::PreciseTime sent_at);

// The engine's own records.
// "event.processed", then "timer.updated" when the outcome moved the timer,
// sent together.
void publish_event_outcome_and_timer(AppRuntime& rt, const EventOutcome& outcome);
void publish_timer_state(AppRuntime& rt, const TimerState& timer);            // "timer.updated"
void publish_timer_state_json(AppRuntime& rt, const nlohmann::json& timer);   // "timer.updated" from an operation's result
void publish_timer_rule(AppRuntime& rt, const TimerRuleConfig& rule);         // "rule.updated"
void publish_reduction_rule(AppRuntime& rt, const ReductionRuleConfig& rule); // "reduction_rule.updated"

// Records of other subsystems, given as their JSON form.
void publish_alert_queue(AppRuntime& rt, const nlohmann::json& snapshot);            // "alerts.queue_updated"
// The same for snapshots numbered in the order they were taken, each number
// drawn with `next_alert_queue_sequence` right before its snapshot: one held
// back and sent after a later one is dropped, as a stale timer state is.
std::uint64_t next_alert_queue_sequence(AppRuntime& rt);
void publish_alert_queue(AppRuntime& rt, const nlohmann::json& snapshot, std::uint64_t sequence);
void publish_spin(AppRuntime& rt, const nlohmann::json& spin);                       // "spinwheel.triggered"
void publish_obs_layout(AppRuntime& rt, const nlohmann::json& layout);               // "obs.layout"
void publish_leaderboard(AppRuntime& rt, const nlohmann::json& entries);             // "leaderboard.updated"
void publish_recent_events_settings(AppRuntime& rt, const nlohmann::json& settings); // "recent_events.settings_updated"
void publish_oauth_status(AppRuntime& rt, const nlohmann::json& status);             // "youtube.oauth_updated"
void publish_music_settings(AppRuntime& rt, const nlohmann::json& settings);         // "music.settings_updated"
void publish_fonts(AppRuntime& rt, const nlohmann::json& index);                     // "fonts.updated"
void publish_goals(AppRuntime& rt, const nlohmann::json& progress);                  // "goals.updated"
void publish_timer_appearance(AppRuntime& rt, const nlohmann::json& appearance);     // "timer.appearance_updated"
void publish_alert_item(AppRuntime& rt, const nlohmann::json& item);                 // "alerts.triggered"
void publish_alert_settings(AppRuntime& rt, const nlohmann::json& settings);         // "alerts.settings_updated"
void publish_alert_media(AppRuntime& rt, const nlohmann::json& library);             // "alerts.media_updated"
void publish_spinwheel_settings(AppRuntime& rt, const nlohmann::json& settings);     // "spinwheel.settings_updated"
void publish_language(AppRuntime& rt, const nlohmann::json& language);               // "ui.language"

// Events whose payload is a JSON value built by the publisher.
void publish_event_enriched(AppRuntime& rt, const nlohmann::json& payload);            // "event.enriched"
void publish_alerts_tts_chunk(AppRuntime& rt, const nlohmann::json& payload);          // "alerts.tts_chunk"
void publish_alerts_audio_ready(AppRuntime& rt, const nlohmann::json& payload);        // "alerts.audio_ready"
void publish_alerts_tts_error(AppRuntime& rt, const nlohmann::json& payload);          // "alerts.tts_error"
void publish_alerts_tts_fallback(AppRuntime& rt, const nlohmann::json& payload);       // "alerts.tts_fallback"
void publish_alerts_queue_overflow(AppRuntime& rt, const nlohmann::json& payload);     // "alerts.queue_overflow"
void publish_connector_updated(AppRuntime& rt, const nlohmann::json& payload);         // "connector.updated"
void publish_connector_settings_updated(AppRuntime& rt, const nlohmann::json& payload);// "connector.settings_updated"
void publish_membership_updated(AppRuntime& rt, const nlohmann::json& payload);        // "membership.updated"
void publish_membership_draft_approved(AppRuntime& rt, const nlohmann::json& payload); // "membership.draft_approved"
void publish_event_ignored(AppRuntime& rt, const nlohmann::json& payload);             // "event.ignored"
void publish_emote_wall_updated(AppRuntime& rt, const nlohmann::json& payload);        // "emote-wall.updated"
void publish_music_status(AppRuntime& rt, const nlohmann::json& payload);              // "music.status"
void publish_client_presence_updated(AppRuntime& rt, const nlohmann::json& payload);   // "client.presence_updated"
void publish_events_history_reset(AppRuntime& rt, const nlohmann::json& payload);      // "events.history_reset"
void publish_events_history_imported(AppRuntime& rt, const nlohmann::json& payload);   // "events.history_imported"
void publish_events_history_removed(AppRuntime& rt, const nlohmann::json& payload);    // "events.history_removed"
void publish_events_v382_imported(AppRuntime& rt, const nlohmann::json& payload);      // "events.v382_imported"
void publish_obs_preview(AppRuntime& rt, const nlohmann::json& payload);               // "obs.preview"
void publish_storage(AppRuntime& rt, const nlohmann::json& payload);                   // "storage.updated"

}  // namespace korvanel::runtime
