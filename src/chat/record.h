// The one record every chat provider's message becomes (OneComme, the
// YouTube Data API, the YouTube web reader), its two builders that read
// provider JSON, the reader of emoji images in OneComme's message HTML and
// the privacy copy of a gift-membership event. Pure: the connectors build
// with it, the runtime carries it, the chat features read it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/input.h"
#include "core/json.h"
#include "core/time.h"

namespace korvanel::chat {

inline constexpr std::size_t kMaxMessageIdBytes = 256;
inline constexpr std::size_t kMaxAuthorIdBytes = 128;
inline constexpr std::size_t kMaxCommentBytes = 16'384;
inline constexpr std::size_t kMaxCommandCandidateBytes = 4000;
inline constexpr std::size_t kMaxMessageImages = 200;

// What throws are made of. A standard emoji's key is its URL.
struct EmojiImage {
    std::string key;
    std::string url;
    bool custom = false;  // a channel emoji
    friend bool operator==(const EmojiImage&, const EmojiImage&) = default;
};

// When and how a chat message came in, in the monotonic clock: set by the
// connector task that received it, after building the record.
struct ChatIngressTiming {
    std::string transport;  // "onecomme_push", "onecomme_log", "streamlabs_poll", "youtube_direct", ...
    std::chrono::steady_clock::time_point received_at;
    std::chrono::steady_clock::time_point normalized_at;
    std::optional<std::chrono::steady_clock::time_point> delivered_at;
};

// The provider that delivered a message is not part of it: the connector
// message loop knows it.
struct ProviderChatMessage {
    std::string id;         // 1 to 256 bytes
    std::string author_id;  // 1 to 128 bytes
    // The trimmed text with ASCII letters lower-cased when it is a valid
    // command name, else empty.
    std::string command;
    std::optional<ChatInput> body;
    std::optional<ChatIngressTiming> ingress;
    time::PreciseTime sent_at{};  // the provider's time, UTC
    bool member = false;
    bool moderator = false;  // a moderator or the channel owner
};

// The command field for a message text.
std::string command_of(std::string_view text);

// A plain YouTube chat comment of a OneComme packet ({service, data}), or
// nothing for gifts, memberships, system and moderated messages and for
// fields out of range.
std::optional<ProviderChatMessage> parse_onecomme_comment(const Json& packet);
// A Data API live-chat message of type "textMessageEvent", or nothing.
std::optional<ProviderChatMessage> parse_youtube_chat_message(const Json& message);
// The emoji images of a OneComme packet's comment HTML, in document order:
// standard emojis of the text and of image alt texts, and checked channel
// emoji images. Empty when the packet is not a YouTube one, the comment is
// over 16 KiB or it holds more than 200 images.
std::vector<EmojiImage> extract_message_emojis(const Json& packet);

}  // namespace korvanel::chat
