// Where the connector message loop hands the throwing sticker each chat
// message of the chat provider in force, with the emoji images read with it.
#pragma once

#include <optional>
#include <vector>

#include "chat/record.h"
#include "throwing_sticker/state.h"

namespace korvanel::throwing_sticker::provider_chat {

// Images that came with the message are buffered for the chat emoji trigger
// (and teach the channel's emoji catalogue); then the message goes to the
// chat commands.
void handle_provider_chat(ThrowingStickerState& state, const korvanel::chat::ProviderChatMessage& message,
                          const std::optional<std::vector<korvanel::chat::EmojiImage>>& images);

}  // namespace korvanel::throwing_sticker::provider_chat
