/*
 * Turns the add actions of a live-chat renderer into feed entries for messages that carry usable
 * emojis. Each action is unwrapped to its text or paid message, its id, author and time are
 * checked, and message_emojis then picks the emojis. An action that fails a step is skipped
 * without ending the walk, and nothing is kept between calls.
 */
#include <cstdint>
#include <limits>

#include "connectors/youtube_web/chat.h"

namespace korvanel::connectors::youtube_web_chat {

namespace {

const Json* feed_object_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The limit is in bytes, and a longer text is refused rather than cut, since a shortened id would
// name something else.
std::optional<std::string> feed_sized_text(const Json& object, const char* key, std::size_t max) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty() || s.size() > max) return std::nullopt;
    return s;
}

// ASCII digits with at most one sign, fitting a signed 64-bit integer.
std::optional<std::int64_t> signed_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, so the most negative value fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tests before multiplying, so the next step cannot overflow. With value at
        // -922337203685477580 the digit 8 still fits and gives the minimum, while 9 is refused.
        if (value < (kMin + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
        // refused here.
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

}  // namespace

std::vector<EmojiFeedEntry> emoji_feed_entries(const Json& renderer, std::string_view stream_channel_id) {
    std::vector<EmojiFeedEntry> out;
    if (!renderer.is_object()) return out;
    const auto actions = renderer.find("actions");
    if (actions == renderer.end() || !actions->is_array()) return out;
    std::size_t looked = 0;
    for (const Json& action : *actions) {
        // Every action counts, even one without a message: the 1,000th is still read and the next
        // ends the walk.
        if (looked++ == kMaxFeedActions) break;
        const Json* add = feed_object_member(action, "addChatItemAction");
        const Json* item = add != nullptr ? feed_object_member(*add, "item") : nullptr;
        if (item == nullptr) continue;
        // The paid form is looked up first, so it wins if an item holds both.
        const Json* message = feed_object_member(*item, "liveChatPaidMessageRenderer");
        const bool paid = message != nullptr;
        if (!paid) message = feed_object_member(*item, "liveChatTextMessageRenderer");
        if (message == nullptr) continue;
        auto id = feed_sized_text(*message, "id", 256);
        auto author = feed_sized_text(*message, "authorExternalChannelId", 128);
        const auto stamp = message->find("timestampUsec");
        if (!id || !author || stamp == message->end() || !stamp->is_string()) continue;
        const auto micros = signed_integer(stamp->get_ref<const std::string&>());
        if (!micros) continue;
        auto emojis = message_emojis(*message, stream_channel_id);
        if (emojis.empty()) continue;
        const std::chrono::sys_time<std::chrono::microseconds> at{std::chrono::microseconds(*micros)};
        out.push_back(EmojiFeedEntry{std::move(*id), std::move(*author), std::move(emojis), at, paid});
    }
    return out;
}

}  // namespace korvanel::connectors::youtube_web_chat
