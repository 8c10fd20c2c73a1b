#include "connectors/youtube_web/text.h"

#include <cstdint>

#include "core/text.h"

namespace korvanel::connectors::youtube_web {

namespace {

// The code point at `i` and the index after it; a byte that does not start a
// well-formed sequence counts as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += length;
    return cp;
}

}  // namespace

bool has_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (text::is_unicode_whitespace(next_code_point(text, i))) return true;
    }
    return false;
}

bool is_blank(std::string_view text) { return text::trim_unicode(text).empty(); }

const Json* member(const Json* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

std::optional<std::string> message_text(const Json* value) {
    if (value == nullptr || !value->is_object()) return std::nullopt;
    if (const Json* simple = member(value, "simpleText"); simple != nullptr && simple->is_string()) {
        const auto& s = simple->get_ref<const std::string&>();
        if (s.size() > kMaxTextValueBytes) return std::nullopt;
        return s;
    }
    const Json* runs = member(value, "runs");
    if (runs == nullptr || !runs->is_array() || runs->size() > kMaxRuns) return std::nullopt;
    std::string out;
    for (const Json& run : *runs) {
        if (!run.is_object()) return std::nullopt;
        if (const Json* t = member(&run, "text"); t != nullptr && t->is_string()) {
            out += t->get_ref<const std::string&>();
        } else if (const Json* emoji = member(&run, "emoji")) {
            if (emoji->is_object()) {
                const Json* shortcuts = member(emoji, "shortcuts");
                const Json* id = member(emoji, "emojiId");
                const Json* piece = nullptr;
                if (shortcuts != nullptr && shortcuts->is_array() && !shortcuts->empty() && (*shortcuts)[0].is_string()) {
                    piece = &(*shortcuts)[0];
                } else if (id != nullptr && id->is_string()) {
                    piece = id;
                }
                if (piece != nullptr) {
                    const auto& p = piece->get_ref<const std::string&>();
                    if (p.size() > kMaxEmojiPieceBytes) return std::nullopt;
                    out += p;
                }
            }
        } else {
            return std::nullopt;
        }
        if (out.size() > kMaxTextValueBytes) return std::nullopt;
    }
    return out;
}

std::optional<std::string> bounded_text(const Json* value, std::size_t max_bytes) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& s = value->get_ref<const std::string&>();
    if (s.empty() || s.size() > max_bytes || is_blank(s) || text::has_control_character(s)) return std::nullopt;
    return s;
}

std::optional<std::string> valid_short_text(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& s = value->get_ref<const std::string&>();
    if (s.empty() || s.size() > 256) return std::nullopt;
    for (std::size_t i = 0; i < s.size();) {
        const char32_t cp = next_code_point(s, i);
        if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || text::is_unicode_whitespace(cp)) return std::nullopt;
    }
    return s;
}

}  // namespace korvanel::connectors::youtube_web

namespace korvanel::connectors::youtube_web_chat {

std::optional<std::string> control_free_text(const Json* value, std::size_t max_bytes) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& s = value->get_ref<const std::string&>();
    if (s.empty() || s.size() > max_bytes || text::has_control_character(s)) return std::nullopt;
    return s;
}

}  // namespace korvanel::connectors::youtube_web_chat
