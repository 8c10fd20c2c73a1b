// What the emote wall reads of one chat message: its plain text and the
// emotes found in it, in order of appearance. Every chat source fills it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvanel::chat {

inline constexpr std::size_t kMaxChatInputEmotes = 40;

// One emote as the wall shows it to the overlay and lists it on the dashboard.
struct EmoteCatalogEntry {
    std::string id;
    std::string label;
    std::string url;
    bool member = false;
    std::vector<std::string> aliases;
    friend bool operator==(const EmoteCatalogEntry&, const EmoteCatalogEntry&) = default;
};

struct ChatInput {
    std::string text;                       // at most 16,384 bytes
    std::vector<EmoteCatalogEntry> emotes;  // at most 40
};

}  // namespace korvanel::chat
