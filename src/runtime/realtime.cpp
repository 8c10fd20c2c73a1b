/*
 * Turns changes into envelopes and puts them on the broadcast channel in a fixed order. A publish
 * function makes an envelope and hands it to RealtimeSender, whose paths meet in send_at: there a
 * hold on this thread collects it, or under the channel's lock it is sent, parked until earlier
 * places are done, or dropped as stale. PublicationTurn draws a place and must use it or give it
 * up, because later places wait for it. The stale marks, the next place and the parked envelopes
 * live in the RealtimeChannel that copies of a sender share.
 */
#include "runtime/realtime.h"

#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "core/json.h"
#include "engine_records/timer_rules.h"
#include "engine_records/timer_state.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime_channel.h"

namespace korvanel::runtime {

namespace {

void publish(AppRuntime& rt, std::string_view type, const Json& payload) {
    rt.realtime.send(make_envelope(type, payload, time::now_utc_precise()));
}

}  // namespace

// A document without a string sessionId and an integer version gets no stamp; its envelope still
// goes out, but the stale filter cannot order it.
std::optional<TimerStamp> timer_stamp_of(const Json& timer) {
    if (!timer.is_object()) return std::nullopt;
    const auto session = timer.find("sessionId");
    const auto version = timer.find("version");
    if (session == timer.end() || !session->is_string()) return std::nullopt;
    if (version == timer.end() || !version->is_number_integer()) return std::nullopt;
    return TimerStamp{session->get<std::string>(), version->get<std::int64_t>()};
}

void RealtimeSender::send(RealtimeEnvelope envelope) const {
    std::vector<RealtimeEnvelope> one;
    one.push_back(std::move(envelope));
    send_all(std::move(one));
}

void RealtimeSender::send_all(std::vector<RealtimeEnvelope> envelopes) const { send_at(0, std::move(envelopes)); }

namespace {
// What this thread's sends go into while a hold lives.
thread_local HeldEnvelopes* current_held = nullptr;

// Under channel.timer_order, so the ring's order is the versions' order. A
// state of the same session older than one already sent is stale: the newer
// one includes its change.
void send_locked(RealtimeChannel& channel, std::vector<RealtimeEnvelope> envelopes) {
    // The predicate moves the channel's marks as it goes, so envelopes of one call are filtered
    // against each other too: versions 7 then 6 of one session leave only 7. The marks also move
    // when nobody is subscribed, since that check comes later.
    std::erase_if(envelopes, [&channel](const RealtimeEnvelope& envelope) {
        if (!envelope) return true;
        if (const std::uint64_t sequence = envelope.queue_sequence(); sequence != 0) {
            if (sequence <= channel.queue_sequence) return true;
            channel.queue_sequence = sequence;
            return false;
        }
        const TimerStamp* stamp = envelope.timer();
        if (stamp == nullptr) return false;
        // A state of another session is not stale whatever its version; it replaces both marks.
        // With session A at 9, session B at 1 goes out, and B's versions count from there.
        if (stamp->older_than(channel.timer_session, channel.timer_version)) return true;
        channel.timer_session = stamp->session_id;
        channel.timer_version = stamp->version;
        return false;
    });
    // With nobody subscribed the envelopes are dropped at once instead of
    // lingering in the ring; a later subscriber would not see them anyway.
    if (envelopes.empty() || channel.broadcast.receiver_count() == 0) return;
    channel.broadcast.send_all(std::move(envelopes));
}

// The envelopes of `place` (none when it is given up), and with them those of
// the later places that were waiting for it, in one wake-up.
void send_place_locked(RealtimeChannel& channel, std::uint64_t place, std::vector<RealtimeEnvelope> envelopes) {
    // Places go out without gaps. With next_place at 4, the envelopes of place 5 are parked; when
    // 4 arrives, the loop below adds 5's behind its own and next_place ends at 6. An empty list is
    // parked as well, since a given-up place must still be counted.
    if (place != channel.next_place) {
        channel.ready_places.emplace(place, std::move(envelopes));
        return;
    }
    ++channel.next_place;
    for (auto it = channel.ready_places.begin();
         it != channel.ready_places.end() && it->first == channel.next_place; it = channel.ready_places.erase(it)) {
        std::move(it->second.begin(), it->second.end(), std::back_inserter(envelopes));
        ++channel.next_place;
    }
    send_locked(channel, std::move(envelopes));
}

}  // namespace

void RealtimeSender::send_at(std::uint64_t place, std::vector<RealtimeEnvelope> envelopes) const {
    if (!channel_) return;
    if (current_held != nullptr) {
        auto& items = current_held->items_;
        // A plain send joins the batch before it on the same channel, also
        // one at a place: it was published after that place's envelopes.
        if (place != 0 || items.empty() || items.back().channel != channel_) {
            items.push_back(HeldEnvelopes::Batch{channel_, place, {}});
        }
        auto& into = items.back().envelopes;
        std::move(envelopes.begin(), envelopes.end(), std::back_inserter(into));
        return;
    }
    auto& channel = *channel_;
    // One lock covers the filter, the place count and the ring, so two threads cannot pass the
    // stale check in one order and reach the ring in another.
    std::lock_guard ordered(channel.timer_order);
    if (place == 0) {
        send_locked(channel, std::move(envelopes));
    } else {
        send_place_locked(channel, place, std::move(envelopes));
    }
}

PublicationTurn::PublicationTurn(const RealtimeSender& sender) : channel_(sender.channel_) {
    // Adding 1 keeps 0 free to mean no place. Relaxed order is enough, as only the number itself
    // is needed here; the places are worked off under timer_order.
    if (channel_) place_ = channel_->places_taken.fetch_add(1, std::memory_order_relaxed) + 1;
}

PublicationTurn::PublicationTurn(PublicationTurn&& other) noexcept
    : channel_(std::move(other.channel_)), place_(std::exchange(other.place_, 0)) {}

PublicationTurn& PublicationTurn::operator=(PublicationTurn&& other) noexcept {
    if (this != &other) {
        // The place held so far is given up before it is overwritten; otherwise next_place would
        // stop there and the later places would stay parked.
        send_all({});
        channel_ = std::move(other.channel_);
        place_ = std::exchange(other.place_, 0);
    }
    return *this;
}

PublicationTurn::~PublicationTurn() { send_all({}); }

void PublicationTurn::send_all(std::vector<RealtimeEnvelope> envelopes) {
    if (!channel_) return;
    // Taken out before sending, so a second call or the destructor finds 0. With a place, even an
    // empty list goes on to send_at, which is how a place is given up.
    const std::uint64_t place = std::exchange(place_, 0);
    if (place == 0 && envelopes.empty()) return;
    RealtimeSender(channel_).send_at(place, std::move(envelopes));
}

// Under the hold, the turn's empty batch opens the run that the plain sends
// after it join (RealtimeSender::send_at); the hold sends the run at the turn.
PublishingAtTurn::PublishingAtTurn(PublicationTurn turn) { turn.send_all({}); }

// Only the outermost hold of a thread registers itself. An inner one keeps holding_ false, so its
// release returns nothing and leaves the outer hold in force.
RealtimeHold::RealtimeHold() : holding_(current_held == nullptr) {
    if (holding_) current_held = &held_;
}

// The returned HeldEnvelopes is a temporary whose destructor sends. release has cleared
// current_held by then, so the envelopes go to the channel instead of back into this hold.
RealtimeHold::~RealtimeHold() { (void)release(); }

HeldEnvelopes RealtimeHold::release() {
    if (!holding_) return {};
    holding_ = false;
    current_held = nullptr;
    return std::move(held_);
}

HeldEnvelopes& HeldEnvelopes::operator=(HeldEnvelopes&& other) noexcept {
    if (this != &other) {
        send();
        items_ = std::move(other.items_);
        other.items_.clear();
    }
    return *this;
}

void HeldEnvelopes::send() {
    // The list is emptied before the loop, so the destructor after an explicit send finds nothing.
    // On a thread with a live hold, the batches pass into that hold with their places.
    auto items = std::move(items_);
    items_.clear();
    for (auto& batch : items) RealtimeSender(batch.channel).send_at(batch.place, std::move(batch.envelopes));
}

RealtimeSender make_realtime_channel(std::size_t capacity) {
    return RealtimeSender(std::make_shared<RealtimeChannel>(capacity));
}

RealtimeReceiver subscribe(const RealtimeSender& sender) { return sender.channel()->broadcast.subscribe(); }

bool realtime_type_watched(const AppRuntime& rt, std::string_view type) {
    const RealtimeChannel* channel = rt.realtime.channel();
    return channel != nullptr && channel->broadcast.receivers_taking(realtime_topic_of(type)) > 0;
}

RealtimeEnvelope make_envelope(std::string_view type, const Json& payload, time::PreciseTime sent_at) {
    struct Body {
        Json value;
        std::string text;
        std::optional<TimerStamp> timer;
    };
    auto body = std::make_shared<Body>();
    body->value = Json::object();
    body->value["type"] = std::string(type);
    body->value["payload"] = payload;
    body->value["sentAt"] = time::format_rfc3339_shortest(sent_at);
    // Invalid UTF-8 is written as the replacement character instead of making dump throw, so a bad
    // string in a payload does not stop the publication.
    body->text = body->value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (type == "timer.updated") body->timer = timer_stamp_of(payload);
    RealtimeEnvelope envelope;
    envelope.value_ = &body->value;
    envelope.type_ = body->value["type"].get_ref<const std::string&>();
    envelope.timer_ = body->timer ? &*body->timer : nullptr;
    envelope.topic_ = realtime_topic_of(type);
    // Shares ownership of the whole body while pointing at its text; value_, type_ and timer_
    // point into the same body and stay valid as long as some holder keeps text_.
    envelope.text_ = std::shared_ptr<const std::string>(body, &body->text);
    return envelope;
}

void publish_event_outcome_and_timer(AppRuntime& rt, const EventOutcome& outcome) {
    const auto sent_at = time::now_utc_precise();
    std::vector<RealtimeEnvelope> envelopes;
    envelopes.push_back(make_envelope("event.processed", to_json(outcome), sent_at));
    if (outcome.timer) envelopes.push_back(make_envelope("timer.updated", to_json(*outcome.timer), sent_at));
    rt.realtime.send_all(std::move(envelopes));
}
void publish_timer_state(AppRuntime& rt, const TimerState& timer) { publish(rt, "timer.updated", to_json(timer)); }
void publish_timer_state_json(AppRuntime& rt, const Json& timer) { publish(rt, "timer.updated", timer); }
void publish_timer_rule(AppRuntime& rt, const TimerRuleConfig& rule) { publish(rt, "rule.updated", to_json(rule)); }
void publish_reduction_rule(AppRuntime& rt, const ReductionRuleConfig& rule) {
    publish(rt, "reduction_rule.updated", to_json(rule));
}

#define KV_PUBLISH_JSON(function, name) \
    void function(AppRuntime& rt, const Json& payload) { publish(rt, name, payload); }

KV_PUBLISH_JSON(publish_alert_queue, "alerts.queue_updated")

std::uint64_t next_alert_queue_sequence(AppRuntime& rt) {
    RealtimeChannel* channel = rt.realtime.channel();
    // fetch_add gives the old count, so 1 is added: 0 stays the mark of an unnumbered snapshot,
    // which the queue filter lets through.
    return channel == nullptr ? 0 : channel->queue_sequence_drawn.fetch_add(1) + 1;
}

void publish_alert_queue(AppRuntime& rt, const Json& snapshot, std::uint64_t sequence) {
    auto envelope = make_envelope("alerts.queue_updated", snapshot, time::now_utc_precise());
    envelope.queue_sequence_ = sequence;
    rt.realtime.send(std::move(envelope));
}
// None of the types from here on carries a timer stamp or a queue number, so the stale filter
// passes them and only their place or sending order counts.
KV_PUBLISH_JSON(publish_spin, "spinwheel.triggered")
KV_PUBLISH_JSON(publish_obs_layout, "obs.layout")
KV_PUBLISH_JSON(publish_leaderboard, "leaderboard.updated")
KV_PUBLISH_JSON(publish_recent_events_settings, "recent_events.settings_updated")
KV_PUBLISH_JSON(publish_oauth_status, "youtube.oauth_updated")
KV_PUBLISH_JSON(publish_music_settings, "music.settings_updated")
KV_PUBLISH_JSON(publish_fonts, "fonts.updated")
KV_PUBLISH_JSON(publish_goals, "goals.updated")
KV_PUBLISH_JSON(publish_timer_appearance, "timer.appearance_updated")
KV_PUBLISH_JSON(publish_alert_item, "alerts.triggered")
KV_PUBLISH_JSON(publish_alert_settings, "alerts.settings_updated")
KV_PUBLISH_JSON(publish_alert_media, "alerts.media_updated")
KV_PUBLISH_JSON(publish_spinwheel_settings, "spinwheel.settings_updated")
KV_PUBLISH_JSON(publish_language, "ui.language")
KV_PUBLISH_JSON(publish_event_enriched, "event.enriched")
KV_PUBLISH_JSON(publish_alerts_tts_chunk, "alerts.tts_chunk")
KV_PUBLISH_JSON(publish_alerts_audio_ready, "alerts.audio_ready")
KV_PUBLISH_JSON(publish_alerts_tts_error, "alerts.tts_error")
KV_PUBLISH_JSON(publish_alerts_tts_fallback, "alerts.tts_fallback")
KV_PUBLISH_JSON(publish_alerts_queue_overflow, "alerts.queue_overflow")
KV_PUBLISH_JSON(publish_connector_updated, "connector.updated")
KV_PUBLISH_JSON(publish_connector_settings_updated, "connector.settings_updated")
KV_PUBLISH_JSON(publish_membership_updated, "membership.updated")
KV_PUBLISH_JSON(publish_membership_draft_approved, "membership.draft_approved")
KV_PUBLISH_JSON(publish_event_ignored, "event.ignored")
KV_PUBLISH_JSON(publish_emote_wall_updated, "emote-wall.updated")
KV_PUBLISH_JSON(publish_music_status, "music.status")
KV_PUBLISH_JSON(publish_client_presence_updated, "client.presence_updated")
KV_PUBLISH_JSON(publish_events_history_reset, "events.history_reset")
KV_PUBLISH_JSON(publish_events_history_imported, "events.history_imported")
KV_PUBLISH_JSON(publish_events_history_removed, "events.history_removed")
KV_PUBLISH_JSON(publish_events_v382_imported, "events.v382_imported")
KV_PUBLISH_JSON(publish_obs_preview, "obs.preview")
KV_PUBLISH_JSON(publish_storage, "storage.updated")

#undef KV_PUBLISH_JSON

}  // namespace korvanel::runtime
