/*
 * Reads jewel gifts in both directions. parse_gift checks a live item and builds an event with a
 * small raw copy of just the fields it read; gift_event runs parse_gift on that copy again and
 * compares the result with the stored event. What parse_gift writes must therefore stay readable
 * by parse_gift itself, or gifts already stored lose their picture.
 */
#include "connectors/youtube_web/jewels.h"

#include "chat/image_url.h"
#include "connectors/youtube_web/items.h"
#include "connectors/youtube_web/text.h"
#include "core/text.h"

namespace korvanel::connectors::youtube_web::jewels {

namespace {

// Checked before the list is copied into a vector, which bounds that work.
constexpr std::size_t kMaxSources = 32;

// Absent or the boolean false: a null or any other value refuses the gift.
bool absent_or_false(const Json* value) { return value == nullptr || (value->is_boolean() && !value->get<bool>()); }

const Json* content_of(const Json& view, const char* key) { return member(member(&view, key), "content"); }

}  // namespace

std::optional<runtime::MoneyEvent> parse_gift(const Json& item, runtime::Instant occurred_at) {
    // The gift must be the item's only member, which is also the form gift_event rebuilds.
    if (!item.is_object() || item.size() != 1) return std::nullopt;
    const Json* view = member(&item, kJewelGiftViewModel);
    if (view == nullptr || !view->is_object()) return std::nullopt;
    for (const char* flag : {"isPending", "isOptimistic", "isDeleted"}) {
        if (!absent_or_false(member(view, flag))) return std::nullopt;
    }
    auto id = bounded_text(member(view, "id"), 256);
    if (!id || has_white_space(*id)) return std::nullopt;
    auto name = bounded_text(content_of(*view, "authorName"), 512);
    auto text = bounded_text(content_of(*view, "text"), 512);
    if (!name || !text) return std::nullopt;
    // The trimmed name goes into both the event and the raw copy, so parsing the copy again gives
    // the same donor name.
    const std::string donor = text::trim_unicode(*name);
    const Json* sources = member(member(view, "giftImage"), "sources");
    if (sources == nullptr || !sources->is_array() || sources->size() > kMaxSources) return std::nullopt;
    const auto image = chat::widest_gift_image(sources->get<std::vector<Json>>());
    if (!image) return std::nullopt;

    runtime::MoneyEvent e;
    e.source = "youtube";
    e.type = runtime::MoneyEventType::super_sticker;
    e.external_id = *id;
    e.donor.name = donor;
    e.message = *text;
    e.quantity = 1;
    e.occurred_at = occurred_at;
    // The copy keeps the nesting parse_gift reads, but only one picture source, the chosen one,
    // and only its URL.
    Json renderer = {{"id", *id},
                     {"authorName", {{"content", donor}}},
                     {"text", {{"content", *text}}},
                     {"giftImage", {{"sources", Json::array({Json{{"url", image->url}}})}}}};
    e.raw = Json{{"youtubeWeb", Json{{"rendererType", kJewelGiftViewModel},
                                     {"timestampOrigin", "received"},
                                     {"renderer", std::move(renderer)}}}};
    return e;
}

std::optional<std::string> gift_event(const runtime::MoneyEvent& event) {
    // parse_gift sets a quantity of 1 and leaves the two money fields alone, so an event that
    // differs in any of these is not a jewel gift. The type alone would not tell, since paid
    // stickers share it.
    if (event.source != "youtube" || event.type != runtime::MoneyEventType::super_sticker || event.quantity != 1 ||
        event.original_money || event.vnd_snap_hint)
        return std::nullopt;
    const Json* web = member(&event.raw, "youtubeWeb");
    const Json* type = member(web, "rendererType");
    const Json* origin = member(web, "timestampOrigin");
    if (type == nullptr || *type != Json(kJewelGiftViewModel) || origin == nullptr || *origin != Json("received") ||
        is_true(member(web, "recovered")))
        return std::nullopt;
    const Json* renderer = member(web, "renderer");
    if (renderer == nullptr) return std::nullopt;
    // Wraps the kept renderer in its one-member item again so that parse_gift applies all its
    // checks to it.
    const Json item = {{std::string(kJewelGiftViewModel), *renderer}};
    const auto rebuilt = parse_gift(item, event.occurred_at);
    // Any edit of id, donor name or message after storing breaks the match. A donor id also
    // refuses the event, because parse_gift never sets one.
    if (!rebuilt || rebuilt->external_id != event.external_id || rebuilt->donor.name != event.donor.name ||
        rebuilt->message != event.message || event.donor.id)
        return std::nullopt;
    // The URL comes from the rebuilt copy and not from the stored one, so it is the picture that
    // widest_gift_image has just accepted.
    const Json* sources = member(member(member(member(&rebuilt->raw, "youtubeWeb"), "renderer"), "giftImage"), "sources");
    if (sources == nullptr || !sources->is_array() || sources->empty()) return std::nullopt;
    const Json* url = member(&(*sources)[0], "url");
    if (url == nullptr || !url->is_string()) return std::nullopt;
    return url->get<std::string>();
}

}  // namespace korvanel::connectors::youtube_web::jewels
