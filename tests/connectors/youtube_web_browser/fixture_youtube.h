// A fixture YouTube of our own for the owned browser: the popout live-chat
// page, whose own script fetches get_live_chat every 400 ms as YouTube's page
// does (each answer one super chat of "₫50.000" and one chat line), and the
// watch page the video probe reads. Served by an HttpsStandIn under
// www.youtube.com through the test seam.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "core/json.h"
#include "harness/https_stand_in.h"

namespace korvanel::testing {

inline constexpr const char* kFixtureVideo = "abcDEF12345";
inline constexpr const char* kFixtureChannel = "UCfixture000000000000001";

// The fixture site. `mode` picks how get_live_chat answers.
struct FixtureYoutube {
    std::atomic<int> mode{0};  // 0 chat, 1 answer 503, 2 reload the page once, 3 answer 401, 4 answer late
    std::atomic<int> served{0};
    // The fixture video is live now; its streams tab and watch page say so.
    std::atomic<bool> live{true};
    std::atomic<int> pages{0};

    std::string chat_page() const {
        return std::string(R"(<!doctype html><html><head><script>
window.ytInitialData = {contents: {liveChatRenderer: {actions: [], isReplay: false,
  continuations: [{invalidationContinuationData: {timeoutMs: 1000}}]}}};
window.ytcfg = {get: (k) => (k === "LOGGED_IN" ? true : undefined)};
window.ytInitialPlayerResponse = {videoDetails: {videoId: ")") + kFixtureVideo + R"(", channelId: ")" + kFixtureChannel + R"("}};
</script></head><body><yt-live-chat-app><yt-live-chat-renderer>
<yt-live-chat-header-renderer><yt-sort-filter-sub-menu-renderer><span id="label">Live chat</span>
</yt-sort-filter-sub-menu-renderer></yt-live-chat-header-renderer></yt-live-chat-renderer></yt-live-chat-app>
<script>
setInterval(async () => {
  const r = await fetch("/youtubei/v1/live_chat/get_live_chat?prettyPrint=false", {method: "POST", body: "{}"});
  if (r.headers.get("x-fixture") === "reload") location.reload();
}, 400);
</script></body></html>)";
    }

    std::string watch_page() const {
        // Started a minute ago, in the ISO form YouTube writes.
        const std::time_t started = std::time(nullptr) - 60;
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&started));
        return std::string("<html><head><script>var ytInitialPlayerResponse = {\"videoDetails\": {\"videoId\": \"") +
               kFixtureVideo + "\", \"channelId\": \"" + kFixtureChannel +
               "\", \"isLiveContent\": true}, \"playabilityStatus\": {\"status\": \"OK\"}, \"microformat\": "
               "{\"playerMicroformatRenderer\": {\"liveBroadcastDetails\": {\"isLiveNow\": " + (live ? "true" : "false") + ", \"startTimestamp\": \"" +
               when + "\"}}}};</script></head><body></body></html>";
    }

    std::string chat_body() {
        const int n = ++served;
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
        Json paid = {{"liveChatPaidMessageRenderer",
                      {{"id", "sc-" + std::to_string(n)},
                       {"timestampUsec", std::to_string(usec)},
                       {"authorExternalChannelId", "UCviewer0000000000000002"},
                       {"authorName", {{"simpleText", "Viewer 2"}}},
                       {"purchaseAmountText", {{"simpleText", "₫50.000"}}},
                       {"message", {{"runs", Json::array({{{"text", "thanks"}}})}}}}}};
        Json text = {{"liveChatTextMessageRenderer",
                      {{"id", "chat-" + std::to_string(n)},
                       {"timestampUsec", std::to_string(usec)},
                       {"authorExternalChannelId", "UCviewer0000000000000001"},
                       {"authorName", {{"simpleText", "Viewer 1"}}},
                       {"message", {{"runs", Json::array({{{"text", "hello"}}})}}}}}};
        Json body = {{"continuationContents",
                      {{"liveChatContinuation",
                        {{"continuations", Json::array({{{"invalidationContinuationData", {{"timeoutMs", 1000}}}}})},
                         {"actions", Json::array({{{"addChatItemAction", {{"item", paid}}}},
                                                  {{"addChatItemAction", {{"item", text}}}}})}}}}}};
        return body.dump();
    }

    std::string streams_page() const {
        Json video = {{"videoRenderer",
                       {{"videoId", kFixtureVideo},
                        {"badges", Json::array({{{"metadataBadgeRenderer", {{"style", "BADGE_STYLE_TYPE_LIVE_NOW"}}}}})}}}};
        Json data = {{"metadata", {{"channelMetadataRenderer", {{"externalId", kFixtureChannel}}}}},
                     {"responseContext", {{"mainAppWebResponseContext", {{"loggedOut", false}}}}},
                     {"contents",
                      {{"twoColumnBrowseResultsRenderer",
                        {{"tabs", Json::array({{{"tabRenderer",
                                                 {{"selected", true},
                                                  {"content", {{"items", live ? Json::array({video}) : Json::array()}}}}}}})}}}}}};
        return "<html><head><script>var ytInitialData = " + data.dump() + ";</script></head><body></body></html>";
    }

    StandInResponse answer(const StandInRequest& r) {
        if (r.target == "/" || r.target.rfind("/?", 0) == 0) {
            return StandInResponse{200, {{"content-type", "text/html; charset=utf-8"}}, "<html><body>home</body></html>"};
        }
        if (r.target.rfind(std::string("/channel/") + kFixtureChannel + "/streams", 0) == 0) {
            return StandInResponse{200, {{"content-type", "text/html; charset=utf-8"}}, streams_page()};
        }
        if (r.target.rfind("/live_chat?", 0) == 0) {
            ++pages;
            return StandInResponse{200, {{"content-type", "text/html; charset=utf-8"}}, chat_page()};
        }
        if (r.target.rfind("/watch?", 0) == 0) {
            return StandInResponse{200, {{"content-type", "text/html; charset=utf-8"}}, watch_page()};
        }
        if (r.target.rfind("/youtubei/v1/live_chat/get_live_chat", 0) == 0) {
            if (mode == 1) return StandInResponse{503, {{"content-type", "application/json"}}, "{}"};
            if (mode == 3) return StandInResponse{401, {{"content-type", "application/json"}}, "{}"};
            // Late enough that no batch arrives within a shortened limit.
            if (mode == 4) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            if (mode == 2) {
                mode = 0;
                return StandInResponse{200, {{"content-type", "application/json"}, {"x-fixture", "reload"}}, chat_body()};
            }
            return StandInResponse{200, {{"content-type", "application/json"}}, chat_body()};
        }
        return StandInResponse{404, {{"content-type", "text/plain"}}, "not here"};
    }
};

}  // namespace korvanel::testing
