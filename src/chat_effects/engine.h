// The emote-wall engine: one object, held for the whole run, that judges each
// chat message against the streamer's rules and announces the effects on its
// channel; plus its operations (load, save with revision, reset, reports,
// status). Every operation holds the one engine lock from start to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "chat/input.h"
#include "chat_effects/settings.h"
#include "core/error.h"

namespace korvanel::async {
template <class T>
class Broadcast;
}

namespace korvanel::chat_effects {

// Monotonic time for windows and cooldowns, UTC wall time for the age gate
// and the effect's `at`. Tests inject both.
struct EmoteWallClock {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<std::chrono::system_clock::time_point()> wall;
    static EmoteWallClock system();
};

// What the engine reads of a chat message besides its chat input.
struct ChatMessageFacts {
    std::string message_id;
    std::string author_id;
    std::chrono::system_clock::time_point sent_at;  // as the chat source stamped it
    bool member = false;
    bool moderator = false;  // chat sources also set it for the channel owner
};

inline constexpr std::size_t kEffectChannelCapacity = 64;
inline constexpr std::uint32_t kMaxEffectsPerSecond = 12;

class EmoteWallState {
public:
    EmoteWallState(std::shared_ptr<store::Store> store, EmoteWallSaved saved, EmoteWallClock clock);
    ~EmoteWallState();
    EmoteWallState(const EmoteWallState&) = delete;
    EmoteWallState& operator=(const EmoteWallState&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

    // Overlay sockets subscribe here: effect and reset messages as JSON values.
    async::Broadcast<nlohmann::json>& effect_channel();

private:
    std::unique_ptr<Impl> impl_;
};

// Reads "emote_wall.v1" (defaults when absent), validates it, builds the
// engine. A stored document that does not read or validate is an error.
Result<std::shared_ptr<EmoteWallState>> load_settings(std::shared_ptr<store::Store> store,
                                                      EmoteWallClock clock = EmoteWallClock::system());

// Never fails: a stale, duplicate or limited message is an outcome.
void handle_chat_message(EmoteWallState& state, std::string_view source_name, const ChatMessageFacts& message,
                         const chat::ChatInput& input);

void set_stream_context(EmoteWallState& state, std::string_view source, std::string_view connection);
// Empties the catalogue, the recent-message window and the cooldowns; sends
// "reset" to the overlays.
void reset_emote_wall(EmoteWallState& state);
// Fails with "settings_changed", "revision_overflow", a validation code, or
// the store's error; on failure nothing changes.
Status update_settings(EmoteWallState& state, const EmoteWallSettings& settings, std::uint64_t expected_revision);
void record_client_report(EmoteWallState& state, std::string_view kind);
// Sends one rule to the overlays as a preview, whatever its trigger, audience
// and cooldowns. Fails with a validation code, "emote_wall_no_output" when no
// overlay listens, or "emote_wall_preview_wait" within 750 ms of the last.
Status run_preview(EmoteWallState& state, const EmoteWallRule& rule);

// Test hook: the settings' revision as it stands.
std::uint64_t current_revision_for_tests(EmoteWallState& state);
// The settings' switch.
bool wall_enabled(EmoteWallState& state);
// {revision, settings, emotes, source, connection, received, matched, limited, outputReports}
nlohmann::json status_snapshot(EmoteWallState& state);
// {enabled, ruleCount, revision, received, matched, limited, outputs, source, connection, outputReports}
nlohmann::json diagnostics_summary(EmoteWallState& state);
// Overlay sockets now subscribed to the effect channel.
std::size_t output_count(EmoteWallState& state);

// The "word" trigger on prepared texts: an occurrence of `pattern` that starts
// where a word starts and ends where a word ends (UAX #29 word segments that
// hold a letter or a digit).
bool matches_as_word(std::string_view text, std::string_view pattern);

}  // namespace korvanel::chat_effects
