#include "connectors/youtube_web/chat.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "chat/emoji.h"
#include "chat/tokenizer.h"
#include "connectors/youtube_web/items.h"
#include "connectors/youtube_web/raw_copy.h"
#include "connectors/youtube_web/text.h"
#include "connectors/youtube_web/urls.h"
#include "core/text.h"

namespace korvanel::connectors::youtube_web_chat {

namespace {

using youtube_web::is_true;
using youtube_web::member;

constexpr std::size_t kMaxBadges = 16;
constexpr std::size_t kMaxLabels = 12;
constexpr std::size_t kMaxLabelBytes = 128;
constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";  // U+FFFC stands for an emoji run

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_single_grapheme(std::string_view text) {
    if (text.empty()) return false;
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!iterator || U_FAILURE(status)) return false;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    iterator->setText(u);
    const int32_t first = iterator->first();
    const int32_t second = iterator->next();
    return first == 0 && second == u.length() && iterator->next() == icu::BreakIterator::DONE;
}

// YouTube's own SVG of a standard emoji: only a sign that the emoji is a
// standard one; the image shown is the standard-emoji table's.
bool is_youtube_emoji_svg(const Json& entry) {
    const Json* url = member(&entry, "url");
    if (url == nullptr || !url->is_string()) return false;
    const auto& text = url->get_ref<const std::string&>();
    if (text.size() > 2048 || text::has_control_character(text) || youtube_web::has_white_space(text))
        return false;
    const std::string completed = text.rfind("//", 0) == 0 ? "https:" + text : text;
    const auto parsed = runtime::connectors::parse_url(completed);
    if (!parsed || parsed->scheme != "https" || parsed->host != runtime::connectors::kYoutubeWwwHost ||
        !parsed->userinfo.empty() || youtube_web::has_port(*parsed) || parsed->query || parsed->fragment)
        return false;
    const std::string& p = parsed->path;
    constexpr std::string_view prefix = "/s/gaming/emoji/";
    if (p.compare(0, prefix.size(), prefix) != 0 || p.size() < 4 || p.compare(p.size() - 4, 4, ".svg") != 0)
        return false;
    return std::all_of(p.begin(), p.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || text::is_ascii_digit(c) || c == '/' || c == '.' || c == '_' ||
               c == '-';
    });
}

std::vector<std::string> badge_labels(const Json& badge) {
    std::vector<std::string> labels;
    if (const Json* tooltip = member(&badge, "tooltip"); tooltip != nullptr && tooltip->is_string())
        labels.push_back(tooltip->get<std::string>());
    const Json* label = member(member(member(&badge, "accessibility"), "accessibilityData"), "label");
    if (label != nullptr && label->is_string()) labels.push_back(label->get<std::string>());
    return labels;
}

bool is_member_label(std::string_view label) {
    if (label == "Member" || label == "New member") return true;
    constexpr std::string_view prefix = "Member (";
    if (label.substr(0, prefix.size()) != prefix || label.empty() || label.back() != ')') return false;
    std::string_view rest = label.substr(prefix.size(), label.size() - prefix.size() - 1);
    std::size_t n = 0;
    while (n < rest.size() && text::is_ascii_digit(rest[n])) ++n;
    if (n == 0 || n > 3 || std::stoi(std::string(rest.substr(0, n))) == 0) return false;
    rest.remove_prefix(n);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty() || rest.front() != ' ') return false;
    rest.remove_prefix(1);
    return rest == "month" || rest == "months" || rest == "year" || rest == "years";
}

// A decimal integer text with an optional "+", at least 1, as microseconds.
std::optional<runtime::Instant> chat_timestamp(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    std::string_view s = value->get_ref<const std::string&>();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), text::is_ascii_digit)) return std::nullopt;
    std::uint64_t usec = 0;
    for (char c : s) usec = usec * 10 + static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t kMaxMicros = std::numeric_limits<std::int64_t>::max() / 1000;
    if (usec < 1 || usec > kMaxMicros) return std::nullopt;
    return runtime::Instant(std::chrono::microseconds(static_cast<std::int64_t>(usec)));
}

