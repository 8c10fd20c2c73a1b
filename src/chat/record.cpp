/*
 * Builds chat records from provider JSON and collects the emoji images of a comment's HTML. Both
 * builders read fields through small helpers that pass null along, give up at the first rule a
 * message breaks, and fill the record only once its required fields are known. The emoji reader
 * walks the comment tag by tag, sending the text between tags and the alt text of images through
 * add_standard, while marked channel emojis get a checked URL of their own. The compiled patterns
 * are function statics shared by later calls.
 */
#include "chat/record.h"

#include <map>

#include <re2/re2.h>

#include "chat/emoji.h"
#include "chat/image_url.h"
#include "chat/tokenizer.h"
#include "core/crypto.h"
#include "core/fatal.h"
#include "core/text.h"

namespace korvanel::chat {

namespace {

// Null in gives null out, so lookups can be nested without a check at each level. The result
// points into the given JSON and must not outlive it.
const Json* member(const Json* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// Strict: the text "true" or the number 1 counts as false, like a missing field.
bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

const std::string* text_of(const Json* value) {
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The limit counts bytes, not characters. Empty text is treated like a missing field, and overlong
// text is refused rather than cut.
std::optional<std::string> sized_text(const Json* value, std::size_t max) {
    const std::string* text = text_of(value);
    if (text == nullptr || text->empty() || text->size() > max) return std::nullopt;
    return *text;
}

// Byte patterns: a tag may hold any bytes, malformed UTF-8 included.
RE2::Options byte_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    // A bad pattern is reported by compiled() instead of RE2's own log.
    options.set_log_errors(false);
    return options;
}

const RE2& compiled(const RE2& pattern) {
    if (!pattern.ok()) KV_FATAL("chat emoji pattern does not compile: " + pattern.error());
    return pattern;
}

// A tag holds 1 to 4,096 bytes between its brackets. RE2 repeats at most
// 1,000 times, so the bound is checked on the match: a longer run is text.
constexpr std::size_t kMaxTagInnerBytes = 4096;

// The group spans the brackets too, so the caller gets the complete tag and can work out where it
// starts and ends. "<>" does not match and stays text.
const RE2& tag_pattern() {
    static const RE2 pattern("(<[^<>]+>)", byte_options());
    return compiled(pattern);
}

// Group 1 is the name, group 2 a double-quoted value, group 3 a single-quoted one. The leading
// whitespace keeps the tag's own name from being read as an attribute; attributes without a quoted
// value are not reported.
const RE2& attribute_pattern() {
    static const RE2 pattern(R"re(\s([a-zA-Z-]+)\s*=\s*(?:"([^"]*)"|'([^']*)'))re", byte_options());
    return compiled(pattern);
}

// The attributes of one tag by lower-cased name; nothing when a name occurs twice.
std::optional<std::map<std::string, std::string>> tag_attributes(std::string_view tag) {
    std::map<std::string, std::string> out;
    re2::StringPiece input(tag.data(), tag.size());
    re2::StringPiece name, double_quoted, single_quoted;
    const RE2& pattern = attribute_pattern();
    while (RE2::FindAndConsume(&input, pattern, &name, &double_quoted, &single_quoted)) {
        std::string key = korvanel::text::ascii_lower(name);
        // Tests the pointer, not the length: a group that took no part in the match has null data,
        // while an empty value as in alt="" has a position in the tag.
        const re2::StringPiece& value = double_quoted.data() != nullptr ? double_quoted : single_quoted;
        // Names are lower-cased first, so "SRC" beside "src" is a duplicate. read_image_tag then
        // ignores the whole tag.
        if (!out.emplace(std::move(key), std::string(value)).second) return std::nullopt;
    }
    return out;
}

// Repeats are kept, so an emoji reported twice counts twice towards the image limit.
void add_standard(std::vector<EmojiImage>& out, std::string_view text) {
    for (auto& url : find_standard_emojis(text)) out.push_back(EmojiImage{url, url, false});
}

// The order of the tests decides what an image becomes: gift pictures give nothing, marked channel
// emojis give their own image, and the rest are read by alt text. A channel emoji with no usable
// URL is dropped and does not fall back to its alt text.
void read_image_tag(std::vector<EmojiImage>& out, std::string_view tag) {
    const auto attributes = tag_attributes(tag);
    if (!attributes) return;
    const auto get = [&](const char* name) -> const std::string* {
        const auto it = attributes->find(name);
        return it == attributes->end() ? nullptr : &it->second;
    };
    if (const std::string* css = get("class"); css != nullptr && css->find("gift") != std::string::npos) return;
    if (const std::string* custom = get("data-custom-emoji"); custom != nullptr && *custom == "true") {
        const std::string* source = get("data-src");
        // An empty "data-src" counts as absent, so "src" is used in its place.
        if (source == nullptr || source->empty()) source = get("src");
        if (source == nullptr) return;
        auto url = validate_image_url(*source);
        if (!url) return;
        // The key is hashed from the validated URL, so the same URL gets the same key in later
        // messages.
        out.push_back(EmojiImage{"onecomme:" + crypto::sha256_hex(*url), *url, true});
        return;
    }
    if (const std::string* alt = get("alt")) add_standard(out, *alt);
}

// A missing field, a value that is no string and an unparseable time all give nothing, which makes
// both builders refuse the message.
std::optional<time::PreciseTime> rfc3339(const Json* value) {
    const std::string* text = text_of(value);
    if (text == nullptr) return std::nullopt;
    auto at = time::parse_rfc3339(*text);
    if (!at.ok()) return std::nullopt;
    return at.value();
}

}  // namespace

// Trimming and lower-casing come before the validity test, so "  !Hi " is tested as "!hi". Letters
// outside ASCII keep their case.
std::string command_of(std::string_view text) {
    std::string command = korvanel::text::ascii_lower(text::trim_unicode(text));
    if (!is_valid_command_name(command)) command.clear();
    return command;
}

std::optional<ProviderChatMessage> parse_onecomme_comment(const Json& packet) {
    if (!packet.is_object()) return std::nullopt;
    const std::string* service = text_of(member(&packet, "service"));
    if (service == nullptr || *service != "youtube") return std::nullopt;
    const Json* data = member(&packet, "data");
    if (data == nullptr || !data->is_object()) return std::nullopt;
    if (is_true(member(data, "hasGift"))) return std::nullopt;
    // An empty giftType means no gift, and below, a membership that is null rather than an object
    // does not exclude the comment.
    if (const std::string* gift = text_of(member(data, "giftType")); gift != nullptr && !gift->empty()) return std::nullopt;
    if (const Json* membership = member(data, "membership"); membership != nullptr && membership->is_object())
        return std::nullopt;
    // A system notice is never chat, whether its mark sits in the comment or
    // beside it in the packet.
    for (const Json* holder : {data, &packet}) {
        if (const std::string* type = text_of(member(member(holder, "meta"), "type")); type != nullptr && *type == "system")
            return std::nullopt;
    }
    if (is_true(member(data, "autoModerated"))) return std::nullopt;
    auto id = sized_text(member(data, "id"), kMaxMessageIdBytes);
    auto author = sized_text(member(data, "userId"), kMaxAuthorIdBytes);
    auto at = rfc3339(member(data, "timestamp"));
    const std::string* comment = text_of(member(data, "comment"));
    // An empty comment is still accepted, but a missing one is not. The size is checked before the
    // comment is tokenized.
    if (!id || !author || !at || comment == nullptr || comment->size() > kMaxCommentBytes) return std::nullopt;
    ProviderChatMessage out;
    out.id = std::move(*id);
    out.author_id = std::move(*author);
    out.command = command_of(*comment);
    out.body = tokenize_message(packet);
    out.sent_at = *at;
    out.member = is_true(member(data, "isMember"));
    out.moderator = is_true(member(data, "isModerator")) || is_true(member(data, "isOwner"));
    return out;
}

std::optional<ProviderChatMessage> parse_youtube_chat_message(const Json& message) {
    const Json* snippet = member(&message, "snippet");
    const std::string* type = text_of(member(snippet, "type"));
    if (type == nullptr || *type != "textMessageEvent") return std::nullopt;
    // A text message without its text still counts, as an empty one.
    static const std::string kNoText;
    const std::string* text = text_of(member(member(snippet, "textMessageDetails"), "messageText"));
    if (text == nullptr) text = &kNoText;
    std::string candidate = korvanel::text::ascii_lower(text::trim_unicode(*text));
    // Measured after trimming, so surrounding whitespace does not count. Text over the limit loses
    // the whole message, not just its command.
    if (candidate.size() > kMaxCommandCandidateBytes) return std::nullopt;
    auto id = sized_text(member(&message, "id"), kMaxMessageIdBytes);
    const Json* author = member(&message, "authorDetails");
    auto author_id = sized_text(member(author, "channelId"), kMaxAuthorIdBytes);
    // The snippet's channel id steps in when authorDetails has none that is a non-empty string
    // within the limit.
    if (!author_id) author_id = sized_text(member(snippet, "authorChannelId"), kMaxAuthorIdBytes);
    auto at = rfc3339(member(snippet, "publishedAt"));
    if (!id || !author_id || !at) return std::nullopt;
    ProviderChatMessage out;
    out.id = std::move(*id);
    out.author_id = std::move(*author_id);
    if (is_valid_command_name(candidate)) out.command = std::move(candidate);
    // The body takes the text as sent, with its case and outer whitespace; only the command uses
    // the trimmed, lower-cased copy.
    out.body = segment_message_text(*text);
    out.sent_at = *at;
    out.member = is_true(member(author, "isChatSponsor"));
    out.moderator = is_true(member(author, "isChatModerator")) || is_true(member(author, "isChatOwner"));
    return out;
}

std::vector<EmojiImage> extract_message_emojis(const Json& packet) {
    std::vector<EmojiImage> out;
    const std::string* service = text_of(member(&packet, "service"));
    const std::string* comment = text_of(member(member(&packet, "data"), "comment"));
    if (service == nullptr || *service != "youtube" || comment == nullptr || comment->size() > kMaxCommentBytes)
        return out;
    re2::StringPiece input(comment->data(), comment->size());
    re2::StringPiece tag;
    // Start of the text not yet read for emojis. For "Hi <b>yo</b>" the first tag begins at 3, so
    // "Hi " is read and this moves to 6; the next tag begins at 8, which yields "yo".
    std::size_t text_start = 0;
    const RE2& pattern = tag_pattern();
    // Going on while the count is at most the limit lets it pass 200, which tells an exactly full
    // message from one with too many.
    while (out.size() <= kMaxMessageImages && RE2::FindAndConsume(&input, pattern, &tag)) {
        // The 2 is for the brackets. As text_start stays put, the overlong run is read as plain
        // text together with what follows it.
        if (tag.size() > kMaxTagInnerBytes + 2) continue;
        const auto tag_start = static_cast<std::size_t>(tag.data() - comment->data());
        // The text before a tag is added ahead of the tag's own image, which keeps document order.
        add_standard(out, std::string_view(*comment).substr(text_start, tag_start - text_start));
        text_start = tag_start + tag.size();
        const std::string_view tag_text(tag.data(), tag.size());
        // Other tags add nothing themselves; they only separate the text around them.
        if (tag_text.starts_with("<img ")) read_image_tag(out, tag_text);
    }
    if (out.size() <= kMaxMessageImages) add_standard(out, std::string_view(*comment).substr(text_start));
    // Tested after the tail as well, since one call of add_standard can add several images. Too
    // many gives an empty list, not the first 200.
    if (out.size() > kMaxMessageImages) out.clear();
    return out;
}

}  // namespace korvanel::chat
