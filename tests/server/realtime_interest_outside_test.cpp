// /ws sessions of the running program while the alert queue publishes beside
// the donation road: a timer page still gets every timer state in order and
// none of the alert envelopes it never shows, the alert page gets its alert,
// and the dashboard gets everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>

#include "core/async/io_runtime.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "core/net/websocket_client.h"
#include "harness/running_program.h"

namespace korvanel::testing {
namespace {

using namespace std::chrono_literals;

class RealtimeInterestFromOutside : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = RunningProgram::start({.args = {"--console"}});
        ASSERT_TRUE(app_->wait_for_health(30s)) << app_->stderr_text();
    }

    Json post(const std::string& path, const std::string& body, long status) {
        net::HttpRequest req;
        req.method = "POST";
        req.url = app_->base_url() + path;
        req.headers = {{"Origin", app_->base_url()}};
        if (!body.empty()) {
            req.headers.emplace_back("Content-Type", "application/json");
            req.body = body;
        }
        req.timeout = 30s;
        auto r = net::HttpClient().perform(std::move(req));
        EXPECT_TRUE(r.ok()) << path;
        if (!r.ok()) return {};
        EXPECT_EQ(r->status, status) << path << " " << r->body;
        return Json::parse(r->body, nullptr, false);
    }

    struct Page {
        std::unique_ptr<net::WebSocketClient> client;
        std::vector<Json> seen;
    };
    Page open(const std::string& query) {
        const std::string url = "ws://127.0.0.1:" + std::to_string(app_->port()) + "/ws" + query;
        auto c = io_.block_on(net::WebSocketClient::connect(url, {{"Origin", app_->base_url()}}, 5s));
        EXPECT_TRUE(c.ok());
        return Page{c.ok() ? std::move(*c) : nullptr, {}};
    }
    // Reads until an envelope satisfies `done` (a read past its limit closes
    // the socket, so each page is read only while something is due).
    template <class Done>
    bool read_until(Page& page, Done done, std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto m = io_.block_on(page.client->read(left));
            if (!m.ok()) return false;
            page.seen.push_back(Json::parse(m->data, nullptr, false));
            if (done(page.seen.back())) return true;
        }
    }
    static auto timer_version_reached(std::int64_t version) {
        return [version](const Json& e) {
            return e.value("type", "") == "timer.updated" && e["payload"].value("version", std::int64_t{-1}) >= version;
        };
    }

    async::IoRuntime io_{async::IoRuntimeOptions{2, 1}};
    std::unique_ptr<RunningProgram> app_;
};

TEST_F(RealtimeInterestFromOutside, TimerPageGetsItsStatesInOrderWhileTheAlertQueuePublishes) {
    Page dashboard = open("");
    Page timer = open("?view=/overlay/timer");
    Page alert = open("?view=/overlay/alerts/youtube");
    ASSERT_TRUE(dashboard.client && timer.client && alert.client);
    for (Page* page : {&dashboard, &timer, &alert}) {
        ASSERT_TRUE(read_until(*page, [](const Json& e) { return e.value("type", "") == "state.snapshot"; }));
    }

    post("/api/alerts/youtube/super_chat/preview", "", 200);
    ASSERT_TRUE(read_until(alert, [&](const Json& e) {
        return e.value("type", "") == "alerts.triggered" && e["payload"]["platform"] == "youtube";
    }));

    constexpr int kDonations = 40;
    std::int64_t last = 0;
    for (int i = 0; i < kDonations; ++i) {
        last = post("/api/events/manual", R"({"amount":")" + std::to_string(10'000 + i * 1'000) + R"(","currency":"VND"})",
                    201)["timer"]["version"]
                   .get<std::int64_t>();
    }
    // The dashboard sees the queue change with the donations; once it has the
    // last timer state, one more donation marks the end of what the timer
    // page must have seen by then.
    ASSERT_TRUE(read_until(dashboard, timer_version_reached(last)));
    ASSERT_TRUE(read_until(dashboard, [](const Json& e) { return e.value("type", "") == "alerts.queue_updated"; }));
    std::this_thread::sleep_for(300ms);  // the dispatcher's last queue changes
    const std::int64_t marker =
        post("/api/events/manual", R"({"amount":"5000","currency":"VND"})", 201)["timer"]["version"].get<std::int64_t>();
    ASSERT_TRUE(read_until(timer, timer_version_reached(marker)));

    int queue_updates = 0;
    for (const auto& e : dashboard.seen) queue_updates += e.value("type", "") == "alerts.queue_updated";
    EXPECT_GE(queue_updates, 2) << "the alerts flowed beside the road";

    std::vector<std::int64_t> versions;
    int processed = 0;
    for (const auto& e : timer.seen) {
        const std::string type = e.value("type", "");
        EXPECT_FALSE(type.starts_with("alerts.")) << e.dump();
        if (type == "timer.updated") versions.push_back(e["payload"]["version"].get<std::int64_t>());
        processed += type == "event.processed";
    }
    ASSERT_FALSE(versions.empty());
    EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end()) &&
                std::adjacent_find(versions.begin(), versions.end()) == versions.end());
    EXPECT_EQ(versions.back(), marker);
    EXPECT_EQ(processed, kDonations + 1);
    EXPECT_GE(versions.size(), static_cast<std::size_t>(kDonations + 1)) << "one state per donation";

    for (const auto& e : alert.seen) EXPECT_NE(e.value("type", ""), "timer.updated");
}

// Donations arriving together are recorded in one shared commit and their
// requests resume in any order; the page still gets the timer state of every
// one of them and of every timer order among them, in version order, with
// each donation's record.
TEST_F(RealtimeInterestFromOutside, ConcurrentDonationsReachThePageInVersionOrder) {
    Page timer = open("?view=/overlay/timer");
    ASSERT_TRUE(timer.client);
    ASSERT_TRUE(read_until(timer, [](const Json& e) { return e.value("type", "") == "state.snapshot"; }));
    const std::int64_t first = timer.seen.back()["payload"]["timer"]["version"].get<std::int64_t>();

    constexpr int kThreads = 8;
    constexpr int kEach = 15;
    constexpr int kOrders = (kEach + 1) / 2;  // timer adjustments among the donations
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                post("/api/events/manual", R"({"amount":")" + std::to_string(10'000 + 1'000 * (t * kEach + i)) +
                                               R"(","currency":"VND"})",
                     201);
                if (t == 0 && i % 2 == 0) post("/api/timer/adjust", R"({"seconds":7})", 200);
            }
        });
    }
    const std::int64_t last = first + kThreads * kEach + kOrders;
    const bool reached = read_until(timer, timer_version_reached(last), 60s);
    for (auto& sender : senders) sender.join();
    ASSERT_TRUE(reached);

    std::vector<std::int64_t> states, recorded;
    for (const auto& e : timer.seen) {
        const std::string type = e.value("type", "");
        if (type == "timer.updated") states.push_back(e["payload"]["version"].get<std::int64_t>());
        if (type == "event.processed") recorded.push_back(e["payload"]["timer"]["version"].get<std::int64_t>());
    }
    std::vector<std::int64_t> every(static_cast<std::size_t>(last - first));
    std::iota(every.begin(), every.end(), first + 1);
    EXPECT_EQ(states, every);
    EXPECT_EQ(recorded.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_TRUE(std::is_sorted(recorded.begin(), recorded.end()));
}

}  // namespace
}  // namespace korvanel::testing
