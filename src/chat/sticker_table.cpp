#include "chat/sticker_table.h"

#include "core/text.h"

namespace korvanel::chat {

namespace {

// The stickers whose ids the chat readers meet most; the rest of YouTube's
// set is looked for in the payload's own image members first.
constexpr std::string_view kList = R"kvstickers(emoji_heart_face,https://yt3.ggpht.com/stickers/emoji_heart_face.png
emoji_angry_face,https://yt3.ggpht.com/stickers/emoji_angry_face.png
emoji_party_face,https://yt3.ggpht.com/stickers/emoji_party_face.png
biggest_fans_blush_v2,https://yt3.ggpht.com/stickers/biggest_fans_blush_v2.png
bushiba_goodbye_ko,https://yt3.ggpht.com/stickers/bushiba_goodbye_ko.png
pearfect_love,https://yt3.ggpht.com/stickers/pearfect_love.png
youtube_object_yum,https://yt3.ggpht.com/stickers/youtube_object_yum.png
hi_wave,https://yt3.ggpht.com/stickers/hi_wave.png
)kvstickers";

std::unordered_map<std::string, std::string> parse_list() {
    std::unordered_map<std::string, std::string> table;
    std::string_view rest = kList;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string line = text::trim_unicode(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        table.emplace(line.substr(0, comma), line.substr(comma + 1));
    }
    return table;
}

}  // namespace

std::string_view youtube_sticker_list_text() { return kList; }

const std::unordered_map<std::string, std::string>& youtube_sticker_images() {
    static const auto table = parse_list();
    return table;
}

const std::string* youtube_sticker_image_url(std::string_view sticker_id) {
    const auto& table = youtube_sticker_images();
    const auto it = table.find(std::string(sticker_id));
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace korvanel::chat
