// Which emojis of a chat or paid message become throws, and which emojis of
// a provider chat message are usable at all. Pure functions of their inputs.
#pragma once

#include <string>
#include <vector>

#include "chat/record.h"
#include "throwing_sticker/settings/records.h"

namespace korvanel::throwing_sticker {

namespace paid_emoji {
// In order, every channel (member) emoji when member emoji are allowed and
// every standard emoji when standard ones are included; no count limit.
std::vector<std::string> paid_emoji_urls(const std::vector<korvanel::chat::EmojiImage>& emojis, bool members_allowed,
                                         bool include_standard);
}  // namespace paid_emoji

namespace emoji {
// Member emoji only for a member author; standard emoji only with
// includeStandard, and with membersOnly only for a member; at most one
// address with firstOnly, else at most 200.
std::vector<std::string> chat_emoji_urls(const std::vector<korvanel::chat::EmojiImage>& emojis, bool author_is_member,
                                         const EmojiSettings& settings);
}  // namespace emoji

namespace provider_chat {
// The entries whose address passes the chat image check and whose name is
// 1 to 256 bytes, unchanged and in order: a provider's list is filtered
// before any emoji step sees it.
std::vector<korvanel::chat::EmojiImage> keep_valid_emojis(const std::vector<korvanel::chat::EmojiImage>& emojis);
}  // namespace provider_chat

}  // namespace korvanel::throwing_sticker
