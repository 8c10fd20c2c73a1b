#include "throwing_sticker/provider_chat_entry.h"

namespace korvanel::throwing_sticker::provider_chat {

void handle_provider_chat(runtime::AppRuntime&, const ProviderChatMessage&, const std::optional<std::vector<EmojiImage>>&) {}

}  // namespace korvanel::throwing_sticker::provider_chat
