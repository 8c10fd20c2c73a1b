// Web chat text messages for the chat features: the message id, author
// channel, command word, emojis with their images, segments, occurrence time
// and the member and moderator flags read from the author's badges. Chat
// messages never move the timer; these readers only decide what the emote
// wall and the throw triggers may see.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/input.h"
#include "core/json.h"
#include "engine_records/money_event.h"
#include "runtime/connectors/message.h"

namespace korvanel::connectors::youtube_web_chat {

inline constexpr std::size_t kMaxMessageEmojis = 200;

struct EmojiEntry {
    std::string id;     // the emojiId: the emoji itself, or "<channel id>/<name>"
    std::string image;  // its checked image URL
    bool channel_emoji = false;  // a custom emoji of the streamed channel
};

// A chat message as the chat features read it, with its emoji images (a
// channel or YouTube custom emoji keyed by its id, a standard one by its URL).
struct WebChatMessage {
    runtime::connectors::ProviderChatMessage message;
    std::vector<runtime::connectors::EmojiImage> images;
    runtime::Instant occurred_at{};
    std::size_t image_count = 0;
};

// A chat message of a live-chat renderer's actions that carries emoji
// images: a text or paid message with 1 to 200 standard or channel emojis.
struct CollectedChatEmojis {
    std::string id;
    std::string author_id;
    time::PreciseTime sent_at{};
    bool paid = false;
    std::vector<runtime::connectors::EmojiImage> images;
};
std::vector<CollectedChatEmojis> collect_message_emojis(const Json& renderer, std::string_view stream_channel_id);
// The emoji images of a renderer's message runs: the streamed channel's own
// custom emojis marked custom and keyed by their id, standard emojis keyed
// by their image. YouTube's global custom emojis are neither and are left
// out; with no usable channel id only standard emojis remain.
std::vector<runtime::connectors::EmojiImage> message_emoji_images(const Json& renderer,
                                                                  std::string_view stream_channel_id);
// The super chat renderer kept in a stored web event's raw copy; null for
// any other payload.
const Json* kept_paid_message(const Json& raw);

// A text message item, or a membership milestone that carries a message.
std::optional<WebChatMessage> chat_message(const Json& item, std::string_view stream_channel_id);
// At most 200 (a message with more has none): standard emojis, YouTube's
// global custom emojis and the streamed channel's own custom emojis.
std::vector<EmojiEntry> message_emojis(const Json& renderer, std::string_view stream_channel_id);
// The emoji's widest allowed thumbnail; for a standard emoji with only
// YouTube's SVG, the standard-emoji image of its one grapheme.
std::optional<std::string> emoji_image_url(const Json& emoji, std::string_view emoji_id, bool custom);
struct AuthorFlags {
    bool member = false;
    bool moderator = false;  // a moderator or the channel owner
};
AuthorFlags author_flags(const Json& renderer);
// "Member", "New member", "Member (N month(s)|year(s))" with N 1..999 and an
// optional "+" after it.
bool is_member_label(const std::vector<std::string>& labels);
// The lower-cased "!" command the message is, the empty text when it is not
// one, nothing when the message cannot be read.
std::optional<std::string> command_text(const Json& renderer);
// The message text with a readable piece for each known emoji (its first
// shortcut, else its name), and its emotes in order (at most 40): the known
// emojis of its runs and the standard emojis of its text runs.
chat::ChatInput message_chat_input(const Json& renderer, const std::vector<EmojiEntry>& emojis);

// One chat message of a live-chat renderer that carries emojis, for the emoji
// feed of the throw triggers.
struct EmojiFeedEntry {
    std::string message_id;         // 1 to 256 bytes
    std::string author_channel_id;  // 1 to 128 bytes
    std::vector<EmojiEntry> emojis;  // 1 to 200, in message order
    std::chrono::sys_time<std::chrono::microseconds> occurred_at{};
    bool paid = false;
};
inline constexpr std::size_t kMaxFeedActions = 1000;
// The entries of the first 1,000 actions of the renderer, in action order;
// only "addChatItemAction" text and paid messages with usable emojis count.
std::vector<EmojiFeedEntry> emoji_feed_entries(const Json& renderer, std::string_view stream_channel_id);

}  // namespace korvanel::connectors::youtube_web_chat
