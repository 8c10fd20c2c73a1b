// Live-chat responses and their dispatch: the normaliser's limits, the
// chat item of each action, the scripted sequences of the replay kit (first
// response, live items, deletions, backlog, a full channel) and the windows
// and counters of single responses, and the source state reports.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "connectors/youtube_web/dispatch.h"
#include "connectors/youtube_web/responses.h"
#include "connectors/youtube_web/source_state.h"
#include "core/async/io_runtime.h"
#include "replay.h"

namespace korvanel::testing::youtube_web {
namespace {

namespace msg = runtime::connectors::message;
namespace browser = connectors::youtube_web_browser;
namespace task = connectors::tasks::youtube_web;
namespace asio = boost::asio;
using runtime::connectors::ConnectorMessage;

// Each dispatch test feeds a JSON script through run_replay and gets back a flat list of JSON
// lines. A line is tagged with the step that produced it and a kind such as "chat", "money" or
// "summary". The helpers below build YouTube-shaped responses and pick lines out by step and kind,
// so the tests compare ids and counters, not the dispatcher's inner state. Script files and
// replays both resolve against this directory.
const std::filesystem::path kFixtures = std::filesystem::path(KORVANEL_TEST_SOURCE_DIR) / "tests/connectors/youtube_web/fixtures";
// Microseconds since the Unix epoch. The replay clock starts here, and usec() builds item
// timestamps from the same value, so ages in the tests are plain differences in seconds.
constexpr std::int64_t kT0 = 1'700'000'000'000'000;
constexpr const char* kChannel = "UCabcdefghijklmnopqrstuv";

// A script that can't be read records a failure and yields no lines. EXPECT_TRUE is used because
// gtest's ASSERT_ macros can't appear in a function that returns a value.
std::vector<Json> play(const std::string& script_name) {
    auto script = read_script(kFixtures / script_name);
    EXPECT_TRUE(script.ok());
    return script.ok() ? run_replay(*script, kFixtures) : std::vector<Json>{};
}

// Steps count from 0, and matching lines keep their replay order, which the id comparisons rely
// on. Both keys must exist on each line, because reading through a const object does not insert a
// missing one.
std::vector<Json> of(const std::vector<Json>& lines, int step, const std::string& kind) {
    std::vector<Json> out;
    for (const auto& l : lines) {
        if (l["step"] == step && l["kind"] == kind) out.push_back(l);
    }
    return out;
}

// Chat lines hold their id under "id", while money, gift and rawFrame lines use "externalId". A
// line without the key adds an empty string, so it still shows up as a mismatch.
std::vector<std::string> ids(const std::vector<Json>& lines, const char* key = "externalId") {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.value(key, ""));
    return out;
}

// A step that wrote no summary gives a null Json; RefusedBodiesChangeNothing tests for null to
// tell that a body was accepted.
Json summary(const std::vector<Json>& lines, int step) {
    auto s = of(lines, step, "summary");
    return s.empty() ? Json() : s.front();
}

// The offset may be negative: usec(-1) is "1699999999000000", one second before T0. The result is
// a decimal string, the form in which the renderers carry timestampUsec.
std::string usec(double seconds_from_t0) { return std::to_string(kT0 + static_cast<std::int64_t>(seconds_from_t0 * 1e6)); }

Json add(Json item) { return Json{{"addChatItemAction", {{"item", std::move(item)}}}}; }
// Already wrapped as an action, unlike paid(), which returns the bare item.
Json chat(const std::string& id, double at) {
    return add({{"liveChatTextMessageRenderer",
                 {{"id", id}, {"timestampUsec", usec(at)}, {"authorExternalChannelId", "UCviewer0000000000000001"},
                  {"message", {{"runs", Json::array({Json{{"text", "hi " + id}}})}}}}}});
}
// Returns the bare item so a test can change it before add() wraps it. The timestamp is a string
// and not an offset, which lets a test pass a malformed one such as "+1700000001000000".
Json paid(const std::string& id, const std::string& at, const std::string& price = "₫10.000") {
    return Json{{"liveChatPaidMessageRenderer",
                 {{"id", id}, {"timestampUsec", at}, {"authorExternalChannelId", "UCviewer0000000000000002"},
                  {"purchaseAmountText", {{"simpleText", price}}}}}};
}
Json response(Json actions) {
    return Json{{"continuationContents", {{"liveChatContinuation", {{"actions", std::move(actions)}}}}}};
}
// The chat came live at T0 on an empty first response; then `actions` at T0 + `later_s`.
std::vector<Json> live_response(Json actions, int later_s) {
    // Step 0 is the empty first response, so the actions under test are dispatched in step 1, and
    // that is the step callers inspect. With later_s = 30 the clock moves 30,000 ms between the
    // two.
    const Json script = {{"videoId", "dQw4w9WgXcQ"},
                         {"channelId", kChannel},
                         {"startUsec", kT0},
                         {"steps", Json::array({Json{{"response", response(Json::array())}, {"navigated", true}},
                                                Json{{"response", response(std::move(actions))},
                                                     {"advanceMs", later_s * 1000}}})}};
    return run_replay(script, kFixtures);
}

TEST(WebChatResponse, BodiesAreBoundedAndShapedOneWay) {
    const std::string ok_body = response(Json::array({Json{{"x", 1}}})).dump();
    struct Case {
        Json input;
        const char* error;  // nullptr: a response
    };
    // Base64 decoding takes a boolean true: the string "true" leaves the body as plain JSON. 4 MiB
    // encodes to 5,592,408 Base64 characters, so the long body is already past that length. The
    // replay flag is just as strict: boolean true means the chat is disabled, while the string
    // "true" is ignored, and an "actions" member that is an object does not cause a refusal.
    const Case cases[] = {
        {Json{{"body", ok_body}}, nullptr},
        {Json{{"body", ok_body}, {"base64Encoded", false}}, nullptr},
        {Json{{"body", ok_body}, {"base64Encoded", "true"}}, nullptr},
        {Json{{"body", std::string(5'592'414, 'A')}, {"base64Encoded", true}}, "youtube_web_schema_changed"},
        {Json{{"body", 5}}, "youtube_web_schema_changed"},
        {Json{{"other", ok_body}}, "youtube_web_schema_changed"},
        {Json{{"body", "not json"}}, "youtube_web_schema_changed"},
        {Json{{"body", std::string(300, '[') + std::string(300, ']')}}, "youtube_web_schema_changed"},
        {Json{{"body", R"({"contents":{"other":{}}})"}}, "youtube_web_schema_changed"},
        {Json{{"body", R"({"contents":{"liveChatRenderer":{"isReplay":true}}})"}}, "youtube_web_chat_disabled"},
        {Json{{"body", R"({"contents":{"liveChatRenderer":{"isReplay":"true","actions":{}}}})"}}, nullptr},
    };
    // The input is cut to 120 characters in failure messages because one body is over five million
    // long. A body that should be refused but is accepted ends the test before its error is read.
    for (const auto& c : cases) {
        auto got = browser::parse_chat_response(c.input);
        if (c.error == nullptr) {
            EXPECT_TRUE(got.ok()) << c.input.dump().substr(0, 120);
        } else {
            ASSERT_FALSE(got.ok()) << c.input.dump().substr(0, 120);
            EXPECT_EQ(got.error().code(), c.error);
        }
    }
    // Both pointers: the continuation wins; only the actions cross over.
    const Json both = {{"continuationContents", {{"liveChatContinuation", {{"actions", {1}}, {"continuations", {{{"a", 1}}, {{"b", 2}}}}}}}},
                       {"contents", {{"liveChatRenderer", {{"actions", {2}}}}}},
                       {"responseContext", {{"secret", "x"}}}};
    auto normalised = browser::parse_chat_response(Json{{"body", both.dump()}});
    ASSERT_TRUE(normalised.ok());
    // Comparing the whole object makes any extra member that slips through a failure. The two
    // continuations collapse into a single marker object, and a missing isReplay becomes false.
    EXPECT_EQ(*normalised, (Json{{"continuationContents",
                                  {{"liveChatContinuation",
                                    {{"actions", {1}},
                                     {"isReplay", false},
                                     {"continuations", {{{"browserNativeContinuation", true}}}}}}}}}));
    // The older "contents" shape comes out under the same continuation path. A missing action list
    // becomes an empty array, and an empty continuation list stays empty instead of gaining the
    // marker.
    auto bare = browser::parse_chat_response(Json{{"body", R"({"contents":{"liveChatRenderer":{"continuations":[]}}})"}});
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ((*bare)["continuationContents"]["liveChatContinuation"]["actions"], Json::array());
    EXPECT_EQ((*bare)["continuationContents"]["liveChatContinuation"]["continuations"], Json::array());
}

TEST(WebChatResponse, OnlyTheChatEndpointIsAChatRequest) {
    // The host is compared without regard to case and a query is allowed. Plain http, another
    // port, user info, a fragment, the bare domain and a longer path each rule a URL out.
    const std::pair<const char*, bool> urls[] = {
        {"https://www.youtube.com/youtubei/v1/live_chat/get_live_chat?key=x&prettyPrint=false", true},
        {"https://WWW.YOUTUBE.COM/youtubei/v1/live_chat/get_live_chat", true},
        {"http://www.youtube.com/youtubei/v1/live_chat/get_live_chat", false},
        {"https://www.youtube.com:8443/youtubei/v1/live_chat/get_live_chat", false},
        {"https://u@www.youtube.com/youtubei/v1/live_chat/get_live_chat", false},
        {"https://www.youtube.com/youtubei/v1/live_chat/get_live_chat#x", false},
        {"https://youtube.com/youtubei/v1/live_chat/get_live_chat", false},
        {"https://www.youtube.com/youtubei/v1/live_chat/get_live_chat_replay", false},
    };
    for (const auto& [url, chat] : urls) EXPECT_EQ(browser::is_live_chat_request_url(url), chat) << url;
}

TEST(WebChatResponse, EachActionCarriesAtMostOneItem) {
    const Json message = {{"liveChatTextMessageRenderer", {{"id", "m1"}}}};
    const Json gift = {{"liveChatSponsorshipsGiftPurchaseAnnouncementRenderer", {{"id", "g1"}}}};
    struct Case {
        Json action;
        bool gives;
    };
    // A pending or optimistic item gives nothing. A replacement counts when its target id equals
    // the id inside the new item, and when that item has exactly one renderer member. A banner
    // gives the item it wraps; a deletion carries none.
    const Case cases[] = {
        {Json{{"addChatItemAction", {{"item", message}}}}, true},
        {Json{{"addChatItemAction", {{"item", "text"}}}}, false},
        {Json{{"addChatItemAction", {{"item", message}, {"isPending", true}}}}, false},
        {Json{{"isOptimistic", true}, {"addChatItemAction", {{"item", message}}}}, false},
        {Json{{"replaceChatItemAction", {{"targetItemId", "m1"}, {"replacementItem", message}}}}, true},
        {Json{{"replaceChatItemAction", {{"targetItemId", "m2"}, {"replacementItem", message}}}}, false},
        {Json{{"replaceChatItemAction", {{"targetItemId", "m 1"}, {"replacementItem", message}}}}, false},
        {Json{{"replaceChatItemAction", {{"targetItemId", "m1"}, {"replacementItem", {{"liveChatTextMessageRenderer", {{"id", "m1"}}}, {"x", 1}}}}}}, false},
        {Json{{"addBannerToLiveChatCommand", {{"bannerRenderer", {{"liveChatBannerRenderer", {{"contents", gift}}}}}}}}, true},
        {Json{{"markChatItemAsDeletedAction", {{"targetItemId", "m1"}}}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(task::read_chat_actions(c.action) != nullptr, c.gives) << c.action.dump();
}

TEST(WebChatDispatch, ScriptedSequenceForwardsOnlyWhatIsLiveAndNew) {
    const auto lines = play("sequence.script.json");
    // The first response after attaching forwards nothing, then announces.
    EXPECT_EQ(summary(lines, 0)["skipped"], 2);
    // Sizes are unsigned, so a sum of zero proves that both lists are empty.
    EXPECT_EQ(of(lines, 0, "money").size() + of(lines, 0, "chat").size(), 0u);
    EXPECT_EQ(of(lines, 0, "announce").size(), 1u);

    // Live: new chat and money; a repeat, and a message deleted in the same
    // response, are not forwarded; a deleted super chat still counts.
    EXPECT_EQ(ids(of(lines, 1, "chat"), "id"), (std::vector<std::string>{"chat-2", "chat-3", "ms-1"}));
    EXPECT_EQ(of(lines, 1, "chat")[1]["command"], "!throw");
    EXPECT_EQ(ids(of(lines, 1, "money")), (std::vector<std::string>{"sc-2", "sc-3"}));
    EXPECT_EQ(of(lines, 1, "money")[0]["amount"], "50000");
    EXPECT_EQ(of(lines, 1, "money")[0]["channelId"], kChannel);
    EXPECT_EQ(ids(of(lines, 1, "gift")), (std::vector<std::string>{"gift-1", "ms-1"}));
    EXPECT_EQ(of(lines, 1, "announce").size(), 0u);  // same channel, already live

    // After a reload: paid items only, those up to the reload recovered; no
    // chat, jewels or repeats; the chat is announced again.
    const auto backlog = of(lines, 3, "money");
    // ASSERT and not EXPECT, since the next lines index two entries and would read past the end of
    // a shorter list.
    ASSERT_EQ(ids(backlog), (std::vector<std::string>{"sc-4", "sc-5"}));
    EXPECT_EQ(backlog[0]["recovered"], true);
    EXPECT_EQ(backlog[1]["recovered"], false);
    EXPECT_EQ(of(lines, 3, "chat").size() + of(lines, 3, "gift").size(), 0u);
    EXPECT_EQ(summary(lines, 3)["skipped"], 2);
    EXPECT_EQ(of(lines, 3, "announce").size(), 1u);

    // A later copy of the deleted message stays deleted.
    EXPECT_EQ(ids(of(lines, 4, "chat"), "id"), (std::vector<std::string>{"chat-6"}));
}

TEST(WebChatDispatch, FullChannelDropsChatButDeliversEveryMoneyEvent) {
    ::testing::internal::CaptureStderr();
    // The replay must run inside the capture, as the overload warning is looked for in what was
    // written to stderr meanwhile.
    const auto lines = play("full_channel.script.json");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Chat gives way when the channel is full, money does not: all three paid ids arrive in order
    // while four chat messages are dropped. The logged count has to agree with the summary.
    EXPECT_EQ(ids(of(lines, 1, "money")), (std::vector<std::string>{"sc-a", "sc-b", "sc-c"}));
    EXPECT_EQ(summary(lines, 1)["droppedChat"], 4);
    EXPECT_NE(logged.find("YouTube Web chat dispatch overloaded"), std::string::npos) << logged;
    EXPECT_NE(logged.find("dropped_chat=4"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Viewer"), std::string::npos) << "a viewer's name reached the log";
}

TEST(WebChatDispatch, RefusedBodiesChangeNothing) {
    // Refused and accepted bodies alternate at the start, so step 2 also shows that the refusal in
    // step 1 does not block the response after it.
    const auto lines = play("refusals.script.json");
    EXPECT_EQ(summary(lines, 0)["next"], "go_live");  // exactly 4 MiB
    EXPECT_EQ(of(lines, 1, "refused")[0]["code"], "youtube_web_schema_changed");
    EXPECT_FALSE(summary(lines, 2).is_null());  // canonical Base64
    EXPECT_EQ(of(lines, 3, "refused")[0]["code"], "youtube_web_schema_changed");
    EXPECT_EQ(of(lines, 4, "refused")[0]["code"], "youtube_web_schema_changed");
    EXPECT_EQ(of(lines, 5, "refused")[0]["code"], "youtube_web_chat_disabled");
}

TEST(WebChatDispatch, LiveWindowBounds) {
    // The clock stands at T0 + 30 in step 1. An item stamped 9 is 21 s old and falls out, while 10
    // is exactly 20 s old and stays. Ahead of the clock, 35 is 5 s early and stays, 36 is 6 s
    // early and falls out. With the item from before T0, that makes three out of window.
    const Json actions = Json::array({chat("old-21", 9), chat("old-20", 10), add(paid("ahead-6", usec(36))),
                                      add(paid("ahead-5", usec(35))), add(paid("before-live", usec(-1)))});
    const auto lines = live_response(actions, 30);
    EXPECT_EQ(ids(of(lines, 1, "chat"), "id"), (std::vector<std::string>{"old-20"}));
    EXPECT_EQ(ids(of(lines, 1, "money")), (std::vector<std::string>{"ahead-5"}));
    EXPECT_EQ(summary(lines, 1)["outOfWindow"], 3);
}

TEST(WebChatDispatch, PaidItemsThatGiveNoEventAreCounted) {
    // The extra key goes beside the renderer, not inside it, so the item object has two members
    // where one is expected.
    Json extra = paid("extra", usec(1));
    extra["trackingParams"] = "x";
    const Json actions = Json::array({add({{"liveChatPaidFancyRenderer", {{"id", "f1"}}}}),
                                      add({{"liveChatViewerEngagementMessageRenderer", {{"id", "v1"}}}}),
                                      add(extra),
                                      add(extra),  // a repeat of one lost item counts once
                                      add(extra),
                                      add(paid("no id", usec(1))),
                                      add(paid("sign", "+" + usec(1))),
                                      add(paid("indian", usec(1), "₹1,00,000"))});
    const auto lines = live_response(actions, 2);
    const Json s = summary(lines, 1);
    // The five are f1, extra (once, despite three copies), "no id", sign and indian. The viewer
    // engagement message is not a paid item and adds nothing. The price with Indian digit grouping
    // raises just this total, while the other four also have a counter of their own below.
    EXPECT_EQ(s["unrecognisedPaid"], 5);
    EXPECT_EQ(s["unknownPaidRenderer"], 1);
    EXPECT_EQ(s["paidWithExtraMembers"], 1);
    EXPECT_EQ(s["invalidIdentity"], 1);
    EXPECT_EQ(s["invalidTimestamp"], 1);
    EXPECT_TRUE(of(lines, 1, "money").empty());
    // The lost items stay in the raw log, not normalised.
    EXPECT_EQ(ids(of(lines, 1, "rawFrame")), (std::vector<std::string>{"extra", "indian"}));
    for (const auto& f : of(lines, 1, "rawFrame")) EXPECT_EQ(f["eventType"], "youtube_web_event_unrecognized");
}

TEST(WebChatDispatch, LargeResponsesYieldEvery32Items) {
    Json actions = Json::array();
    // One more than 32, so the dispatcher yields once and then still has to forward the last item.
    // At one second old, all 33 are inside the live window.
    for (int i = 0; i < 33; ++i) actions.push_back(chat("c" + std::to_string(i), 1));
    const auto lines = live_response(actions, 2);
    EXPECT_EQ(summary(lines, 1)["yields"], 1);
    EXPECT_EQ(summary(lines, 1)["forwardedChat"], 33);
}

TEST(WebSourceState, ReportsOnlyChangesUnlessForced) {
    async::IoRuntime io(async::IoRuntimeOptions{1, 1});
    // A publish sends at most two messages here and the test drains between checks, so 16 slots
    // are ample and a send does not wait for room.
    auto [tx, rx] = async::make_channel<ConnectorMessage>(16);
    // Shared by all the publishes below: what counts as a change depends on the calls before it,
    // so the order of the steps matters.
    task::ReporterState reporter;
    // get() blocks until the coroutine has finished. Its messages are therefore already queued
    // when drained() runs, and the references it was given stay valid throughout.
    auto publish = [&](std::string status, std::optional<std::string> code, bool force) {
        return asio::co_spawn(io.io(), task::publish_source_state(reporter, tx, std::move(status), std::move(code), force),
                              asio::use_future)
            .get();
    };
    auto drained = [&rx] {
        std::vector<ConnectorMessage> out;
        while (auto m = rx.try_receive()) out.push_back(std::move(*m));
        return out;
    };
    // The first call sends a provider state and then a status; the identical second call sends
    // nothing, which is why two messages are found and not four.
    publish("waiting", "youtube_web_login_required", false);
    publish("waiting", "youtube_web_login_required", false);
    auto first = drained();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].as<msg::ChatProviderState>().detail, "youtube_web_login_required");
    EXPECT_EQ(first[1].as<msg::Status>().transport.value_or(""), "youtube-web-chat");
    // Forcing an unchanged state repeats the status alone, without the provider state.
    publish("waiting", "youtube_web_login_required", true);
    auto forced = drained();
    ASSERT_EQ(forced.size(), 1u);
    EXPECT_TRUE(forced[0].is<msg::Status>());

    // With no code passed in, a live status still reports the unrecognised item as its error,
    // while the provider state's detail stays empty.
    reporter.unrecognised_item_seen = true;
    reporter.transport = "youtube-web-browser";
    publish("live", std::nullopt, false);
    auto live = drained();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].as<msg::ChatProviderState>().detail, "");
    EXPECT_EQ(live[1].as<msg::Status>().error.value_or(""), "youtube_web_event_unrecognized");
    EXPECT_EQ(live[1].as<msg::Status>().transport.value_or(""), "youtube-web-browser");
    // The test does not clear the flag itself, yet a waiting status carries no error.
    publish("waiting", std::nullopt, false);
    auto waiting = drained();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_FALSE(waiting[1].as<msg::Status>().error);

    tx = runtime::connectors::ConnectorSender();
    rx = runtime::connectors::ConnectorReceiver();
}

}  // namespace
}  // namespace korvanel::testing::youtube_web
