// SIGKILL in the middle of a stream of donations, then a restart on the same
// root: the database must be whole and must account for every acknowledged
// donation exactly once, with the timer, the ledger and the session totals
// agreeing. The kill lands at a different point of the stream in each run.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "core/json.h"
#include "harness/db_probe.h"
#include "harness/running_program.h"

namespace korvanel::testing {
namespace {

constexpr int kSenders = 3;
constexpr int kPerSender = 20;

struct Sent {
    std::mutex mutex;
    std::set<std::string> acknowledged;  // donation ids answered 201
};

// One dashboard client posting donations until it has sent its share or the
// program stops answering.
void send_donations(const std::string& base, int sender, Sent& sent, std::atomic<int>& answered) {
    const net::HeaderList headers = {{"Origin", base}, {"Content-Type", "application/json"}};
    for (int i = 0; i < kPerSender; ++i) {
        const std::string body = R"({"amount":")" + std::to_string(10'000 + sender * 1'000 + i) +
                                 R"(","currency":"VND"})";
        auto response = http_post(base + "/api/events/manual", body, headers, std::chrono::seconds(5));
        if (!response.ok()) return;  // killed
        if (response->status != 201) continue;
        Json outcome = Json::parse(response->body, nullptr, false);
        if (!outcome.is_object() || !outcome.contains("donationId")) continue;
        std::lock_guard lock(sent.mutex);
        sent.acknowledged.insert(outcome["donationId"].get<std::string>());
        answered.fetch_add(1);
    }
}

class CrashSafetyTest : public ::testing::TestWithParam<int> {};

TEST_P(CrashSafetyTest, KillMidLoadThenRestartAccountsForEveryAcknowledgedDonation) {
    const int kill_after = GetParam();
    TempRoot root("korvanel-crash");
    Sent sent;
    {
        auto app = RunningProgram::start({.args = {"--console"}, .root = root.path()});
        ASSERT_TRUE(app->wait_for_health(std::chrono::seconds(30))) << app->stderr_text();
        std::atomic<int> answered{0};
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back(send_donations, app->base_url(), s, std::ref(sent), std::ref(answered));
        }
        while (answered.load() < kill_after && app->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        app->send_signal(SIGKILL);
        ASSERT_TRUE(app->wait_exit(std::chrono::seconds(10)).has_value());
        for (auto& t : senders) t.join();
    }
    ASSERT_GE(sent.acknowledged.size(), static_cast<std::size_t>(kill_after));

    // The restarted program recovers the killed one's database and serves.
    auto again = RunningProgram::start({.args = {"--console"}, .root = root.path()});
    ASSERT_TRUE(again->wait_for_health(std::chrono::seconds(30))) << again->stderr_text();
    auto state = http_get(again->base_url() + "/api/state");
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->status, 200);

    DbProbe db(database_of(root.path()));
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(db.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(db.rows("PRAGMA foreign_key_check").empty());

    for (const auto& id : sent.acknowledged) {
        EXPECT_EQ(db.one("SELECT COUNT(*) FROM donations WHERE id = ?", {id}), "1") << id;
        EXPECT_EQ(db.one("SELECT COUNT(*) FROM timer_ledger WHERE event_id = ?", {id}), "1") << id;
    }
    // Nothing committed half-way: each accepted donation has its one ledger
    // row carrying exactly the seconds it reports.
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM donations d LEFT JOIN timer_ledger l ON l.event_id = d.id "
                     "WHERE d.status = 'accepted' AND (l.id IS NULL OR l.delta_seconds != d.added_seconds)"),
              "0");
    // The timer never ran, so its remaining time is exactly the ledger's sum.
    const std::string ledger_sum = db.one("SELECT COALESCE(SUM(delta_seconds), 0) FROM timer_ledger");
    EXPECT_EQ(db.one("SELECT remaining_seconds FROM timer_state"), ledger_sum);
    EXPECT_NE(db.one("SELECT mode FROM timer_state"), "running");
    EXPECT_EQ(db.one("SELECT COALESCE(SUM(added_seconds), 0) FROM donations WHERE status = 'accepted'"), ledger_sum);
    // The per-source session totals equal the donations stored.
    EXPECT_EQ(db.one("SELECT COALESCE(SUM(CAST(total_vnd AS INTEGER)), 0) FROM session_source_totals"),
              db.one("SELECT COALESCE(SUM(CAST(amount_vnd AS INTEGER)), 0) FROM donations WHERE status = 'accepted'"));
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM donations WHERE source = 'manual' AND status = 'accepted'"),
              db.one("SELECT COUNT(*) FROM donations"));

    again->send_signal(SIGINT);
    EXPECT_EQ(again->wait_exit(std::chrono::seconds(20)), 0) << again->stderr_text();
}

// Early, middle and late in a stream of 60 donations.
INSTANTIATE_TEST_SUITE_P(KillPoints, CrashSafetyTest, ::testing::Values(3, 25, 50));

}  // namespace
}  // namespace korvanel::testing