void collect_labels(const Json* list, std::vector<std::string>& out) {
    if (list == nullptr || !list->is_array()) return;
    std::size_t taken = 0;
    for (const Json& value : *list) {
        if (taken == kMaxLabels) break;
        if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxLabelBytes) continue;
        out.push_back(value.get<std::string>());
        ++taken;
    }
}

}  // namespace

std::optional<std::string> emoji_image_url(const Json& emoji, std::string_view emoji_id, bool custom) {
    const Json* image = member(&emoji, "image");
    if (auto best = youtube_web::best_thumbnail(image)) return best->url;
    if (custom || !is_single_grapheme(emoji_id)) return std::nullopt;
    const Json* thumbnails = member(image, "thumbnails");
    if (thumbnails == nullptr || !thumbnails->is_array() || thumbnails->empty() || thumbnails->size() > 32)
        return std::nullopt;
    for (const Json& entry : *thumbnails) {
        if (!is_youtube_emoji_svg(entry)) continue;
        const auto found = chat::find_standard_emojis(emoji_id);
        if (found.size() != 1) return std::nullopt;
        return found.front();
    }
    return std::nullopt;
}

bool is_member_label(const std::vector<std::string>& labels) {
    return !labels.empty() &&
           std::all_of(labels.begin(), labels.end(), [](const std::string& l) { return is_member_label(std::string_view(l)); });
}

AuthorFlags author_flags(const Json& renderer) {
    AuthorFlags flags;
    const Json* badges = member(&renderer, "authorBadges");
    if (badges == nullptr || !badges->is_array() || badges->empty() || badges->size() > kMaxBadges) return flags;
    for (const Json& entry : *badges) {
        const Json* badge = member(&entry, "liveChatAuthorBadgeRenderer");
        if (badge == nullptr || !badge->is_object()) continue;
        const Json* icon = member(badge, "icon");
        const Json* icon_type = member(icon, "iconType");
        if (icon_type != nullptr && (*icon_type == Json("OWNER") || *icon_type == Json("MODERATOR"))) flags.moderator = true;
        if ((icon == nullptr || icon->is_null()) && youtube_web::best_thumbnail(member(badge, "customThumbnail")) &&
            is_member_label(badge_labels(*badge)))
            flags.member = true;
    }
    return flags;
}

std::optional<std::string> command_text(const Json& renderer) {
    const Json* message = member(&renderer, "message");
    if (message == nullptr || !message->is_object()) return std::nullopt;
    std::string text;
    const Json* runs = member(message, "runs");
    if (runs != nullptr && runs->is_array()) {
        const Json* simple = member(message, "simpleText");
        if (runs->size() > youtube_web::kMaxRuns || (simple != nullptr && !simple->is_null())) return std::nullopt;
        for (const Json& run : *runs) {
            const Json* t = member(&run, "text");
            const Json* emoji = member(&run, "emoji");
            if (t != nullptr && t->is_string() && (emoji == nullptr || emoji->is_null())) {
                text += t->get_ref<const std::string&>();
            } else {
                if (text.size() > youtube_web::kMaxTextValueBytes - kObjectReplacement.size()) return std::nullopt;
                text += kObjectReplacement;
            }
            if (text.size() > youtube_web::kMaxTextValueBytes) return std::nullopt;
        }
    } else {
        const Json* simple = member(message, "simpleText");
        if (simple == nullptr || !simple->is_string() ||
            simple->get_ref<const std::string&>().size() > youtube_web::kMaxTextValueBytes)
            return std::nullopt;
        text = simple->get<std::string>();
    }
    std::string command = text::trim_unicode(text);
    for (char& c : command) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!chat::is_valid_command_name(command)) command.clear();
    return command;
}

