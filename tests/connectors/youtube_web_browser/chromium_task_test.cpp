// The web connector task with the real Chromium of this machine, headless,
// against a fixture YouTube of our own: a loopback HTTPS stand-in under
// www.youtube.com (through the test seam) serving the popout live-chat page,
// whose own script fetches get_live_chat as YouTube's page does, and the
// watch page the video probe reads. Nothing here mocks our code: the task
// launches the owned browser, the reader captures the page's responses, and
// the dispatch's messages are read off the task's channel.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <thread>
#include <cstdio>

#include "connectors/tasks/youtube_web/youtube_web_task.h"
#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "harness/process_list.h"
#include "harness/eventually.h"
#include "harness/https_stand_in.h"
#include "harness/temp_root.h"
#include "harness/test_ca.h"
#include "fixture_youtube.h"
#include "youtube_web_session/operations.h"
#include "youtube_web_session/youtube_web_session.h"

namespace korvanel::connectors::tasks::youtube_web {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korvanel::testing::eventually;
using runtime::connectors::ConnectorMessage;
namespace msg = runtime::connectors::message;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";
using korvanel::testing::FixtureYoutube;
constexpr const char* kVideo = korvanel::testing::kFixtureVideo;

std::vector<int> processes_of(const fs::path& needle_path) {
    std::vector<int> out;
    const std::string needle = "--user-data-dir=" + needle_path.string();
    for (const auto& [pid, cmd] : korvanel::testing::command_lines()) {
        if (cmd.find(needle) != std::string::npos) out.push_back(pid);
    }
    return out;
}

// What the task sent, as the test reads it.
struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::string, std::optional<std::string>>> statuses;
    std::vector<std::string> money;  // external ids
    std::vector<std::string> chat;
    std::vector<std::string> announced;  // the live chat's video, empty when cleared
    // When each failed attach was reported, so a wait is read without the
    // browser's own part of the attempt.
    std::vector<std::chrono::steady_clock::time_point> network_failures;
    bool has_status(const std::string& word, const std::optional<std::string>& code) {
        std::lock_guard lock(mu);
        for (const auto& s : statuses) {
            if (s.first == word && s.second == code) return true;
        }
        return false;
    }
    std::size_t money_count() {
        std::lock_guard lock(mu);
        return money.size();
    }
    std::size_t status_count() {
        std::lock_guard lock(mu);
        return statuses.size();
    }
};

void record(Seen& seen, const ConnectorMessage& m) {
    std::lock_guard lock(seen.mu);
    if (const auto* s = std::get_if<msg::Status>(&m.kind)) {
        seen.statuses.emplace_back(s->status, s->error);
        if (s->status == "reconnecting" && s->error == "youtube_web_network_error")
            seen.network_failures.push_back(std::chrono::steady_clock::now());
    }
    if (const auto* e = std::get_if<msg::Event>(&m.kind); e && e->event) seen.money.push_back(e->event->external_id);
    // The chat line: the message's id and text.
    if (const auto* c = std::get_if<msg::ChatMessage>(&m.kind))
        seen.chat.push_back(c->message.id + " " + (c->message.body ? c->message.body->text : std::string()));
    if (const auto* a = std::get_if<msg::ChatEmojiContext>(&m.kind)) seen.announced.push_back(a->video_id);
}

