// The runner's Warudo output on a test clock: after the plug-in version
// check wrote an update, the runner reconnects, waits 45 s for the new
// bridge to report its version, rolls the file back when it never does and
// connects again a second later; a reported "1.0.8" keeps the update.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "state_fixture.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/runner/runner.h"
#include "throwing_sticker/warudo/bridge_client.h"
#include "throwing_sticker/warudo/plugin_install.h"
#include "throwing_sticker/warudo/plugin_template.h"
#include "warudo_stand_in.h"

namespace korvanel::throwing_sticker::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Finds nothing, so setup depends only on the folder passed to it and a Warudo installed or
// running on the test machine cannot influence the result.
struct NoWarudo final : warudo::install::WarudoLocator {
    std::vector<fs::path> steam_roots() const override { return {}; }
    std::vector<fs::path> running_warudo() const override { return {}; }
};

class WarudoRunnerTest : public StateTest {
protected:
    // Leaves an older plug-in on disk that is recorded as ours, so the first drive() has an update
    // to write. The order matters: setup creates the current file, its text becomes current_, and
    // older_ is derived from that text.
    void SetUp() override {
        StateTest::SetUp();
        root_.write("Warudo/Warudo.exe", "MZ");
        root_.write("Warudo/Warudo_Data/Managed/Warudo.Core.dll", "MZ");
        fs::create_directories(root_.path() / "Warudo/Warudo_Data/StreamingAssets/Playground");
        folder_ = root_.path() / "Warudo";
        plugin_ = folder_ / "Warudo_Data/StreamingAssets/Playground/KorvanelBridge.cs";
        {
            // The scope releases the state lock before setup is handed the same state.
            auto d = state_->lock();
            d->settings.enabled = true;
            d->settings.software = AvatarSoftware::warudo;
            d->settings.warudo_port = bridge_.port();
        }
        ASSERT_TRUE(warudo::install::setup(*state_, {folder_.string()}, NoWarudo{}).ok());
        current_ = read(plugin_);
        // An older plug-in of ours, recorded as written by us.
        older_ = current_;
        const auto at = older_.find(std::string(warudo::kVersionPrefix)) + warudo::kVersionPrefix.size();
        // Replaces exactly the five characters after the version prefix, so the two texts differ
        // only in the version number.
        older_.replace(at, 5, "1.0.7");
        std::ofstream(plugin_, std::ios::binary | std::ios::trunc) << older_;
        ASSERT_TRUE(warudo::install::install_receipt(*state_, folder_, older_).ok());
        auto key = warudo::pairing_key(*state_, false);
        ASSERT_TRUE(key.ok());
        bridge_.script([&](auto& s) { s.key = *key; });
        core_.emplace(io_.get_executor(), io_.get_executor(), *state_);
    }
    void TearDown() override {
        // The runner goes first, and the poll then runs handlers that its destruction left ready
        // while the state still exists. The restart is needed because a stopped io_context runs
        // nothing.
        core_.reset();
        io_.restart();
        io_.poll();
    }

    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // One output step at the test clock's instant.
    void drive() {
        // Copies the settings; the temporary lock ends with this statement and is not held while
        // the step runs.
        const ThrowingStickerSettings settings = state_->lock()->settings;
        const auto& generation = state_->output_generation_signal();
        bool done = false;
        auto step = [&]() -> asio::awaitable<void> {
            auto driving = core_->drive_outputs(settings, false, generation, generation.version(), clock_->steady);
            co_await std::move(driving);
            done = true;
        };
        asio::co_spawn(io_, step(), asio::detached);
        // The sockets are real, so this limit uses real time, while the runner only sees the test
        // clock's instant passed to drive_outputs.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done && std::chrono::steady_clock::now() < until) {
            // An io_context that ran out of work counts as stopped, and the next run_one_for would
            // return at once without this.
            io_.restart();
            io_.run_one_for(50ms);
        }
        ASSERT_TRUE(done);
    }
    std::string update() { return state_->lock()->warudo_update.value("state", ""); }

    asio::io_context io_;
    korvanel::testing::WarudoStandIn bridge_;
    std::optional<runner::RunnerCore> core_;
    fs::path folder_, plugin_;
    std::string current_, older_;
};

TEST_F(WarudoRunnerTest, AnUpdateNeverConfirmedRollsBackAt45SecondsAndReconnectsASecondLater) {
    // The bridge keeps reporting the old version after the reconnect, so the update is never
    // confirmed.
    bridge_.script([](auto& s) { s.bridge_version = "1.0.7"; });
    drive();
    EXPECT_EQ(update(), "updating");
    EXPECT_EQ(read(plugin_), current_);
    EXPECT_FALSE(core_->has_warudo_client_for_tests());
    ASSERT_TRUE(core_->warudo_rollback_deadline_for_tests().has_value());

    clock_->advance(300ms);
    drive();
    EXPECT_TRUE(core_->has_warudo_client_for_tests());
    EXPECT_EQ(bridge_.connections(), 2u);
    EXPECT_EQ(update(), "updating");  // the bridge still reports the old version

    // 300 ms + 44'600 ms is 44.9 s after the update was written, just short of the limit, and the
    // next 200 ms make it 45.1 s. The wait counts from the write: since the reconnect only 44.8 s
    // have passed by then.
    clock_->advance(44'600ms);
    drive();
    EXPECT_EQ(read(plugin_), current_);
    clock_->advance(200ms);
    drive();
    EXPECT_EQ(read(plugin_), older_);
    EXPECT_EQ(update(), "failed");
    EXPECT_EQ(state_->lock()->warudo_update.value("reason", ""), "warudo_update_rolled_back");
    EXPECT_FALSE(core_->has_warudo_client_for_tests());

    // 900 ms after the rollback there is still no new connection; another 150 ms make it 1.05 s
    // and the third one is opened.
    clock_->advance(900ms);
    drive();
    EXPECT_EQ(bridge_.connections(), 2u);
    clock_->advance(150ms);
    drive();
    EXPECT_EQ(bridge_.connections(), 3u);
    EXPECT_TRUE(core_->has_warudo_client_for_tests());
}

TEST_F(WarudoRunnerTest, AnUpdateConfirmedByTheBridgeVersionStays) {
    drive();
    EXPECT_EQ(update(), "updating");
    clock_->advance(300ms);
    drive();
    EXPECT_EQ(update(), "current");
    EXPECT_FALSE(core_->warudo_rollback_deadline_for_tests().has_value());
    // Passes the 45 s mark. The confirmed version has cleared the deadline, so the new file stays
    // in place.
    clock_->advance(46s);
    drive();
    EXPECT_EQ(read(plugin_), current_);
    EXPECT_EQ(update(), "current");
    EXPECT_EQ(state_->lock()->state, "ready");
}

}  // namespace
}  // namespace korvanel::throwing_sticker::testing
