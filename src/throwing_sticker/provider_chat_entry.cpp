/*
 * Takes one chat message through two steps. Emoji images that came with it are filtered, stored
 * beside the message in the chat input's buffers and offered to the emoji trigger at once; after
 * that the message goes on to the chat commands, whether or not its images were kept.
 */
#include "throwing_sticker/provider_chat_entry.h"

#include <algorithm>

#include "throwing_sticker/chat/chat_commands.h"
#include "throwing_sticker/emoji/chat_emoji.h"
#include "throwing_sticker/emoji_selection.h"

namespace korvanel::throwing_sticker::provider_chat {

namespace {

void buffer_images(ThrowingStickerState& state, StateData& data, const korvanel::chat::ProviderChatMessage& message,
                   const std::vector<korvanel::chat::EmojiImage>& images) {
    auto& m = data.chat_input;
    if (!data.settings.chat.emoji.enabled || !emoji::is_accepting(state, data, message.sent_at)) return;
    if (emoji::was_seen(data, message.author_id, message.sent_at)) return;
    emoji::prune_recent(state, data);
    // A message that would break a limit is left out whole. Old entries were pruned just before,
    // so they do not count.
    if (images.empty() || images.size() > emoji::kMessageImageLimit || m.details.size() >= emoji::kDetailsLimit ||
        m.details_images + images.size() > emoji::kDetailsImageLimit ||
        m.pending_chat.size() >= emoji::kPendingChatLimit) {
        return;
    }
    if (std::any_of(m.details.begin(), m.details.end(), [&](const auto& d) { return d.id == message.id; })) return;
    for (const auto& image : images) emoji::learn_channel_emoji(data, image);
    if (std::none_of(m.pending_chat.begin(), m.pending_chat.end(), [&](const auto& p) { return p.id == message.id; })) {
        m.pending_chat.push_back(message);
    }
    // details_images is the running picture total the limit test above relies on; it must change
    // together with details.
    m.details_images += images.size();
    m.details.push_back(EmojiDetails{message.id, message.author_id, images, message.sent_at, false});
    data.emoji_status = "live";
    emoji::handle_chat_emojis(state, data);
}

}  // namespace

void handle_provider_chat(ThrowingStickerState& state, const korvanel::chat::ProviderChatMessage& message,
                          const std::optional<std::vector<korvanel::chat::EmojiImage>>& images) {
    if (images) {
        const auto usable = keep_valid_emojis(*images);
        // The lock ends with this block, before the chat commands get the state.
        auto data = state.lock();
        buffer_images(state, *data, message, usable);
    }
    chat::handle_chat_message(state, message);
}

}  // namespace korvanel::throwing_sticker::provider_chat
