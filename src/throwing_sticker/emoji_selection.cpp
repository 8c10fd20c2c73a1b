/*
 * Filters emoji lists by plain tests on one entry at a time, keeping the input order and any
 * duplicates. One filter drops provider entries with an unusable name or address; the other two
 * choose by membership and settings and do not check addresses themselves.
 */
#include "throwing_sticker/emoji_selection.h"

#include "chat/image_url.h"

namespace korvanel::throwing_sticker {

namespace paid_emoji {

std::vector<std::string> paid_emoji_urls(const std::vector<korvanel::chat::EmojiImage>& emojis, bool members_allowed,
                                         bool include_standard) {
    std::vector<std::string> out;
    for (const auto& e : emojis) {
        if (e.custom ? members_allowed : include_standard) out.push_back(e.url);
    }
    return out;
}

}  // namespace paid_emoji

namespace emoji {

std::vector<std::string> chat_emoji_urls(const std::vector<korvanel::chat::EmojiImage>& emojis, bool author_is_member,
                                         const EmojiSettings& settings) {
    // The limit counts kept addresses, not entries looked at: with first_only, a channel emoji
    // refused to a non-member is passed over and a later standard one can still be returned.
    const std::size_t limit = settings.first_only ? 1 : 200;
    std::vector<std::string> out;
    for (const auto& e : emojis) {
        if (out.size() >= limit) break;
        const bool keep = e.custom ? author_is_member
                                   : settings.include_standard && (!settings.members_only || author_is_member);
        if (keep) out.push_back(e.url);
    }
    return out;
}

}  // namespace emoji

namespace provider_chat {

std::vector<korvanel::chat::EmojiImage> keep_valid_emojis(const std::vector<korvanel::chat::EmojiImage>& emojis) {
    std::vector<korvanel::chat::EmojiImage> out;
    for (const auto& e : emojis) {
        if (e.key.empty() || e.key.size() > 256) continue;
        if (!korvanel::chat::validate_image_url(e.url)) continue;
        out.push_back(e);
    }
    return out;
}

}  // namespace provider_chat

}  // namespace korvanel::throwing_sticker