std::vector<EmojiEntry> message_emojis(const Json& renderer, std::string_view stream_channel_id) {
    std::vector<EmojiEntry> out;
    const Json* runs = member(member(&renderer, "message"), "runs");
    if (runs == nullptr || !runs->is_array() || runs->size() > youtube_web::kMaxRuns) return out;
    for (const Json& run : *runs) {
        if (const Json* t = member(&run, "text"); t != nullptr && !t->is_null()) continue;
        const Json* emoji = member(&run, "emoji");
        auto id = control_free_text(member(emoji, "emojiId"), 256);
        if (!id || youtube_web::has_white_space(*id)) continue;
        const Json* custom = member(emoji, "isCustomEmoji");
        EmojiEntry entry;
        if (custom == nullptr || custom->is_null() || *custom == Json(false)) {
            if (is_ascii(*id) || id->size() > 64 || id->find('/') != std::string::npos) continue;
        } else if (*custom == Json(true)) {
            const auto slash = id->find('/');
            if (slash == std::string::npos) continue;
            const std::string_view channel = std::string_view(*id).substr(0, slash);
            const std::string_view name = std::string_view(*id).substr(slash + 1);
            if (!youtube_web::is_channel_id(channel) || name.empty() || name.find('/') != std::string_view::npos)
                continue;
            if (channel != youtube_web::kGlobalEmojiChannel) {
                if (!youtube_web::is_channel_id(stream_channel_id) || channel != stream_channel_id) continue;
                entry.channel_emoji = true;
            }
        } else {
            continue;
        }
        auto image = emoji_image_url(*emoji, *id, is_true(custom));
        if (!image) continue;
        entry.id = std::move(*id);
        entry.image = std::move(*image);
        if (out.size() == kMaxMessageEmojis) return {};
        out.push_back(std::move(entry));
    }
    return out;
}

chat::ChatInput message_chat_input(const Json& renderer, const std::vector<EmojiEntry>& emojis) {
    chat::ChatInput out;
    const Json* message = member(&renderer, "message");
    const Json* runs = member(message, "runs");
    if (runs == nullptr || !runs->is_array() || runs->size() > youtube_web::kMaxRuns) {
        const Json* simple = member(message, "simpleText");
        if (simple != nullptr && simple->is_string())
            return chat::segment_message_text(simple->get_ref<const std::string&>());
        return out;
    }
    for (const Json& run : *runs) {
        if (const Json* t = member(&run, "text"); t != nullptr && t->is_string())
            chat::push_text(out, t->get_ref<const std::string&>());
        const Json* emoji = member(&run, "emoji");
        const Json* id = member(emoji, "emojiId");
        if (id == nullptr || !id->is_string() || emojis.empty()) continue;
        const auto& emoji_id = id->get_ref<const std::string&>();
        const auto match = std::find_if(emojis.begin(), emojis.end(), [&](const EmojiEntry& e) { return e.id == emoji_id; });
        if (match == emojis.end()) continue;
        chat::EmoteCatalogEntry entry;
        entry.id = emoji_id;
        entry.label = match->channel_emoji ? "Member emoji" : "Emoji";
        entry.url = match->image;
        entry.member = match->channel_emoji;
        collect_labels(member(emoji, "shortcuts"), entry.aliases);
        collect_labels(member(emoji, "searchTerms"), entry.aliases);
        std::string piece;
        if (!entry.aliases.empty()) {
            piece = entry.aliases.front();
        } else {
            const auto slash = emoji_id.rfind('/');
            piece = slash == std::string::npos ? emoji_id : emoji_id.substr(slash + 1);
        }
        if (out.text.size() + piece.size() <= chat::kMaxChatInputTextBytes) out.text += piece;
        if (out.emotes.size() < chat::kMaxChatInputEmotes) out.emotes.push_back(std::move(entry));
    }
    return out;
}

