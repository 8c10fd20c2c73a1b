// A fixture YouTube of our own for the owned browser: the popout live-chat
// page, whose own script fetches get_live_chat every 400 ms as YouTube's page
// does (each answer one super chat of "₫50.000" and one chat line), and the
// watch page the video probe reads. Served by an HttpsStandIn under
// www.youtube.com through the test seam.
//
// With `top_chat` the page opens on "Top chat" as YouTube often does: the
// view menu renders its items only once its button is clicked, and the
// page's fetches tell the view they were made in; answers made for Top chat
// carry ids that begin with "top-".
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "harness/https_stand_in.h"

namespace korvanel::testing {

inline constexpr const char* kFixtureVideo = "abcDEF12345";
inline constexpr const char* kFixtureChannel = "UCfixture000000000000001";
inline constexpr std::chrono::milliseconds kTopChatDelay{1500};

// The fixture site. `mode` picks how get_live_chat answers.
struct FixtureYoutube {
    // 0 chat, 1 answer 503, 2 reload the page once, 3 answer 401, 4 answer late,
    // 5 answer the chat page itself with 204 (a navigation that never commits)
    std::atomic<int> mode{0};
    std::atomic<int> served{0};
    std::atomic<int> refused{0};  // get_live_chat answered 401
    std::atomic<bool> top_chat{false};
    std::atomic<int> top_served{0};  // answers made for a Top chat view
    // When each request for the chat page arrived.
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> page_requests;
    // The fixture video is live now; its streams tab and watch page say so.
    std::atomic<bool> live{true};
    std::atomic<int> pages{0};

    std::string chat_page() const {
        const bool top = top_chat;
        // The view menu as YouTube builds it: the button with the current
        // label first, the items only after the button is clicked.
        const std::string selector = top ? R"(<yt-sort-filter-sub-menu-renderer>
<tp-yt-paper-button id="trigger" aria-expanded="false"><span id="label">Top chat</span></tp-yt-paper-button>
<tp-yt-paper-listbox id="menu"></tp-yt-paper-listbox></yt-sort-filter-sub-menu-renderer>)"
                                         : R"(<yt-sort-filter-sub-menu-renderer><span id="label">Live chat</span>
</yt-sort-filter-sub-menu-renderer>)";
        return std::string(R"(<!doctype html><html><head><script>
window.ytInitialData = {contents: {liveChatRenderer: {actions: [], isReplay: false,
  continuations: [{invalidationContinuationData: {timeoutMs: 1000}}]}}};
window.ytcfg = {get: (k) => (k === "LOGGED_IN" ? true : undefined)};
window.ytInitialPlayerResponse = {videoDetails: {videoId: ")") + kFixtureVideo + R"(", channelId: ")" + kFixtureChannel + R"("}};
</script></head><body><yt-live-chat-app><yt-live-chat-renderer>
<yt-live-chat-header-renderer>)" + selector + R"(</yt-live-chat-header-renderer></yt-live-chat-renderer></yt-live-chat-app>
<script>
let view = document.querySelector("#trigger") ? "top" : "live";
const trigger = document.querySelector("#trigger");
// The items come a second after the click, while the page keeps fetching.
if (trigger) trigger.addEventListener("click", () => {
  trigger.setAttribute("aria-expanded", "true");
  setTimeout(() => {
  const menu = document.querySelector("#menu");
  for (const name of ["Top chat", "Live chat"]) {
    const item = document.createElement("tp-yt-paper-item");
    item.innerHTML = '<div class="item">' + name + "</div>";
    item.addEventListener("click", () => {
      view = name === "Live chat" ? "live" : "top";
      document.querySelector("#label").textContent = name;
      trigger.setAttribute("aria-expanded", "false");
      menu.textContent = "";
    });
    menu.appendChild(item);
  }
  }, 1000);
});
const poll = async () => {
  const r = await fetch("/youtubei/v1/live_chat/get_live_chat?prettyPrint=false",
                        {method: "POST", body: JSON.stringify({view})});
  if (r.headers.get("x-fixture") === "reload") location.reload();
};
if (view === "top") poll();
setInterval(poll, 400);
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

    // `later`: the items are stamped for an answer sent that much later.
    std::string chat_body(bool top = false, std::chrono::milliseconds later = {}) {
        const int n = ++served;
        const std::string prefix = top ? "top-" : "";
        const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
                              (std::chrono::system_clock::now() + later).time_since_epoch()).count();
        Json paid = {{"liveChatPaidMessageRenderer",
                      {{"id", prefix + "sc-" + std::to_string(n)},
                       {"timestampUsec", std::to_string(usec)},
                       {"authorExternalChannelId", "UCviewer0000000000000002"},
                       {"authorName", {{"simpleText", "Viewer 2"}}},
                       {"purchaseAmountText", {{"simpleText", "₫50.000"}}},
                       {"message", {{"runs", Json::array({{{"text", "thanks"}}})}}}}}};
        Json text = {{"liveChatTextMessageRenderer",
                      {{"id", prefix + "chat-" + std::to_string(n)},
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
            {
                std::lock_guard lock(mu);
                page_requests.push_back(std::chrono::steady_clock::now());
            }
            if (mode == 5) return StandInResponse{204, {}, ""};
            ++pages;
            return StandInResponse{200, {{"content-type", "text/html; charset=utf-8"}}, chat_page()};
        }
        if (r.target.rfind("/watch?", 0) == 0) {
            return StandInResponse{200, {{"content-type", "text/html; charset=utf-8"}}, watch_page()};
        }
        if (r.target.rfind("/youtubei/v1/live_chat/get_live_chat", 0) == 0) {
            if (mode == 1) return StandInResponse{503, {{"content-type", "application/json"}}, "{}"};
            if (mode == 3) {
                ++refused;
                return StandInResponse{401, {{"content-type", "application/json"}}, "{}"};
            }
            // Late enough that no batch arrives within a shortened limit.
            if (mode == 4) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            // A Top chat answer comes late, so it is still on its way when the
            // view has been switched: only its send time tells it apart.
            if (r.body.find("\"top\"") != std::string::npos) {
                ++top_served;
                StandInResponse late{200, {{"content-type", "application/json"}}, chat_body(true, kTopChatDelay)};
                late.delay = kTopChatDelay;
                return late;
            }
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