class WebTaskWithChromium : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
        data = root.path() / "data";
        fs::create_directories(data);
        ::setenv("XDG_DATA_HOME", (root.path() / "xdg").c_str(), 1);
        ::unsetenv("KORVANEL_TEST_BROWSERS");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("DISPLAY");
        ca = std::make_unique<korvanel::testing::TestCa>(root.path());
        auto leaf = ca->issue({"www.youtube.com"});
        leaf.cert_pem += ca->ca_pem();
        site = std::make_unique<korvanel::testing::HttpsStandIn>(
            leaf, [this](const korvanel::testing::StandInRequest& r) { return fixture.answer(r); });
        ::setenv("KORVANEL_TEST_RESOLVE", ("www.youtube.com:443:127.0.0.1:" + std::to_string(site->port())).c_str(), 1);
        ::setenv("KORVANEL_TEST_CA_FILE", ca->ca_file().c_str(), 1);
        youtube_browser::StartupProbe probe;
        probe.browser_installed = true;
        probe.generation = 7;
        session = youtube_web_session::YoutubeWebSession::from_probe(data, probe);
    }
    void TearDown() override {
        if (session) {
            io.block_on(youtube_web_session::stop(*session, io));
            EXPECT_TRUE(eventually([&] { return processes_of(fs::canonical(data)).empty(); }, 10s, 50ms))
                << "no browser of the root remains";
        }
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("KORVANEL_TEST_RESOLVE");
        ::unsetenv("KORVANEL_TEST_CA_FILE");
    }

    // Starts the task in video mode; its messages land in `seen`.
    void start_task(std::chrono::milliseconds response_limit = 90s, std::string address = "",
                    std::chrono::milliseconds attach_step = 200ms) {
        auto [tx, rx] = async::make_channel<ConnectorMessage>(2048);
        sender = tx;
        WebOptions options;
        options.retry_floor = 200ms;
        options.quick_retry = 200ms;
        options.attach_step = attach_step;
        options.recovering_wait = 500ms;
        options.reader.http_retry_hint = 300ms;
        options.reader.response_limit = response_limit;
        WebContext ctx{session, &io, tx, options};
        options.discovery_interval = 1s;
        ctx.options = options;
        if (address.empty()) address = std::string("https://www.youtube.com/watch?v=") + kVideo;
        task = async::spawn(io.executor(), run_web_source_with(std::move(address), std::nullopt, ctx));
        auto collect = [](runtime::connectors::ConnectorReceiver rx, Seen* seen) -> boost::asio::awaitable<void> {
            for (;;) {
                auto m = co_await rx.receive();
                if (!m) co_return;
                record(*seen, *m);
            }
        };
        collector = async::spawn(io.executor(), collect(rx, &seen));
    }
    std::string statuses() {
        std::lock_guard lock(seen.mu);
        std::string out = "served " + std::to_string(fixture.served.load()) + ", money " + std::to_string(seen.money.size()) +
                          ", chat " + std::to_string(seen.chat.size()) + ", task " +
                          (task.is_finished() ? task.outcome().ok() ? "ended" : task.outcome().error().full_text() : "runs") +
                          ", collector " +
                          (collector.is_finished() ? collector.outcome().ok() ? "ended" : collector.outcome().error().full_text()
                                                   : "runs") +
                          ":";
        for (const auto& [w, c] : seen.statuses) out += " " + w + "/" + c.value_or("-");
        return out;
    }
    void end_task() {
        if (sender) sender.channel()->close();
        task.abort();
        collector.abort();
        (void)io.block_on(task.join(10s));
    }

    korvanel::testing::TempRoot root;
    fs::path data;
    async::IoRuntime io;
    std::unique_ptr<korvanel::testing::TestCa> ca;
    FixtureYoutube fixture;
    std::unique_ptr<korvanel::testing::HttpsStandIn> site;
    std::shared_ptr<youtube_web_session::YoutubeWebSession> session;
    runtime::connectors::ConnectorSender sender;
    async::TaskHandle task;
    async::TaskHandle collector;
    Seen seen;
};

TEST_F(WebTaskWithChromium, CapturedPaidMessagesBecomeMoneyAndTheSessionShowsTheRun) {
    start_task();
    ASSERT_TRUE(eventually([&] { return seen.money_count() >= 1; }, 45s, 100ms))
        << "statuses seen: " << seen.statuses.size();
    EXPECT_TRUE(seen.has_status("live", std::nullopt));
    {
        std::lock_guard lock(seen.mu);
        // Each paid message once, whatever the page fetched twice.
        std::vector<std::string> ids = seen.money;
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    }
    auto status = io.block_on(youtube_web_session::status(*session));
    EXPECT_EQ(status.state, youtube_web_session::YoutubeWebSessionState::connected);
    EXPECT_EQ(status.detected_video_id, std::optional<std::string>(kVideo));
    EXPECT_TRUE(status.browser_open);

    end_task();
}

// The page fetches a batch every 400 ms; the reader keeps taking them, each
// through its page check, well past the first few.
TEST_F(WebTaskWithChromium, KeepsReadingBatchAfterBatch) {
    start_task();
    ASSERT_TRUE(eventually([&] { return seen.money_count() >= 12; }, 60s, 100ms)) << statuses();
    {
        std::lock_guard lock(seen.mu);
        EXPECT_GE(seen.chat.size(), 12u);
    }
    EXPECT_FALSE(seen.has_status("reconnecting", std::string("youtube_web_chat_unavailable"))) << statuses();
    end_task();
}

// A refused fetch (503) and a page that reloads itself: each shows its code,
// and the reading goes on afterwards.
TEST_F(WebTaskWithChromium, ARefusedFetchAndAReloadedPageShowTheirCodesAndReadingGoesOn) {
    start_task();
    ASSERT_TRUE(eventually([&] { return seen.money_count() >= 1; }, 45s, 100ms)) << statuses();
    fixture.mode = 1;
    ASSERT_TRUE(eventually([&] { return seen.has_status("reconnecting", std::string("youtube_web_rate_limited")); }, 20s,
                           50ms))
        << statuses();
    const std::size_t before_reload = seen.money_count();
    const int pages = fixture.pages.load();
    fixture.mode = 2;
    ASSERT_TRUE(eventually([&] { return seen.has_status("waiting", std::string("youtube_web_browser_navigation_changed")); },
                           20s, 50ms))
        << statuses();
    EXPECT_GT(fixture.pages.load(), pages);
    EXPECT_TRUE(eventually([&] { return seen.money_count() >= before_reload + 3; }, 30s, 100ms)) << statuses();
    end_task();
}

