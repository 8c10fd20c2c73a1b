#include "chat/tokenizer.h"

#include <re2/re2.h>

#include "chat/emoji.h"
#include "chat/image_url.h"
#include "chat/record.h"
#include "core/fatal.h"

namespace korvanel::chat {

namespace {

const RE2& tokenizer_tag_pattern() {
    static const RE2 pattern = [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);  // any byte but ">" inside a tag
        options.set_log_errors(false);
        return RE2("(<[^>]*>)", options);
    }();
    // RE2 has no copy: the lambda above returns by guaranteed elision.
    if (!pattern.ok()) KV_FATAL("chat tag pattern does not compile: " + pattern.error());
    return pattern;
}

void add_tag_emotes(ChatInput& input, const Json& comment, std::string_view tag) {
    Json one_tag = Json::object();
    const auto service = comment.find("service");
    one_tag["service"] = service == comment.end() ? Json(nullptr) : *service;
    one_tag["data"] = Json{{"comment", std::string(tag)}};
    for (const auto& image : extract_message_emojis(one_tag)) {
        if (input.emotes.size() >= kMaxChatInputEmotes) break;
        auto url = validate_image_url(image.url);
        if (!url) continue;
        input.emotes.push_back(EmoteCatalogEntry{image.key, image.custom ? "Member emoji" : "Emoji", std::move(*url),
                                                 image.custom, {}});
    }
}

}  // namespace

void push_text(ChatInput& input, std::string_view piece) {
    if (input.text.size() + piece.size() > kMaxChatInputTextBytes) return;
    input.text.append(piece);
    if (input.emotes.size() >= kMaxChatInputEmotes) return;
    for (auto& token : segment_message_text(piece).emotes) {
        if (input.emotes.size() >= kMaxChatInputEmotes) break;
        input.emotes.push_back(std::move(token));
    }
}

ChatInput tokenize_message(const Json& comment) {
    ChatInput input;
    if (!comment.is_object()) return input;
    const auto data = comment.find("data");
    if (data == comment.end() || !data->is_object()) return input;
    const auto text = data->find("comment");
    if (text == data->end() || !text->is_string()) return input;
    const std::string& html = text->get_ref<const std::string&>();
    if (html.size() > kMaxChatInputTextBytes) return input;
    re2::StringPiece rest(html.data(), html.size());
    re2::StringPiece tag;
    std::size_t piece_start = 0;
    while (RE2::FindAndConsume(&rest, tokenizer_tag_pattern(), &tag)) {
        const auto tag_start = static_cast<std::size_t>(tag.data() - html.data());
        push_text(input, decode_html_entities(std::string_view(html).substr(piece_start, tag_start - piece_start)));
        piece_start = tag_start + tag.size();
        if (input.emotes.size() < kMaxChatInputEmotes) add_tag_emotes(input, comment, std::string_view(tag.data(), tag.size()));
    }
    push_text(input, decode_html_entities(std::string_view(html).substr(piece_start)));
    return input;
}

}  // namespace korvanel::chat