std::optional<WebChatMessage> chat_message(const Json& item, std::string_view stream_channel_id) {
    if (!item.is_object() || item.size() != 1) return std::nullopt;
    const Json* renderer = member(&item, youtube_web::kTextMessageRenderer);
    if (renderer == nullptr) {
        const Json* membership = member(&item, youtube_web::kMembershipItemRenderer);
        const Json* message = member(membership, "message");
        if (membership != nullptr && membership->is_object() && youtube_web::milestone_months(*membership) &&
            message != nullptr && !message->is_null())
            renderer = membership;
    }
    if (renderer == nullptr || !renderer->is_object()) return std::nullopt;
    for (const char* flag : {"isDeleted", "isPending", "isOptimistic", "isModerated", "autoModerated"}) {
        if (is_true(member(renderer, flag))) return std::nullopt;
    }
    auto id = control_free_text(member(renderer, "id"), 256);
    auto author = control_free_text(member(renderer, "authorExternalChannelId"), 128);
    if (!id || !author || !youtube_web::is_channel_id(*author)) return std::nullopt;
    const auto at = chat_timestamp(member(renderer, "timestampUsec"));
    if (!at) return std::nullopt;
    const AuthorFlags flags = author_flags(*renderer);
    const auto emojis = message_emojis(*renderer, stream_channel_id);
    auto input = message_chat_input(*renderer, emojis);
    auto command = command_text(*renderer);
    if (!command) return std::nullopt;

    WebChatMessage out;
    out.occurred_at = *at;
    out.image_count = emojis.size();
    out.message.id = std::move(*id);
    out.message.author_id = std::move(*author);
    out.message.command = std::move(*command);
    out.message.body = std::move(input);
    out.message.sent_at = std::chrono::time_point_cast<time::PreciseTime::duration>(*at);
    out.message.member = flags.member;
    out.message.moderator = flags.moderator;
    out.images.reserve(emojis.size());
    for (const auto& e : emojis) {
        const bool custom = e.id.find('/') != std::string::npos;
        out.images.push_back(runtime::connectors::EmojiImage{custom ? e.id : e.image, e.image, custom});
    }
    return out;
}

namespace {

std::vector<runtime::connectors::EmojiImage> emoji_images(std::vector<EmojiEntry> emojis) {
    std::vector<runtime::connectors::EmojiImage> out;
    for (auto& e : emojis) {
        // YouTube's own custom emojis are neither the channel's nor standard.
        const bool custom = e.id.find('/') != std::string::npos;
        if (custom && !e.channel_emoji) continue;
        std::string key = custom ? std::move(e.id) : e.image;
        out.push_back(runtime::connectors::EmojiImage{std::move(key), std::move(e.image), custom});
    }
    return out;
}

}  // namespace

std::vector<runtime::connectors::EmojiImage> message_emoji_images(const Json& renderer,
                                                                  std::string_view stream_channel_id) {
    return emoji_images(message_emojis(renderer, stream_channel_id));
}

const Json* kept_paid_message(const Json& raw) {
    const auto kept = youtube_web::renderer_kind(raw);
    return kept && kept->name == youtube_web::kPaidMessageRenderer ? kept->renderer : nullptr;
}

std::vector<CollectedChatEmojis> collect_message_emojis(const Json& renderer, std::string_view stream_channel_id) {
    // A feed time beyond this cannot be held in nanoseconds; nothing it could
    // match was ever sent then.
    constexpr std::int64_t kMaxMicros = std::numeric_limits<std::int64_t>::max() / 1000;
    std::vector<CollectedChatEmojis> out;
    for (auto& entry : emoji_feed_entries(renderer, stream_channel_id)) {
        const auto micros = entry.occurred_at.time_since_epoch().count();
        if (micros > kMaxMicros || micros < -kMaxMicros) continue;
        CollectedChatEmojis collected;
        collected.images = emoji_images(std::move(entry.emojis));
        if (collected.images.empty()) continue;
        collected.id = std::move(entry.message_id);
        collected.author_id = std::move(entry.author_channel_id);
        collected.sent_at = std::chrono::time_point_cast<time::PreciseTime::duration>(entry.occurred_at);
        collected.paid = entry.paid;
        out.push_back(std::move(collected));
    }
    return out;
}

}  // namespace korvanel::connectors::youtube_web_chat
