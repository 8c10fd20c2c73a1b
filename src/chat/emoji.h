// The readers of chat text: standard emojis, the message segmentation and
// the command-name rule. The connectors and the chat features call them on
// every chat message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/input.h"

namespace korvanel::chat {

inline constexpr std::size_t kMaxScannedTextBytes = 16'384;
inline constexpr std::size_t kMaxStandardEmojis = 200;
inline constexpr std::size_t kMaxSegmentedClusters = 4096;
inline constexpr std::size_t kMaxTextTokens = 40;
inline constexpr std::string_view kNotoImageOrigin = "https://fonts.gstatic.com";

// The embedded table: the emoji's sequence without U+FE0F, a TAB, its Noto
// image key ("1f44d_1f3fd"); lines starting "# " are comments.
std::string_view standard_emoji_key_text();
// Sequence to key, built from the table on first use and then shared.
const std::unordered_map<std::string, std::string>& standard_emoji_keys();
// The standard image of one grapheme cluster (U+FE0F ignored), or empty.
std::string standard_emoji_url(std::string_view cluster);

// Image URLs of the standard emojis of `text`, in text order, repeats
// included; empty for a text over 16,384 bytes or with more than 200.
std::vector<std::string> find_standard_emojis(std::string_view text);

// A copy of the text and the emoji tokens of its standard emojis (searched in
// its first 4,096 grapheme clusters, at most 40); a text of 16,385 bytes or
// more gives an empty text and no tokens.
ChatInput segment_message_text(std::string_view text);

// "!" followed by 1 to 32 of a-z, 0-9, "_" and "-".
// The letters of a command's name after its "!".
inline constexpr std::size_t kCommandNameMaxChars = 32;
bool is_valid_command_name(std::string_view text);

}  // namespace korvanel::chat
