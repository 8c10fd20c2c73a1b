#include "connectors/youtube_web/responses.h"

#include "connectors/youtube_web/items.h"
#include "connectors/youtube_web/text.h"
#include "connectors/youtube_web/urls.h"
#include "core/ids.h"

namespace korvanel::connectors::youtube_web_browser {

namespace {

Error schema_changed() {
    return Error("youtube_web_schema_changed", "YouTube live chat response is not in the expected form");
}

}  // namespace

bool is_live_chat_request_url(std::string_view text) {
    const auto url = runtime::connectors::parse_url(text);
    return url && url->scheme == "https" && url->host == runtime::connectors::kYoutubeWwwHost &&
           url->userinfo.empty() && !youtube_web::has_port(*url) && !url->fragment &&
           url->path == "/youtubei/v1/live_chat/get_live_chat";
}

Result<Json> parse_chat_response(Json result) {
    if (!result.is_object()) return schema_changed();
    auto body = result.find("body");
    if (body == result.end() || !body->is_string()) return schema_changed();
    std::string text = std::move(body->get_ref<std::string&>());
    if (text.size() > kMaxEncodedBodyBytes) return schema_changed();
    if (youtube_web::is_true(youtube_web::member(&result, "base64Encoded"))) {
        auto decoded = base64_decode(text);
        if (!decoded.ok()) return schema_changed();
        text = std::move(*decoded);
    }
    result = Json();
    if (text.size() > kMaxBodyBytes) return schema_changed();
    auto parsed = parse_peer_json(text, kMaxBodyDepth);
    if (!parsed.ok()) return schema_changed();
    Json* renderer = const_cast<Json*>(youtube_web::find_live_chat_renderer(*parsed));
    if (renderer == nullptr) return schema_changed();
    if (youtube_web::is_true(youtube_web::member(renderer, "isReplay"))) {
        return Error("youtube_web_chat_disabled", "YouTube live chat is a replay");
    }
    Json actions = Json::array();
    if (auto a = renderer->find("actions"); a != renderer->end() && a->is_array()) actions = std::move(*a);
    Json continuations = Json::array();
    if (auto c = renderer->find("continuations"); c != renderer->end() && c->is_array() && !c->empty())
        continuations.push_back(Json{{"browserNativeContinuation", true}});
    Json inner = Json::object();
    inner["actions"] = std::move(actions);
    inner["isReplay"] = false;
    inner["continuations"] = std::move(continuations);
    return Json{{"continuationContents", Json{{"liveChatContinuation", std::move(inner)}}}};
}

}  // namespace korvanel::connectors::youtube_web_browser

namespace korvanel::connectors::youtube_web {

const Json* find_live_chat_renderer(const Json& response) {
    const Json* first = member(member(&response, "continuationContents"), "liveChatContinuation");
    if (first != nullptr && first->is_object()) return first;
    const Json* second = member(member(&response, "contents"), "liveChatRenderer");
    if (second != nullptr && second->is_object()) return second;
    return nullptr;
}

}  // namespace korvanel::connectors::youtube_web

namespace korvanel::connectors::tasks::youtube_web {

namespace {

using connectors::youtube_web::is_true;
using connectors::youtube_web::member;

bool pending(const Json* object) {
    return is_true(member(object, "isPending")) || is_true(member(object, "isOptimistic"));
}

}  // namespace

bool is_self_replacement(const std::optional<std::string>& target_id, const Json& replacement) {
    if (!target_id) return false;
    const Json* message = member(&replacement, connectors::youtube_web::kTextMessageRenderer);
    if (message == nullptr || !message->is_object()) return false;
    const auto id = connectors::youtube_web::valid_short_text(member(message, "id"));
    return id && *id == *target_id;
}

const Json* read_chat_actions(const Json& action) {
    if (pending(&action)) return nullptr;
    const Json* add = member(&action, "addChatItemAction");
    if (add != nullptr && pending(add)) return nullptr;
    if (const Json* item = member(add, "item"); item != nullptr && item->is_object()) return item;
    if (const Json* replace = member(&action, "replaceChatItemAction"); replace != nullptr && !pending(replace)) {
        const Json* item = member(replace, "replacementItem");
        if (item != nullptr && item->is_object() && item->size() == 1 &&
            is_self_replacement(connectors::youtube_web::valid_short_text(member(replace, "targetItemId")), *item))
            return item;
        return nullptr;
    }
    const Json* banner = member(
        member(member(member(&action, "addBannerToLiveChatCommand"), "bannerRenderer"), "liveChatBannerRenderer"),
        "contents");
    const Json* gift = member(banner, connectors::youtube_web::kGiftPurchaseRenderer);
    if (banner != nullptr && banner->is_object() && gift != nullptr && gift->is_object()) return banner;
    return nullptr;
}

}  // namespace korvanel::connectors::tasks::youtube_web
