/*
 * Picks one live broadcast with a chat out of a JSON answer's items and checks it before anything
 * is returned. Items without a text liveChatId are skipped, the latest start wins, and only the
 * winner's ids are checked. The result has three forms: a target, an empty optional when nothing
 * has a chat, or a schema error.
 */
#include <string_view>

#include "connectors/tasks/fields.h"
#include "connectors/youtube_stream.h"
#include "runtime/connectors/addresses.h"

namespace korvanel::connectors::youtube_stream {

namespace {

constexpr std::size_t kMaxLiveChatIdBytes = 4096;

Error schema() { return Error("streamlabs_chat_schema", "streamlabs_chat_schema"); }

const std::string* text_member(const Json& object, std::string_view key) {
    const Json* v = json_member(object, key);
    return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The actual start outranks the scheduled one: planned for 18:00 but begun at 18:07 ranks as
// 18:07. With neither, the empty view sorts before any dated item. The view points into the
// snippet, which must outlive it.
std::string_view start_text(const Json& snippet) {
    if (const auto* actual = text_member(snippet, "actualStartTime")) return *actual;
    if (const auto* scheduled = text_member(snippet, "scheduledStartTime")) return *scheduled;
    return {};
}

}  // namespace

Result<std::optional<LiveBroadcastTarget>> parse_broadcast(const Json& value) {
    const Json* items = value.is_object() ? json_member(value, "items") : nullptr;
    if (items == nullptr || !items->is_array()) return schema();
    const Json* chosen = nullptr;
    std::string_view chosen_start;
    for (const Json& item : *items) {
        const Json* snippet = json_object_member(item, "snippet");
        if (snippet == nullptr || text_member(*snippet, "liveChatId") == nullptr) continue;
        const std::string_view start = start_text(*snippet);
        // Byte order; ">=" so the later of two equal starts wins.
        if (chosen == nullptr || start >= chosen_start) {
            chosen = &item;
            chosen_start = start;
        }
    }
    if (chosen == nullptr) return std::optional<LiveBroadcastTarget>();
    // Only the chosen item is checked: a malformed current broadcast is a
    // fault of the answer, not a reason to poll an older one.
    const Json& snippet = *json_object_member(*chosen, "snippet");
    const std::string* id = text_member(*chosen, "id");
    const std::string* channel = text_member(snippet, "channelId");
    const std::string* chat = text_member(snippet, "liveChatId");
    // The id must come back unchanged, so a whole URL in this field is refused.
    if (id == nullptr || runtime::connectors::addresses::video_id_from_url(*id) != *id) return schema();
    if (channel == nullptr || channel->size() != 24 || !channel->starts_with("UC")) return schema();
    // No null check is needed: the loop skipped items without a text liveChatId.
    if (chat->empty() || chat->size() > kMaxLiveChatIdBytes) return schema();
    return std::optional<LiveBroadcastTarget>(LiveBroadcastTarget{*id, *channel, *chat});
}

}  // namespace korvanel::connectors::youtube_stream
