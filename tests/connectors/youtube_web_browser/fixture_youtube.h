// A fixture YouTube of our own for the owned browser: the popout live-chat
// page, whose own script fetches get_live_chat every 400 ms as YouTube's page
// does (each answer one super chat of "₫50.000" and one chat line), and the
// watch page the video probe reads. Served by an HttpsStandIn under
// www.youtube.com through the test seam.
#pragma once

#include <atomic>
#include <chrono>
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
        const auto started = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count() - 60;
        return std::string("<html><head><script>var ytInitialPlayerResponse = {\"videoDetails\": {\"videoId\": \"") + kFixtureVideo +
               "\", \"channelId\": \"" + kFixtureChannel +
               "\", \"isLiveContent\": true}, \"playabilityStatus\": {\"status\": \"OK\"}, \"microformat\": "
               "{\"playerMicroformatRenderer\": {\"liveBroadcastDetails\": {\"isLiveNow\": true, \"startTimestamp\": \"" +
               std::to_string(started) + "\"}}}};</script></head><body></body></html>";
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

    StandInResponse answer(const StandInRequest& r) {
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