// Batches that stop coming for longer than the limit (90 s unless shortened)
// make the chat unavailable; the page is reloaded and read again.
TEST_F(WebTaskWithChromium, AChatWithoutBatchesIsUnavailableAndIsReloaded) {
    start_task(1500ms);
    ASSERT_TRUE(eventually([&] { return seen.money_count() >= 1; }, 45s, 100ms)) << statuses();
    const int pages = fixture.pages.load();
    fixture.mode = 4;
    ASSERT_TRUE(eventually([&] { return seen.has_status("reconnecting", std::string("youtube_web_chat_unavailable")); },
                           20s, 50ms))
        << statuses();
    fixture.mode = 0;
    EXPECT_TRUE(eventually([&] { return fixture.pages.load() > pages; }, 20s, 50ms)) << "the chat page is reloaded";
    const std::size_t before = seen.money_count();
    EXPECT_TRUE(eventually([&] { return seen.money_count() > before; }, 30s, 100ms)) << statuses();
    end_task();
}

// Channel mode: a channel without a live video waits; its video going live is
// followed and read; when it ends the live chat's announcement is cleared.
TEST_F(WebTaskWithChromium, AChannelIsWatchedForItsLiveVideoWhichIsFollowed) {
    fixture.live = false;
    start_task(90s, std::string("https://www.youtube.com/channel/") + korvanel::testing::kFixtureChannel);
    ASSERT_TRUE(eventually([&] { return seen.has_status("waiting", std::string("youtube_web_no_live_stream")); }, 45s,
                           100ms))
        << statuses();
    auto waiting = io.block_on(youtube_web_session::status(*session));
    EXPECT_EQ(waiting.channel_url,
              std::optional<std::string>(std::string("https://www.youtube.com/channel/") + korvanel::testing::kFixtureChannel));
    EXPECT_EQ(seen.money_count(), 0u);

    fixture.live = true;
    ASSERT_TRUE(eventually([&] { return seen.money_count() >= 1; }, 45s, 100ms)) << statuses();
    EXPECT_EQ(io.block_on(youtube_web_session::status(*session)).detected_video_id, std::optional<std::string>(kVideo));

    fixture.live = false;
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard lock(seen.mu);
            return !seen.announced.empty() && seen.announced.back().empty();
        },
        30s, 100ms))
        << statuses();
    end_task();
}

// A page that opens on "Top chat" is switched to "Live chat" (its view menu
// opened first, then its item chosen), and what the page fetched for Top
// chat before the switch never becomes money.
TEST_F(WebTaskWithChromium, ATopChatViewIsSwitchedToLiveChatAndWhatItFetchedIsLeftOut) {
    fixture.top_chat = true;
    start_task();
    ASSERT_TRUE(eventually([&] { return seen.money_count() >= 3; }, 45s, 100ms)) << statuses();
    EXPECT_GE(fixture.top_served.load(), 1) << "the page fetched for Top chat before the switch";
    {
        std::lock_guard lock(seen.mu);
        for (const auto& id : seen.money) EXPECT_EQ(id.find("top-"), std::string::npos) << id;
        for (const auto& line : seen.chat) EXPECT_EQ(line.find("top-"), std::string::npos) << line;
    }
    EXPECT_TRUE(seen.has_status("live", std::nullopt));
    end_task();
}

// A chat page that never loads fails every attach; the waits between the
// attempts grow by one step up to six steps and stay there.
TEST_F(WebTaskWithChromium, AttachFailuresBackOffStepByStepToSixSteps) {
    constexpr auto step = 800ms;
    fixture.mode = 5;
    start_task(90s, "", step);
    auto requests = [&] {
        std::lock_guard lock(fixture.mu);
        return fixture.page_requests;
    };
    ASSERT_TRUE(eventually([&] { return requests().size() >= 9; }, 90s, 50ms)) << statuses();
    EXPECT_TRUE(seen.has_status("reconnecting", std::string("youtube_web_network_error"))) << statuses();
    const auto at = requests();
    std::vector<std::chrono::steady_clock::time_point> failed;
    {
        std::lock_guard lock(seen.mu);
        failed = seen.network_failures;
    }
    ASSERT_GE(failed.size(), 8u) << statuses();
    // The wait before attempt i: from the report of attempt i-1's failure to
    // the page request of attempt i.
    std::vector<std::chrono::milliseconds> wait(9);
    std::string waits;
    for (std::size_t i = 1; i < 9; ++i) {
        wait[i] = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - failed[i - 1]);
        waits += " " + std::to_string(wait[i].count());
    }
    // Each wait is its planned number of steps: never less, and less than one
    // step more (the task's own part of starting the next attempt is inside
    // it), so a wait that grew by two steps or past six is caught.
    for (std::size_t i = 1; i < 9; ++i) {
        const auto planned = step * std::min<std::size_t>(i, 6);
        EXPECT_GE(wait[i], planned - 100ms) << "attempt " << i << ", waits:" << waits;
        EXPECT_LT(wait[i], planned + step) << "attempt " << i << ", waits:" << waits;
    }
    end_task();
}

}  // namespace
}  // namespace korvanel::connectors::tasks::youtube_web
