#include "connectors/youtube_stream.h"
#include "connectors/youtube_web/youtube_web.h"
#include "engine_records/event_seconds.h"
#include "runtime/connectors/supervision.h"

namespace korvanel::connectors::youtube_web {

namespace {

std::optional<std::pair<std::string, Json>> find_stored_renderer(const Json& raw) {
    auto kind = renderer_kind(raw);
    if (!kind) return std::nullopt;
    return std::make_pair(kind->name, *kind->renderer);
}

}  // namespace

std::optional<runtime::MoneyEvent> map_stored_item(const Json& payload) {
    const auto kind = renderer_kind(payload);
    if (!kind) return std::nullopt;
    const Json item = {{kind->name, *kind->renderer}};
    return build_money_event(item);
}

void register_youtube_web_readers() {
    youtube_stream::register_youtube_stream_mappers();
    runtime::connectors::register_payload_mapper("youtube_web", &map_stored_item);
    runtime::WebChatReader reader;
    reader.find_renderer = &find_stored_renderer;
    reader.map_money_item = &build_money_event;
    reader.is_membership_milestone = &is_membership_renderer;
    reader.is_recovered = &is_recovered_event;
    reader.jewel_gift_image = &jewels::gift_event;
    runtime::set_web_chat_reader(reader);
}

}  // namespace korvanel::connectors::youtube_web
