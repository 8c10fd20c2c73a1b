// The reduced copy of a chat renderer that every YouTube web money event
// keeps in `raw`: exactly the members the event builders read, each bounded,
// so the raw log and replay can rebuild the event, and a stored copy stays
// small whatever YouTube sends. Also the readers of YouTube's image lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace korvanel::connectors::youtube_web {

struct Thumbnail {
    std::string url;
    std::int64_t width = 0;  // 0..2048
};

// One {"url", "width"} entry: a url of at most 2,048 bytes ("//" completed
// with "https:") that the chat image check accepts; a width that is not a
// non-negative integer counts as 0, one above 2,048 as 2,048.
std::optional<Thumbnail> read_image_url(const Json& entry);
// The widest readable entry of the value's 1..32 `thumbnails` (the later one
// on a tie).
std::optional<Thumbnail> best_thumbnail(const Json* value);

// A text value reduced to {"simpleText"} or {"runs": [...]} of text runs and
// emoji runs; null when it is not a usable text value.
Json sanitize_text(const Json& value);
// {"liveChatAuthorBadgeRenderer": {icon, customThumbnail, tooltip,
// accessibility}} for an entry with that renderer; none otherwise.
std::optional<Json> sanitize_badge(const Json& entry);
// The members the builders read; a renderer that is not an object gives {}.
Json sanitize_renderer(const Json& renderer, bool top_level);
// {"youtubeWeb": {"rendererType", "renderer"}} of a paid item; null for any
// other item.
Json raw_value(const Json& item);

}  // namespace korvanel::connectors::youtube_web
