/*
 * Each WebSocket text received passes through one function that logs it, decides from the script
 * whether to stay silent, refuse or answer, and returns the texts to send back. The script, the
 * log and the item counter are shared by the test and the socket's handler, so every access to
 * them takes the same mutex. A test changes the script before the request it should affect and
 * reads the log back as a copy.
 */
#include "vts_stand_in.h"

#include <algorithm>

namespace korvanel::testing {

VtsStandIn::VtsStandIn() : socket_(std::nullopt, [](const std::string&) { return StandInHttpAnswer{404, ""}; }) {
    socket_.on_message([this](const std::string& text) { return answer(text); });
}

void VtsStandIn::script(const std::function<void(Script&)>& change) {
    std::lock_guard lock(mutex_);
    change(script_);
}

std::vector<Json> VtsStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<Json> VtsStandIn::requests_of(const std::string& type) const {
    std::vector<Json> out;
    // requests() locks and returns a copy, so the filter runs unlocked. Taking mutex_ here as well
    // would deadlock, because std::mutex is not recursive.
    for (auto& r : requests()) {
        if (r.value("messageType", "") == type) out.push_back(r);
    }
    return out;
}

std::vector<std::string> VtsStandIn::answer(const std::string& text) {
    Json request = Json::parse(text, nullptr, false);
    std::lock_guard lock(mutex_);
    // Parsing without exceptions yields a discarded value for bad text. It is logged before the
    // object check, so malformed messages appear in the log but get no reply.
    log_.push_back(request);
    if (!request.is_object()) return {};
    const std::string type = request.value("messageType", "");
    const std::string id = request.value("requestID", "");
    const Json data = request.value("data", Json::object());
    if (std::find(script_.silent.begin(), script_.silent.end(), type) != script_.silent.end()) return {};
    auto reply = [&](std::string kind, Json body) {
        return write_sorted(Json{{"apiName", "VTubeStudioPublicAPI"},
                                 {"apiVersion", "1.0"},
                                 {"requestID", id},
                                 {"messageType", std::move(kind)},
                                 {"data", std::move(body)}});
    };
    // The silence check comes first, so a type listed both as silent and as an error gets no reply
    // at all.
    if (const auto e = script_.api_errors.find(type); e != script_.api_errors.end()) {
        return {reply("APIError", Json{{"errorID", e->second}, {"message", "refused by the script"}})};
    }
    std::string response = type;
    // Only the last "Request" is replaced, 7 characters long: "ItemLoadRequest" becomes
    // "ItemLoadResponse". A type without it is echoed unchanged.
    if (const auto at = response.rfind("Request"); at != std::string::npos) response.replace(at, 7, "Response");
    Json out = Json::object();
    if (type == "AuthenticationTokenRequest") {
        out = {{"authenticationToken", script_.token}};
    } else if (type == "AuthenticationRequest") {
        out = {{"authenticated", script_.authenticated && data.value("authenticationToken", "") == script_.token},
               {"reason", "scripted"}};
    } else if (type == "PermissionRequest") {
        out = {{"grantSuccess", script_.images_granted},
               {"permissions", Json::array({Json{{"name", "LoadCustomImagesAsItems"}, {"granted", script_.images_granted}}})}};
    } else if (type == "CurrentModelRequest") {
        out = {{"modelLoaded", script_.model_loaded},
               {"modelID", script_.model_id},
               {"modelName", script_.model_name},
               {"modelPosition", Json{{"positionX", 0}, {"positionY", 0}, {"rotation", 0}, {"size", 0}}}};
    } else if (type == "StatisticsRequest") {
        out = {{"windowWidth", 1920}, {"windowHeight", 1080}};
    } else if (type == "ExpressionStateRequest") {
        out = {{"modelLoaded", true}, {"expressions", script_.expressions}};
    } else if (type == "ExpressionActivationRequest") {
        // The change is made in the script itself, so a later ExpressionStateRequest reports the
        // new active flag. The reply to this request carries an empty data object.
        for (auto& e : script_.expressions) {
            if (e.value("file", "") == data.value("expressionFile", "")) e["active"] = data.value("active", false);
        }
    } else if (type == "ItemListRequest") {
        out = {{"canLoadItemsRightNow", true}, {"availableSpots", script_.spots}};
    } else if (type == "ItemLoadRequest") {
        out = {{"instanceID", "item-" + std::to_string(++items_)}, {"fileName", data.value("fileName", "")}};
    } else if (type == "ItemMoveRequest") {
        Json moved = Json::array();
        for (const auto& m : data.value("itemsToMove", Json::array())) {
            moved.push_back(Json{{"itemInstanceID", m.value("itemInstanceID", "")}, {"success", true}});
        }
        out = {{"movedItems", moved}};
    } else if (type == "InputParameterListRequest") {
        Json list = Json::array();
        for (const auto& p : script_.parameters) list.push_back(Json{{"name", p}});
        out = {{"defaultParameters", list}};
    }
    // A type that matched no branch still gets a reply, with empty data.
    return {reply(response, std::move(out))};
}

}  // namespace korvanel::testing
