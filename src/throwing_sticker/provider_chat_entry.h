// Where the connector message loop hands the throwing sticker each chat
// message of the chat provider in force, with the emoji images read with it.
#pragma once

#include <optional>
#include <vector>

#include "throwing_sticker/text/provider_chat.h"

namespace korvanel::runtime {
class AppRuntime;
}

namespace korvanel::throwing_sticker::provider_chat {

// Chat commands and chat emoji throws are not part of this build: until they
// are, a chat message throws nothing and the status document's chat counters
// stay at zero.
void handle_provider_chat(runtime::AppRuntime& rt, const ProviderChatMessage& message,
                          const std::optional<std::vector<EmojiImage>>& images);

}  // namespace korvanel::throwing_sticker::provider_chat
