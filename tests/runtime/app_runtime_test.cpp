#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "runtime/app_runtime.h"
#include "runtime/realtime_channel.h"
#include "store/store.h"
#include "store/timer_transactions.h"
#include "store/sqlite.h"

namespace korvanel::runtime {
namespace {

class AppRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / ("korvanel-runtime-" + std::to_string(rd()));
        config_.root = config_.writable_root = root_;
        config_.data_root = root_ / "data";
        config_.sqlite_path = root_ / "data" / "korvanel.sqlite";
        config_.token_encryption_key_file = root_ / "data" / "settings.key";
        std::filesystem::create_directories(config_.data_root);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
    AppConfig config_;
};

TEST_F(AppRuntimeTest, BuildOriginAndShutdownPausesARunningTimer) {
    auto built = build(config_);
    ASSERT_TRUE(built.ok()) << built.error().full_text();
    auto rt = *built;
    EXPECT_FALSE(rt->session_id.empty());
    EXPECT_FALSE(http_origin(*rt));
    ASSERT_TRUE(set_http_origin(*rt, "http://127.0.0.1:3000").ok());
    EXPECT_EQ(http_origin(*rt), "http://127.0.0.1:3000");

    ASSERT_TRUE(rt->store->with_connection([&](store::Db& db) -> Status {
        KV_TRY(auto st, db.prepare("UPDATE timer_state SET mode='running',deadline=? WHERE session_id=?"));
        return st.bind_text(1, time::format_rfc3339_millis(time::now_utc() + std::chrono::seconds(90)))
            .bind_text(2, rt->session_id)
            .run();
    }).ok());
    auto rx = subscribe(rt->realtime);
    shutdown(*rt);
    auto state = rt->store->connection(
        [&](store::Db& db) { return store::timer_transactions::load_timer_state(db, rt->session_id); });
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->mode, "paused");
    EXPECT_GE(state->remaining_seconds, 89);
    auto published = rx.try_recv();
    ASSERT_TRUE(published && std::holds_alternative<RealtimeEnvelope>(*published));
    EXPECT_EQ((*std::get<RealtimeEnvelope>(*published))["type"], "timer.updated");
}

}  // namespace
}  // namespace korvanel::runtime
