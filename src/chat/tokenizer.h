// Chat input from text pieces and from a OneComme comment, whose text is
// HTML with an image tag for each emoji.
#pragma once

#include <string_view>

#include "chat/input.h"
#include "core/json.h"

namespace korvanel::chat {

inline constexpr std::size_t kMaxChatInputTextBytes = 16'384;

// Appends `piece` unless the text would pass 16,384 bytes (then nothing of it
// is taken, not even its emotes); while fewer than 40 emotes exist, adds the
// standard emojis of the piece as far as they fit.
void push_text(ChatInput& input, std::string_view piece);

// The text (entities decoded, tags left out) and emotes (channel emoji images
// that pass the image check, standard emojis) of a OneComme comment
// (`data.comment`). Never fails: anything unreadable or a comment over
// 16,384 bytes gives an empty input.
ChatInput tokenize_message(const Json& comment);

}  // namespace korvanel::chat
