// The live-chat emoji feed against a stand-in YouTube host on loopback (its
// own certificate, reached through the test seam): the page read, the polls
// whose emoji teach the catalogue and pair a waiting Data API message, the
// refusal that backs it off; and the readers of its answers as tables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/async/io_runtime.h"
#include "harness/eventually.h"
#include "harness/https_stand_in.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"
#include "store/store.h"
#include "throwing_sticker/chat/chat_commands.h"
#include "throwing_sticker/emoji_feed/emoji_feed.h"
#include "throwing_sticker/provider_chat_entry.h"
#include "throwing_sticker/startup.h"

namespace korvanel::throwing_sticker::emoji_feed {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVideo = "abcdefghijk";
constexpr std::string_view kChannel = "UCaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kViewer = "UCbbbbbbbbbbbbbbbbbbbbbb";

TEST(EmojiFeedReaders, RetryAfterTimeoutsAndMarkers) {
    const std::int64_t now = 1'700'000'000;
    // Passes one answer through read_body and gives the delay taken from its error, or nothing if
    // the body was accepted. The fixed now makes the date case exact.
    auto refusal = [&](std::optional<std::string> retry_after, long status = 429) {
        net::HttpResponse r;
        r.status = status;
        if (retry_after) r.headers.emplace_back("retry-after", *retry_after);
        auto body = read_body(r, now);
        return body.ok() ? std::optional<std::chrono::seconds>() : refused_delay(body.error());
    };
    char date[64];
    // Builds the HTTP date form of Retry-After, 600 seconds after now, so the table expects 600
    // from the subtraction.
    const std::time_t ahead = static_cast<std::time_t>(now + 600);
    std::tm tm{};
    gmtime_r(&ahead, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    struct Case {
        std::optional<std::string> header;
        long status;
        std::int64_t seconds;
    };
    // Delays are held between 15 seconds and a day: 5 rises to 15, 9999999 falls to 86400, and 120
    // passes unchanged. A missing header or a word such as "soon" falls back to 15.
    const Case cases[] = {{"5", 429, 15},          {"120", 429, 120},       {"+120", 503, 120},
                          {std::string(date), 429, 600}, {"soon", 429, 15}, {std::nullopt, 503, 15},
                          {"9999999", 429, 86'400}, {"12\x01", 429, 15}};
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.header, c.status), std::chrono::seconds(c.seconds)) << c.header.value_or("none");
    }
    net::HttpResponse missing;
    missing.status = 404;
    EXPECT_EQ(read_body(missing, now).error().code(), "emoji_response");

    // A null leaves timeoutMs out altogether, which is how the absent field is tested.
    auto timeout = [](Json ms) {
        Json data = {{"continuation", "t"}};
        if (!ms.is_null()) data["timeoutMs"] = ms;
        return next_continuation(Json{{"continuations", {{{"timedContinuationData", data}}}}})->second;
    };
    // Whole timeouts are clamped to 1000 to 5000 ms. A negative, fractional or absent one is not
    // clamped but replaced by 3000, so -1 gives 3000 and not 1000.
    EXPECT_EQ(timeout(200), 1000ms);
    EXPECT_EQ(timeout(10000), 5000ms);
    EXPECT_EQ(timeout(-1), 3000ms);
    EXPECT_EQ(timeout(2.5), 3000ms);
    EXPECT_EQ(timeout(nullptr), 3000ms);
    // An empty token counts as no continuation at all, so there is nothing to poll with.
    EXPECT_FALSE(next_continuation(Json{{"continuations", {{{"timedContinuationData", {{"continuation", ""}}}}}}}));
    EXPECT_EQ(next_continuation(Json{{"continuations", {{{"reloadContinuationData", {{"continuation", "r"}}}}}}})->first,
              "r");

    // The "};" sits inside a JSON string, so the reader must follow quotes to find the closing
    // brace and cannot cut at the first "};". What follows the object is ignored.
    EXPECT_EQ(json_after_marker("var ytInitialData = {\"a\":\"};\"} ;rest", "var ytInitialData ="), Json({{"a", "};"}}));
    EXPECT_FALSE(json_after_marker("var ytInitialData = {\"a\":", "var ytInitialData ="));
    EXPECT_FALSE(json_after_marker("nothing here", "var ytInitialData ="));
    // The first ytcfg.set has no context, so the search must go on to the second. A context whose
    // client lacks a version is refused.
    const std::string page = R"(ytcfg.set({"X":1}); ytcfg.set({"INNERTUBE_CONTEXT":{"client":{"clientVersion":"2.1"}}});)";
    EXPECT_EQ(find_client_context(page), Json({{"client", {{"clientVersion", "2.1"}}}}));
    EXPECT_FALSE(find_client_context(R"(ytcfg.set({"INNERTUBE_CONTEXT":{"client":{}}});)"));
}

// Decimal text, because timestampUsec is sent as a string in the chat message.
std::string usec_now() {
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

class EmojiFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<testing::HttpsStandIn>(ca_.issue({"www.youtube.com"}),
                                                          [this](const testing::StandInRequest& r) { return answer(r); });
        setenv("KORVANEL_TEST_RESOLVE", ("www.youtube.com:443:127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
        setenv("KORVANEL_TEST_CA_FILE", ca_.ca_file().c_str(), 1);

        auto opened = store::open(root_.path() / "db.sqlite");
        ASSERT_TRUE(opened.ok());
        auto loaded = load_and_start(*opened, runtime::connectors::SettingsKey::from_key_text(std::string(43, 'k')));
        ASSERT_TRUE(loaded.ok()) << loaded.error().message();
        state_ = *loaded;
        {
            // The inner block releases the state before the two calls below receive it, so neither
            // can meet a lock held here.
            auto d = state_->lock();
            d->settings.enabled = true;
            d->settings.chat.emoji.enabled = true;
            d->ready = true;
            d->phase_start = time::now_utc_precise() - 1h;
        }
        chat::set_chat_provider_state(*state_, "youtube", "live", "");
        emoji::set_youtube_emoji_channel(*state_, kVideo, kChannel);
    }
    // The variables outlive the fixture unless removed, and would point later tests in this
    // process at a dead port. They go last, once the state and the runtime are gone.
    void TearDown() override {
        state_.reset();  // the feed ends with the state
        io_.reset();
        unsetenv("KORVANEL_TEST_RESOLVE");
        unsetenv("KORVANEL_TEST_CA_FILE");
    }

    testing::StandInResponse answer(const testing::StandInRequest& r) {
        std::lock_guard lock(mutex_);
        ++requests_;
        // Comes before the routing, so while it is set the page and the polls alike get 429.
        if (refuse_) return testing::StandInResponse{429, {{"retry-after", "5"}}, ""};
        if (r.target.starts_with("/live_chat?v=abcdefghijk&is_popout=1&hl=en")) {
            // Only the "Live chat" entry carries a token; "Top chat" has none to follow.
            Json live;
            live["title"] = "Live chat";
            live["continuation"]["reloadContinuationData"]["continuation"] = "t1";
            Json renderer;
            renderer["header"]["liveChatHeaderRenderer"]["viewSelector"]["sortFilterSubMenuRenderer"]["subMenuItems"] =
                Json::array({Json{{"title", "Top chat"}}, live});
            renderer["actions"] = Json::array();
            Json data;
            data["contents"]["liveChatRenderer"] = renderer;
            // The data is assigned through window["ytInitialData"], not the var form used in the
            // reader test, so the feed has to know this marker too. The context stands in a script
            // of its own.
            return testing::StandInResponse{
                200, {{"content-type", "text/html"}},
                "<script>ytcfg.set({\"INNERTUBE_CONTEXT\":{\"client\":{\"clientVersion\":\"2.1\"}}});</script>"
                "<script>window[\"ytInitialData\"] = " + data.dump() + ";</script>"};
        }
        if (r.method == "POST" && r.target == "/youtubei/v1/live_chat/get_live_chat") {
            const Json body = Json::parse(r.body, nullptr, false);
            // Kept so the test can check that the context found in the page comes back with the
            // polls.
            seen_context_ = body.value("context", Json());
            Json emoji;
            // The id starts with the channel set in SetUp, which marks the emoji as that channel's
            // own.
            emoji["emojiId"] = std::string(kChannel) + "/wave";
            emoji["isCustomEmoji"] = true;
            emoji["image"]["thumbnails"] =
                Json::array({Json{{"url", "https://yt3.ggpht.com/wave=s48"}, {"width", 48}, {"height", 48}}});
            Json actions = Json::array();
            // The first poll after the page read is a bootstrap one: chat
            // messages in it are history, so the message comes in the second.
            if (++polls_ == 2) {
                // The id differs from the waiting message's "api-1", while author and timestamp
                // are the same, so the pairing cannot rest on ids.
                Json message;
                message["id"] = "feed-1";
                message["authorExternalChannelId"] = kViewer;
                message["timestampUsec"] = message_usec_;
                message["message"]["runs"] = Json::array({Json{{"emoji", emoji}}});
                Json action;
                action["addChatItemAction"]["item"]["liveChatTextMessageRenderer"] = message;
                actions.push_back(action);
            }
            Json timed;
            // 1000 ms is the shortest wait the reader allows, so the second poll, which brings the
            // message, falls well inside the test's 10 seconds.
            timed["timedContinuationData"] = Json{{"continuation", "t2"}, {"timeoutMs", 1000}};
            Json poll;
            poll["continuationContents"]["liveChatContinuation"]["continuations"] = Json::array({timed});
            poll["continuationContents"]["liveChatContinuation"]["actions"] = actions;
            return testing::StandInResponse{200, {{"content-type", "application/json"}}, poll.dump()};
        }
        return testing::StandInResponse{404, {}, ""};
    }

    // Declared before ca_, which is built from its path, and so destroyed after it. The database
    // lies in the same directory.
    korvanel::testing::TempRoot root_{"korvanel-emoji-feed"};
    testing::TestCa ca_{root_.path()};
    std::unique_ptr<testing::HttpsStandIn> server_;
    std::unique_ptr<async::IoRuntime> io_ = std::make_unique<async::IoRuntime>(async::IoRuntimeOptions{1, 1});
    std::shared_ptr<ThrowingStickerState> state_;
    std::mutex mutex_;
    int requests_ = 0;
    bool refuse_ = false;
    int polls_ = 0;
    std::string message_usec_ = usec_now();
    Json seen_context_;
};

TEST_F(EmojiFeedTest, PolledEmojiTeachTheCatalogueAndPairTheWaitingMessage) {
    // A Data API chat message from a member, whose images only the feed has,
    // sent after the channel became known.
    {
        std::lock_guard lock(mutex_);
        // The value from the fixture's construction is older than the channel set in SetUp, so it
        // is taken afresh here.
        message_usec_ = usec_now();
    }
    korvanel::chat::ProviderChatMessage m;
    m.id = "api-1";
    m.author_id = std::string(kViewer);
    m.member = true;
    m.sent_at = time::PreciseTime(std::chrono::microseconds(std::stoll(message_usec_)));
    provider_chat::handle_provider_chat(*state_, m, std::nullopt);
    // Without images the message must wait instead of entering the queue. This is checked before
    // the feed starts, as the feed could resolve it.
    ASSERT_EQ(state_->lock()->chat_input.pending_chat.size(), 1u);

    spawn_feed(*io_, state_);
    // Each try takes the state lock only for its comparison, leaving the feed free to work in
    // between. The text after it is built only on failure.
    ASSERT_TRUE(korvanel::testing::eventually([&] { return state_->lock()->emoji_accepted == 1; }, 10s, 50ms))
        << [&] {
               auto d = state_->lock();
               return d->emoji_status + " catalogue " + std::to_string(d->chat_input.catalogue.size()) + " details " +
                      std::to_string(d->chat_input.details.size()) + " pending " +
                      std::to_string(d->chat_input.pending_chat.size()) + " requests " + std::to_string(requests_);
           }();
    auto d = state_->lock();
    EXPECT_EQ(d->emoji_status, "live");
    EXPECT_EQ(d->chat_input.catalogue.size(), 1u);
    // One entry, although the message arrived by both routes: the waiting one gained the feed's
    // image and feed-1 added no second throw.
    ASSERT_EQ(d->queue.size(), 1u);
    EXPECT_EQ(*d->queue.back().image_list, std::vector<std::string>{"https://yt3.ggpht.com/wave=s48"});
    // Taking mutex_ while holding the state cannot deadlock with the handler, since answer() never
    // locks the state.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_context_, Json({{"client", {{"clientVersion", "2.1"}}}}));
}

TEST_F(EmojiFeedTest, ARefusedPageBacksOffAndShowsUnavailable) {
    // Set without the mutex because no feed runs yet, so no request can be reading it.
    refuse_ = true;
    spawn_feed(*io_, state_);
    ASSERT_TRUE(korvanel::testing::eventually([&] { return state_->lock()->emoji_status == "unavailable"; }, 10s, 50ms));
    // Leaves room for a retry at the one-second polling pace to show up in the count. The 15
    // seconds themselves are pinned in the reader table.
    std::this_thread::sleep_for(1500ms);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(requests_, 1);  // the next attempt waits 15 s, not the 5 asked for
}

TEST_F(EmojiFeedTest, WithoutATargetTheFeedWaitsAndAsksNothing) {
    // Clears the target SetUp gave, before the feed can see it.
    emoji::set_youtube_emoji_channel(*state_, "", "");
    spawn_feed(*io_, state_);
    ASSERT_TRUE(korvanel::testing::eventually([&] { return state_->lock()->emoji_status == "waiting"; }, 5s, 50ms));
    // "waiting" may appear before a stray request would, so the count is read only after a further
    // pause.
    std::this_thread::sleep_for(600ms);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(requests_, 0);
}

}  // namespace
}  // namespace korvanel::throwing_sticker::emoji_feed
