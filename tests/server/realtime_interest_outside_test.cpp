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

    Json call(const std::string& method, const std::string& path, const std::string& body, long status) {
        net::HttpRequest req;
        req.method = method;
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
    Json post(const std::string& path, const std::string& body, long status) { return call("POST", path, body, status); }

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

    // Requests sent one after another on one thread.
    struct Call {
        std::string method;
        std::string path;
        std::string body;
        long status = 200;
    };
    using Lane = std::vector<Call>;
    static Call donation(int amount) {
        return Call{"POST", "/api/events/manual", R"({"amount":")" + std::to_string(amount) + R"(","currency":"VND"})",
                    201};
    }

    // Sends every lane on a thread of its own, all at once, while the page
    // reads until the timer state `last`. The page must then have every timer
    // state after `first` up to it, once each and in order, and `records`
    // event records, in the order of their timer versions.
    void expect_every_state_in_order(Page& page, std::int64_t first, std::int64_t last,
                                     const std::vector<Lane>& lanes, std::size_t records) {
        std::vector<std::thread> senders;
        for (const Lane& lane : lanes) {
            senders.emplace_back([this, &lane] {
                for (const Call& c : lane) call(c.method, c.path, c.body, c.status);
            });
        }
        const bool reached = read_until(page, timer_version_reached(last), 60s);
        for (auto& sender : senders) sender.join();
        ASSERT_TRUE(reached);

        std::vector<std::int64_t> states, recorded;
        for (const auto& e : page.seen) {
            const std::string type = e.value("type", "");
            if (type == "timer.updated") states.push_back(e["payload"]["version"].get<std::int64_t>());
            if (type == "event.processed") recorded.push_back(e["payload"]["timer"]["version"].get<std::int64_t>());
        }
        std::vector<std::int64_t> every(static_cast<std::size_t>(last - first));
        std::iota(every.begin(), every.end(), first + 1);
        EXPECT_EQ(states, every);
        EXPECT_EQ(recorded.size(), records);
        EXPECT_TRUE(std::is_sorted(recorded.begin(), recorded.end()));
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
    std::vector<Lane> lanes(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            lanes[t].push_back(donation(10'000 + 1'000 * (t * kEach + i)));
            if (t == 0 && i % 2 == 0) lanes[t].push_back(Call{"POST", "/api/timer/adjust", R"({"seconds":7})", 200});
        }
    }
    expect_every_state_in_order(timer, first, first + kThreads * kEach + kOrders, lanes, kThreads * kEach);
}

// Review approvals and replays, a price that settles the memberships waiting
// for it and removals from the history publish their timer states beside the
// donations' ones; the page still gets every version, in order.
TEST_F(RealtimeInterestFromOutside, ReviewAndHistoryChangesBesideDonationsReachThePageInVersionOrder) {
    constexpr int kEach = 10;  // changes of each kind
    auto gift = [this](const std::string& level) {
        return post("/api/memberships/gift", R"({"levelName":")" + level + R"(","quantity":1})", 201)["donationId"]
            .get<std::string>();
    };
    std::vector<std::string> to_approve, to_replay, to_remove;
    for (int i = 0; i < kEach; ++i) {
        to_approve.push_back(gift("Silver"));
        to_replay.push_back(gift("Gold"));
        const Call d = donation(20'000 + 1'000 * i);
        to_remove.push_back(post(d.path, d.body, d.status)["donationId"].get<std::string>());
    }
    for (int i = 0; i < 3; ++i) gift("Bronze");
    // Ignored, the Gold gifts wait for a replay at the price set now.
    for (const auto& id : to_replay) post("/api/events/" + id + "/ignore", R"({"reason":"later"})", 200);
    call("PUT", "/api/membership-valuations", R"({"levelName":"Gold","amountVnd":"20000"})", 200);

    Page timer = open("?view=/overlay/timer");
    ASSERT_TRUE(timer.client);
    ASSERT_TRUE(read_until(timer, [](const Json& e) { return e.value("type", "") == "state.snapshot"; }));
    const std::int64_t first = timer.seen.back()["payload"]["timer"]["version"].get<std::int64_t>();

    constexpr int kDonationLanes = 4;
    std::vector<Lane> lanes(6 + kDonationLanes);
    for (int i = 0; i < kEach; ++i) {
        lanes[i % 2].push_back(Call{"POST", "/api/events/" + to_approve[i] + "/approve", R"({"amountVnd":"20000"})"});
        lanes[2 + i % 2].push_back(Call{"POST", "/api/events/" + to_replay[i] + "/replay", ""});
        lanes[4 + i % 2].push_back(Call{"DELETE", "/api/events/history/donation/" + to_remove[i], ""});
        for (int t = 0; t < kDonationLanes; ++t) lanes[6 + t].push_back(donation(10'000 + 1'000 * (t * kEach + i)));
    }
    lanes[4].insert(lanes[4].begin() + kEach / 4,
                    Call{"PUT", "/api/membership-valuations", R"({"levelName":"Bronze","amountVnd":"30000"})"});
    // One state per donation, approval, replay and removal, and one for the
    // three Bronze gifts together; a record per donation and replay.
    const std::int64_t last = first + (kDonationLanes + 3) * kEach + 1;
    expect_every_state_in_order(timer, first, last, lanes, (kDonationLanes + 1) * kEach);
}

}  // namespace
}  // namespace korvanel::testing
