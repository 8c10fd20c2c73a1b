// The text readers every YouTube web chat reader uses: YouTube's text values
// ({"simpleText"} or {"runs": [...]}) flattened to one text, and the bounded
// readers of ids and short texts. Every length is in UTF-8 bytes; what does
// not fit gives nothing rather than a cut text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace korvanel::connectors::youtube_web {

inline constexpr std::size_t kMaxTextValueBytes = 16'384;
inline constexpr std::size_t kMaxRuns = 512;
inline constexpr std::size_t kMaxEmojiPieceBytes = 256;

// Any ASCII or Unicode white-space character.
bool has_white_space(std::string_view text);
// Empty after trimming Unicode white space.
bool is_blank(std::string_view text);

// simpleText (at most 16,384 bytes), else up to 512 runs joined: a run's
// "text", or for an emoji run its first shortcut, else its emojiId (at most
// 256 bytes each); the joined text at most 16,384 bytes. A run of any other
// shape gives nothing for the whole value.
std::optional<std::string> message_text(const Json* value);
inline std::optional<std::string> message_text(const Json& value) { return message_text(&value); }

// A JSON text of 1..max_bytes bytes, not blank, without control characters.
std::optional<std::string> bounded_text(const Json* value, std::size_t max_bytes);

// A JSON text of 1..256 bytes with no control, blank or other white-space
// character: the form of chat item ids and deletion targets.
std::optional<std::string> valid_short_text(const Json* value);

// The member `key` of an object, or nullptr.
const Json* member(const Json* object, std::string_view key);
// The boolean `true` (not the text "true").
bool is_true(const Json* value);

}  // namespace korvanel::connectors::youtube_web

namespace korvanel::connectors::youtube_web_chat {

// A JSON text of 1..max_bytes bytes without control characters (blank allowed).
std::optional<std::string> control_free_text(const Json* value, std::size_t max_bytes);

}  // namespace korvanel::connectors::youtube_web_chat
