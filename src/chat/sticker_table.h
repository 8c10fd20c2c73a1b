// The YouTube sticker image table: YouTube's own ids of its super stickers
// and emoji art, each with the https address of its image. Built once, on
// first use, from the embedded list (one line per sticker: id, a comma, the
// URL; each line trimmed, split at its first comma), then shared read-only
// by every thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace korvanel::chat {

// The embedded list as one text.
std::string_view youtube_sticker_list_text();
// The table; ids are compared exactly.
const std::unordered_map<std::string, std::string>& youtube_sticker_images();
// The image URL of a sticker id, or null.
const std::string* youtube_sticker_image_url(std::string_view sticker_id);

}  // namespace korvanel::chat
