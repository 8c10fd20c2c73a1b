// Chat commands: a viewer types "!bomb" and the command's objects fly. Also
// the bookkeeping that says whether chat may throw at all (the chat
// provider's state and source), and the dashboard's try of a saved command.
// Every operation takes the feature state's lock for its whole work.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "throwing_sticker/state.h"
#include "throwing_sticker/trace.h"

namespace korvanel::throwing_sticker::chat {

inline constexpr std::size_t kRecentIdLimit = 4096;
inline constexpr std::size_t kAuthorLimit = 2048;
inline constexpr std::string_view kUnknownCommand = "Lệnh không tồn tại. Lưu lệnh trước khi thử.";

// One chat message of the chat provider: the chat emoji step, then the
// command it spells. Every outcome stays in the state (queue, counters).
void handle_chat_message(ThrowingStickerState& state, const korvanel::chat::ProviderChatMessage& message);

// Chat stops or starts being able to throw; a change makes earlier chat and
// the chat throws still queued void.
void set_chat_available(ThrowingStickerState& state, bool available);
// The chat provider's report: available exactly while "live".
void set_chat_provider_state(ThrowingStickerState& state, std::string_view source, std::string_view status,
                             std::string_view reason);

// The dashboard's try of the saved command with exactly this text, enabled
// or not, without cooldowns or audience.
Status sample_command(ThrowingStickerState& state, std::string_view text);

// Queues the command's throw, marked as chat when a message came with it.
// Refusals: "not_ready", "obs_waiting" or the asset lookup's sentence.
Status queue_command_throw(ThrowingStickerState& state, StateData& data, const Command& command,
                           const korvanel::chat::ProviderChatMessage* message);

// What a chat throw's record keeps of its message, and the chat source it
// names.
ChatIngress ingress_of(const korvanel::chat::ProviderChatMessage& message);
std::string chat_source_name(const StateData& data);

}  // namespace korvanel::throwing_sticker::chat
