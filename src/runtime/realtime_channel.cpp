/*
 * Turns an envelope's type name into a small topic number, which is the name's position in one
 * fixed table. A name outside the table gets the table's size as its number, so unlisted types
 * share one topic. The same table is handed out as a span, so a caller that builds an interest
 * from it counts positions the same way as the lookup does.
 */
#include "runtime/realtime_channel.h"

#include <algorithm>
#include <array>

namespace korvanel::runtime {

namespace {

// Every type the program publishes has a topic of its own, so a session's
// interest can leave out exactly the types its page never takes.
constexpr std::array<std::string_view, 39> kTopicTypes = {
    "ui.language",
    "fonts.updated",
    "event.processed",
    "event.ignored",
    "event.enriched",
    "timer.updated",
    "timer.appearance_updated",
    "rule.updated",
    "reduction_rule.updated",
    "membership.updated",
    "membership.draft_approved",
    "events.history_reset",
    "events.history_imported",
    "events.history_removed",
    "events.v382_imported",
    "recent_events.settings_updated",
    "leaderboard.updated",
    "goals.updated",
    "spinwheel.settings_updated",
    "spinwheel.triggered",
    "obs.layout",
    "obs.preview",
    "music.settings_updated",
    "music.status",
    "alerts.queue_updated",
    "alerts.triggered",
    "alerts.settings_updated",
    "alerts.media_updated",
    "alerts.tts_chunk",
    "alerts.audio_ready",
    "alerts.tts_error",
    "alerts.tts_fallback",
    "alerts.queue_overflow",
    "connector.updated",
    "connector.settings_updated",
    "youtube.oauth_updated",
    "emote-wall.updated",
    "client.presence_updated",
    "storage.updated",
};

// The comparison is strict because the table's size is itself a topic number, the one for unlisted
// types, and must stay below this constant too.
static_assert(kTopicTypes.size() < async::every_receiver_topic, "one topic is left for the other types");

}  // namespace

std::uint8_t realtime_topic_of(std::string_view type) {
    // A miss leaves the iterator at the end, so the subtraction yields 39, while "ui.language"
    // yields 0 and "event.processed" 2.
    const auto it = std::find(kTopicTypes.begin(), kTopicTypes.end(), type);
    return static_cast<std::uint8_t>(it - kTopicTypes.begin());
}

std::span<const std::string_view> realtime_topic_types() { return kTopicTypes; }

}  // namespace korvanel::runtime
