/*
 * Builds the reduced copy of a paid chat item that is kept with its money event. raw_value wraps
 * the renderer, and sanitize_renderer copies a fixed list of keys, passing texts, badges and
 * pictures to their own helpers and dropping everything else. The copy keeps the key names and
 * nesting of the source because stored events are parsed again from it, so a key that such a
 * reader starts to use has to be added here too. Sizes and counts are capped on the way.
 */
#include "connectors/youtube_web/raw_copy.h"

#include <algorithm>

#include "chat/image_url.h"
#include "connectors/youtube_web/chat.h"
#include "connectors/youtube_web/items.h"
#include "connectors/youtube_web/text.h"

namespace korvanel::connectors::youtube_web {

namespace {

constexpr std::size_t kMaxThumbnails = 32;
constexpr std::int64_t kMaxWidth = 2048;
constexpr std::size_t kRawMaxBadges = 16;
constexpr std::size_t kMaxShortcuts = 8;

// A missing, negative or non-integer width counts as 0, and 5000 becomes 2048. Unsigned values are
// tested first, since is_number_integer is true for them too, and are capped before the cast, so a
// huge one cannot turn negative.
std::int64_t clamped_width(const Json* width) {
    if (width == nullptr) return 0;
    if (width->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(width->get<std::uint64_t>(), kMaxWidth));
    if (width->is_number_integer()) {
        const auto w = width->get<std::int64_t>();
        return w < 0 ? 0 : std::min(w, kMaxWidth);
    }
    return 0;
}

Json one_image(const std::string& url) { return Json{{"thumbnails", Json::array({Json{{"url", url}}})}}; }

// A badge label: the text when it reads as a bounded text, "Unknown" for any
// other text; nothing when it is not a text.
std::optional<std::string> badge_label(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return bounded_text(value, 256).value_or("Unknown");
}

// Keeps text and emoji runs in order and skips a run that is neither. A run with a usable `text`
// is kept as text even if it also has an emoji.
Json copy_runs(const Json& runs) {
    Json out = Json::array();
    std::size_t text_bytes = 0;
    for (const Json& run : runs) {
        const Json* text = member(&run, "text");
        if (text != nullptr && text->is_string() && text->get_ref<const std::string&>().size() <= kMaxTextValueBytes) {
            text_bytes += text->get_ref<const std::string&>().size();
            // The limit holds for all text runs together. Going over it gives null for the whole
            // list, not a text cut off in the middle.
            if (text_bytes > kMaxTextValueBytes) return Json(nullptr);
            out.push_back(Json{{"text", *text}});
            continue;
        }
        const Json* emoji = member(&run, "emoji");
        if (emoji == nullptr || !emoji->is_object()) continue;
        const Json* custom = member(emoji, "isCustomEmoji");
        // A flag of another type drops the run, while a null flag counts as absent and is left out
        // of the copy.
        if (custom != nullptr && !custom->is_null() && !custom->is_boolean()) continue;
        Json copy = Json::object();
        const auto id = bounded_text(member(emoji, "emojiId"), 256);
        if (id) copy["emojiId"] = *id;
        if (custom != nullptr && custom->is_boolean()) copy["isCustomEmoji"] = *custom;
        if (const Json* shortcuts = member(emoji, "shortcuts"); shortcuts != nullptr && shortcuts->is_array()) {
            Json kept = Json::array();
            for (std::size_t i = 0; i < shortcuts->size() && i < kMaxShortcuts; ++i) {
                if (auto s = bounded_text(&(*shortcuts)[i], 256)) kept.push_back(*s);
            }
            copy["shortcuts"] = std::move(kept);
        }
        if (id) {
            // The image needs the emoji id. An emoji without a bounded id is still kept, with its
            // flag and shortcuts but no picture.
            if (auto url = youtube_web_chat::emoji_image_url(*emoji, *id, is_true(custom))) copy["image"] = one_image(*url);
        }
        out.push_back(Json{{"emoji", std::move(copy)}});
    }
    return out;
}

}  // namespace

std::optional<Thumbnail> read_image_url(const Json& entry) {
    const Json* url = member(&entry, "url");
    if (url == nullptr || !url->is_string()) return std::nullopt;
    const auto& text = url->get_ref<const std::string&>();
    if (text.size() > chat::kMaxImageUrlBytes) return std::nullopt;
    // A URL that starts with "//" has no scheme, so "https:" is put in front. Validation runs on
    // the completed text, which is the one returned.
    std::string completed = text.rfind("//", 0) == 0 ? "https:" + text : text;
    if (!chat::validate_image_url(completed)) return std::nullopt;
    return Thumbnail{std::move(completed), clamped_width(member(&entry, "width"))};
}

std::optional<Thumbnail> best_thumbnail(const Json* value) {
    const Json* list = member(value, "thumbnails");
    if (list == nullptr || !list->is_array() || list->empty() || list->size() > kMaxThumbnails) return std::nullopt;
    std::optional<Thumbnail> best;
    for (const Json& entry : *list) {
        auto read = read_image_url(entry);
        // With >= the later entry wins a tie: widths 32, 64, 64 give the third. This also picks
        // the last valid entry when no widths are given, or when several reach the 2048 cap.
        if (read && (!best || read->width >= best->width)) best = std::move(read);
    }
    return best;
}

// A usable `simpleText` wins over `runs`; one that is too long is passed over and the runs are
// tried. Null means that neither could be kept.
Json sanitize_text(const Json& value) {
    if (!value.is_object()) return Json(nullptr);
    if (const Json* simple = member(&value, "simpleText");
        simple != nullptr && simple->is_string() && simple->get_ref<const std::string&>().size() <= kMaxTextValueBytes)
        return Json{{"simpleText", *simple}};
    const Json* runs = member(&value, "runs");
    if (runs == nullptr || !runs->is_array() || runs->size() > kMaxRuns) return Json(nullptr);
    Json copied = copy_runs(*runs);
    // Passes the null on as it is, so that the result is not an object whose `runs` is null.
    if (copied.is_null()) return copied;
    return Json{{"runs", std::move(copied)}};
}

std::optional<Json> sanitize_badge(const Json& entry) {
    const Json* badge = member(&entry, "liveChatAuthorBadgeRenderer");
    if (badge == nullptr || !badge->is_object()) return std::nullopt;
    Json out = Json::object();
    if (const Json* icon = member(badge, "icon"); icon != nullptr && !icon->is_null()) {
        // An icon whose type cannot be read still leaves a mark, "UNKNOWN", so the badge is not
        // mistaken for one without an icon.
        out["icon"] = Json{{"iconType", bounded_text(member(icon, "iconType"), 64).value_or("UNKNOWN")}};
    }
    if (auto thumb = best_thumbnail(member(badge, "customThumbnail"))) out["customThumbnail"] = one_image(thumb->url);
    if (auto tooltip = badge_label(member(badge, "tooltip"))) out["tooltip"] = *tooltip;
    const Json* label = member(member(member(badge, "accessibility"), "accessibilityData"), "label");
    if (auto text = badge_label(label)) out["accessibility"] = Json{{"accessibilityData", Json{{"label", *text}}}};
    return Json{{"liveChatAuthorBadgeRenderer", std::move(out)}};
}

// `top_level` limits the recursion to one step: the gift header is copied by this same function
// with false, so a header inside that header is not followed.
Json sanitize_renderer(const Json& renderer, bool top_level) {
    Json out = Json::object();
    if (!renderer.is_object()) return out;
    for (const char* key : {"id", "timestampUsec", "authorExternalChannelId", "currency", "amountMicros"}) {
        if (auto text = bounded_text(member(&renderer, key), 256)) out[key] = *text;
    }
    for (const char* key : {"authorIsChatSponsor", "authorIsChatModerator", "authorIsChatOwner"}) {
        if (const Json* flag = member(&renderer, key); flag != nullptr && flag->is_boolean()) out[key] = *flag;
    }
    if (const Json* badges = member(&renderer, "authorBadges");
        badges != nullptr && badges->is_array() && badges->size() <= kRawMaxBadges) {
        Json kept = Json::array();
        for (const Json& badge : *badges) {
            if (auto copy = sanitize_badge(badge)) kept.push_back(std::move(*copy));
        }
        out["authorBadges"] = std::move(kept);
    }
    for (const char* key : {"authorName", "message", "purchaseAmountText", "headerPrimaryText", "headerSubtext"}) {
        // A text that is present but cannot be kept is stored as null, whereas the other groups
        // leave out a key they cannot copy.
        if (const Json* text = member(&renderer, key)) out[key] = sanitize_text(*text);
    }
    for (const char* key : {"authorPhoto", "sticker"}) {
        if (auto thumb = best_thumbnail(member(&renderer, key))) out[key] = one_image(thumb->url);
    }
    if (top_level) {
        const Json* header = member(member(&renderer, "header"), "liveChatSponsorshipsHeaderRenderer");
        if (header != nullptr && header->is_object()) {
            Json copy = sanitize_renderer(*header, false);
            // gift_purchase reads the count from this text, and the key list above does not
            // include it, so it is added for the header here.
            if (const Json* primary = member(header, "primaryText")) copy["primaryText"] = sanitize_text(*primary);
            out["header"] = Json{{"liveChatSponsorshipsHeaderRenderer", std::move(copy)}};
        }
    }
    return out;
}

// Gives null for an item that is not of a paid kind. The two keys under `youtubeWeb` are the ones
// renderer_kind looks up, so both sides must change together.
Json raw_value(const Json& item) {
    const auto paid = paid_item_renderer(item);
    if (!paid) return Json(nullptr);
    return Json{{"youtubeWeb", Json{{"rendererType", paid->name}, {"renderer", sanitize_renderer(*paid->renderer, true)}}}};
}

}  // namespace korvanel::connectors::youtube_web
