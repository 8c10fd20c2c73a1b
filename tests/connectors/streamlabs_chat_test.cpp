// The Streamlabs chat poller against a loopback stand-in of the Streamlabs
// API (widget config, token refresh, the YouTube proxy) over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "connectors/streamlabs_chat.h"
#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "harness/harness.h"
#include "harness/https_stand_in.h"

namespace korvanel::connectors::tasks::streamlabs_chat {
namespace {

using namespace std::chrono_literals;
namespace msg = runtime::connectors::message;

constexpr const char* kToken = "chatWidgetTok";

// What the poller sends, as "state:<state>:<detail>", "emoji:<video>" and "chat:<id>".
class ChatSink {
public:
    explicit ChatSink(async::IoRuntime& io) {
        auto [tx, rx] = async::make_channel<runtime::connectors::ConnectorMessage>(256);
        sender = std::move(tx);
        auto drain = [](runtime::connectors::ConnectorReceiver rx, ChatSink* self) -> boost::asio::awaitable<void> {
            for (;;) {
                auto m = co_await rx.receive();
                if (!m) co_return;
                std::string line = "other";
                if (m->is<msg::ChatProviderState>())
                    line = "state:" + m->as<msg::ChatProviderState>().state + ":" + m->as<msg::ChatProviderState>().detail;
                if (m->is<msg::ChatEmojiContext>()) line = "emoji:" + m->as<msg::ChatEmojiContext>().video_id;
                if (m->is<msg::ChatMessage>()) line = "chat:" + m->as<msg::ChatMessage>().message.id;
                std::lock_guard lock(self->mutex);
                self->lines.push_back(line);
                self->changed.notify_all();
            }
        };
        drainer = async::spawn(io.executor(), drain(std::move(rx), this));
    }
    bool wait_for(const std::string& line, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
    runtime::connectors::ConnectorSender sender;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    async::TaskHandle drainer;
};

Json chat_item(const std::string& id) {
    return Json{{"id", id},
                {"snippet", {{"type", "textMessageEvent"}, {"publishedAt", "2024-01-01T00:00:00Z"},
                             {"textMessageDetails", {{"messageText", "hello"}}}}},
                {"authorDetails", {{"channelId", "UCviewer"}, {"displayName", "Viewer"}}}};
}

TEST(StreamlabsChatPoller, SkipsTheHistoryPageRefreshesTheTokenOnceAndDeliversNewMessages) {
    testing::TempRoot root;
    testing::TestCa ca(root.path());
    std::atomic<int> pages{0}, refreshes{0};
    std::mutex seen_mutex;
    std::vector<std::string> authorizations;
    testing::HttpsStandIn api(ca.issue({"streamlabs.com"}), [&](const testing::StandInRequest& r) {
        auto json = [](int status, const Json& body) {
            return testing::StandInResponse{status, {{"content-type", "application/json"}}, body.dump()};
        };
        std::string auth;
        for (const auto& [k, v] : r.headers) {
            if (k == "authorization") auth = v;
        }
        if (r.target == std::string("/api/v5/widget/config?widget=chat_box&token=") + kToken)
            return json(200, {{"platforms2", {{"youtube_account", "yt1"}}}, {"encrypted_oauths", {{"youtube_account", "stale"}}}});
        if (r.target == std::string("/api/v5/youtube/web/token/") + kToken) {
            ++refreshes;
            return json(200, {{"encrypted_access_token", "fresh"}});
        }
        if (auth != "Bearer fresh") return json(401, Json::object());
        {
            std::lock_guard lock(seen_mutex);
            authorizations.push_back(r.target);
        }
        if (r.target.rfind("/api/v5/ytapi/liveBroadcasts?part=snippet&broadcastStatus=active&broadcastType=all", 0) == 0)
            return json(200, {{"items", {{{"id", "vvvvvvvvvvv"},
                                          {"snippet", {{"liveChatId", "chat1"}, {"channelId", "UC0123456789012345678901"}}}}}}});
        if (r.target.rfind("/api/v5/ytapi/liveChat/messages?liveChatId=chat1", 0) == 0) {
            const int n = ++pages;
            return json(200, {{"items", {chat_item("old" + std::to_string(n)), chat_item("new" + std::to_string(n))}},
                              {"nextPageToken", "p" + std::to_string(n)},
                              {"pollingIntervalMillis", 100}});
        }
        return json(404, Json::object());
    });
    const std::string resolve = "streamlabs.com:" + std::to_string(api.port()) + ":127.0.0.1";
    ::setenv("KORVANEL_TEST_RESOLVE", resolve.c_str(), 1);
    ::setenv("KORVANEL_TEST_CA_FILE", ca.ca_file().c_str(), 1);

    async::IoRuntime io(async::IoRuntimeOptions{2, 2});
    ChatSink sink(io);
    ChatOptions o;
    o.api_origin = "https://streamlabs.com:" + std::to_string(api.port());
    o.poll_floor = 50ms;
    auto task = async::spawn(io.executor(),
                             run(std::string("https://streamlabs.com/alert-box/v3/") + kToken, sink.sender, io, o));
    const bool delivered = sink.wait_for("chat:new2");
    task.abort();
    for (int i = 0; i < 200 && !task.is_finished(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(delivered);
    const auto lines = sink.snapshot();
    EXPECT_EQ(lines.at(0), "state:connecting:");
    EXPECT_EQ(lines.at(1), "emoji:vvvvvvvvvvv");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "chat:old1"), 0);  // the history page is not replayed
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "chat:new1"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "chat:old2"), 1);
    EXPECT_EQ(refreshes, 1);
    std::lock_guard lock(seen_mutex);
    // The first page is asked for with an empty page token, the next with the answer's.
    EXPECT_TRUE(authorizations.at(1).ends_with("&pageToken=")) << authorizations.at(1);
    EXPECT_TRUE(authorizations.at(2).ends_with("&pageToken=p1")) << authorizations.at(2);
}

}  // namespace
}  // namespace korvanel::connectors::tasks::streamlabs_chat
