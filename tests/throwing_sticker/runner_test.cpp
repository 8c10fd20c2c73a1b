// The runner's throw handling on the test clock: the age limit of queued
// throws, parts of a several-sticker throw, the preparation limit, the launch
// onto the overlay page and the end of every flight.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "state_fixture.h"
#include "throwing_sticker/chat/chat_commands.h"
#include "throwing_sticker/output.h"
#include "throwing_sticker/overlay.h"
#include "throwing_sticker/runner/runner.h"

namespace korvanel::throwing_sticker::testing {
namespace {

using namespace std::chrono_literals;

class RunnerTest : public StateTest {
protected:
    void SetUp() override {
        StateTest::SetUp();
        {
            auto d = state_->lock();
            d->settings.enabled = true;
            d->settings.software = AvatarSoftware::vsee_face;
        }
        core_.emplace(io_.get_executor(), io_.get_executor(), *state_);
        core_->seed_source = [] { return 12345u; };
    }
    void TearDown() override {
        core_.reset();
        io_.poll();
    }

    void make_ready() { set_output_state(*state_, "ready"); }
    void queue(ThrowRequest r) { trim_queue(*state_->lock(), std::move(r)); }
    // The preparations run on the io_context; the core sees them finished.
    void prepare() {
        io_.restart();
        io_.poll();
    }
    Json record_of(const std::string& id) {
        auto d = state_->lock();
        for (const auto& r : d->trace.other) {
            if (r.value("batchId", "") == id || r.value("id", "") == id) return r;
        }
        return Json();
    }
    // A visible page: it becomes the active overlay and takes throws.
    async::Receiver<Json> open_page() {
        auto page = register_overlay(*state_);
        EXPECT_TRUE(page.has_value());
        output_presence::report_visibility(*state_, page->id, true);
        page_id_ = page->id;
        return std::move(page->queue);
    }
    static std::vector<Json> drain(const async::Receiver<Json>& page, std::string_view type) {
        std::vector<Json> out;
        while (auto m = page.try_receive()) {
            if ((*m)["type"] == type) out.push_back(*m);
        }
        return out;
    }

    boost::asio::io_context io_;
    std::optional<runner::RunnerCore> core_;
    std::string page_id_;
};

TEST_F(RunnerTest, ThrowQueuedOverFourSecondsAgoFailsAsArrivalExpired) {
    make_ready();
    auto late = request();
    late.created = clock_->steady - 4500ms;
    auto in_time = request();
    in_time.created = clock_->steady - 4000ms;
    queue(late);
    queue(in_time);
    core_->handle_throws(clock_->steady);
    EXPECT_EQ(record_of(late.id)["stage"], "failed");
    EXPECT_EQ(record_of(late.id)["lastReason"], "arrival_expired");
    EXPECT_EQ(record_of(in_time.id)["stage"], "preparing");
    EXPECT_EQ(data().last_reason, "expired");
    EXPECT_GE(data().skipped, 1u);
}

TEST_F(RunnerTest, ThreeStickerThrowGivesThreePartsSixtyMillisecondsApart) {
    auto page = open_page();
    make_ready();
    queue(request(3));
    auto waiting = [&] {
        std::size_t stickers = 0;
        for (const auto& r : data().queue) stickers += r.count;
        return stickers;
    };
    std::vector<SteadyTime> taken;
    for (int ms = 0; ms <= 300; ms += 5) {
        const auto before = waiting();
        core_->handle_throws(clock_->steady);
        if (waiting() < before) taken.push_back(clock_->steady);
        prepare();
        clock_->advance(5ms);
    }
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_GE(taken[1] - taken[0], 60ms);
    EXPECT_GE(taken[2] - taken[1], 60ms);
    EXPECT_EQ(drain(page, "throw").size(), 3u);
}

TEST_F(RunnerTest, FifthPlainThrowCancelsTheOldestPreparation) {
    make_ready();
    std::vector<ThrowRequest> throws;
    for (int i = 0; i < 5; ++i) {
        throws.push_back(request());
        queue(throws.back());
    }
    // Without running the io_context no preparation finishes.
    for (int i = 0; i < 5; ++i) core_->handle_throws(clock_->steady);
    EXPECT_EQ(core_->preparing(), 4u);
    EXPECT_EQ(record_of(throws[0].id)["stage"], "cancelled");
    EXPECT_EQ(record_of(throws[0].id)["lastReason"], "capacity");
    EXPECT_EQ(record_of(throws[4].id)["stage"], "preparing");
    EXPECT_EQ(data().trimmed, 1u);
}

TEST_F(RunnerTest, LaunchedThrowFliesAndEndsByThePagesVerdict) {
    auto page = open_page();
    make_ready();
    const auto r = request();
    queue(r);
    core_->handle_throws(clock_->steady);
    prepare();
    core_->handle_throws(clock_->steady);
    const auto throws = drain(page, "throw");
    ASSERT_EQ(throws.size(), 1u);
    const std::string id = throws[0]["id"];
    EXPECT_EQ(throws[0]["physics"], true);
    EXPECT_EQ(throws[0]["imageUrl"], "/api/throwing-sticker/image/" + id);
    EXPECT_TRUE(throws[0]["meshUrl"].is_null());
    ASSERT_NE(overlay_media(*state_, id), nullptr);

    // The page says it is ready: the body moves and motion frames follow.
    mark_overlay_ready(*state_, page_id_, id);
    core_->world_tick(clock_->steady);
    clock_->advance(25ms);
    core_->world_tick(clock_->steady);
    const auto motion = drain(page, "motion");
    ASSERT_FALSE(motion.empty());
    EXPECT_EQ(motion.back()["items"][0]["id"], id);

    complete_overlay_throw(*state_, page_id_, id, true);
    core_->world_tick(clock_->steady);
    EXPECT_TRUE(core_->flights().empty());
    EXPECT_EQ(overlay_media(*state_, id), nullptr);
    EXPECT_EQ(data().thrown, 1u);
    EXPECT_EQ(record_of(r.id)["stage"], "completed");
}

// The page's report of a hit lands on the throw's record once per tick's
// reading; a page the throw was not sent to is not heard.
TEST_F(RunnerTest, AnImpactThePageReportsShowsOnTheThrowsRecord) {
    auto page = open_page();
    auto other = register_overlay(*state_);
    ASSERT_TRUE(other.has_value());
    make_ready();
    const auto r = request();
    queue(r);
    core_->handle_throws(clock_->steady);
    prepare();
    core_->handle_throws(clock_->steady);
    const auto throws = drain(page, "throw");
    ASSERT_EQ(throws.size(), 1u);
    const std::string id = throws[0]["id"];
    mark_overlay_ready(*state_, page_id_, id);

    record_overlay_impact(*state_, other->id, id);
    core_->world_tick(clock_->steady);
    EXPECT_FALSE(record_of(r.id).contains("overlayImpacts"));

    record_overlay_impact(*state_, page_id_, id);
    record_overlay_impact(*state_, page_id_, id);
    clock_->advance(25ms);
    core_->world_tick(clock_->steady);
    EXPECT_EQ(record_of(r.id)["overlayImpacts"], 1);
    EXPECT_TRUE(data().overlay_impacts.empty());
}

// Sixteen flights fill the world: the next launch first takes one out, the
// first that is already over when there is one, else the oldest.
TEST_F(RunnerTest, ALaunchIntoAFullWorldRemovesTheFirstFinishedFlightElseTheOldest) {
    auto page = open_page();
    make_ready();
    auto launch_one = [&] {
        queue(request());
        core_->handle_throws(clock_->steady);
        prepare();
        core_->handle_throws(clock_->steady);
    };
    for (std::size_t i = 0; i < runner::kMaxFlights; ++i) launch_one();
    ASSERT_EQ(core_->flights().size(), runner::kMaxFlights);
    std::vector<std::string> ids;
    for (const auto& f : core_->flights()) ids.push_back(f.id);
    (void)drain(page, "cancel");

    core_->flights()[5].body.hit_avatar = true;
    core_->flights()[9].body.position.y = 2.0;
    launch_one();
    ASSERT_EQ(core_->flights().size(), runner::kMaxFlights);
    auto cancels = drain(page, "cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["id"], ids[5]);
    EXPECT_EQ(overlay_media(*state_, ids[5]), nullptr);

    launch_one();
    cancels = drain(page, "cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["id"], ids[9]);

    launch_one();  // every flight still in play: the oldest goes
    cancels = drain(page, "cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["id"], ids[0]);
    EXPECT_EQ(core_->flights().size(), runner::kMaxFlights);
    EXPECT_EQ(data().trimmed, 3u);
}

TEST_F(RunnerTest, FlightWithoutVerdictFailsAfterItsDurationAndFiveSeconds) {
    auto page = open_page();
    make_ready();
    const auto r = request();
    queue(r);
    core_->handle_throws(clock_->steady);
    prepare();
    core_->handle_throws(clock_->steady);
    ASSERT_EQ(core_->flights().size(), 1u);
    const std::string id = core_->flights()[0].id;
    const auto duration = std::chrono::milliseconds(data().settings.duration_ms);
    clock_->advance(duration + 5000ms);
    core_->world_tick(clock_->steady);
    EXPECT_EQ(core_->flights().size(), 1u);  // exactly the limit is still in time
    clock_->advance(1ms);
    core_->world_tick(clock_->steady);
    EXPECT_TRUE(core_->flights().empty());
    EXPECT_EQ(overlay_media(*state_, id), nullptr);
    EXPECT_EQ(record_of(r.id)["stage"], "failed");
    EXPECT_EQ(record_of(r.id)["lastReason"], "image_or_output_failed");
}

TEST_F(RunnerTest, OutputThatStopsBeingReadyCancelsPreparations) {
    make_ready();
    const auto r = request();
    queue(r);
    core_->handle_throws(clock_->steady);
    set_output_state(*state_, "obs_waiting");
    core_->handle_throws(clock_->steady);
    EXPECT_EQ(core_->preparing(), 0u);
    EXPECT_EQ(record_of(r.id)["lastReason"], "output_unavailable");
}

TEST_F(RunnerTest, NewOutputGenerationCancelsPreparationsAsSettingsChanged) {
    make_ready();
    const auto r = request();
    queue(r);
    core_->handle_throws(clock_->steady);
    ASSERT_EQ(core_->preparing(), 1u);
    core_->teardown(clock_->steady);
    EXPECT_EQ(core_->preparing(), 0u);
    EXPECT_EQ(record_of(r.id)["stage"], "cancelled");
    EXPECT_EQ(record_of(r.id)["lastReason"], "settings_changed");
}

TEST_F(RunnerTest, RunnerEndsAtTheStopFlagAndSaysSo) {
    // The fixture's start-up ran without a runtime, which marks the runner
    // stopped at once; this test runs one.
    state_->runner_stopped().publish(false);
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread worker([&] { io.run(); });
    auto task = runner::spawn_runner(io.get_executor(), io.get_executor(), state_);
    std::this_thread::sleep_for(100ms);  // a few idle ticks
    EXPECT_FALSE(state_->runner_stopped().current());
    request_shutdown(*state_);
    EXPECT_TRUE(state_->runner_stopped().wait_blocking([](bool v) { return v; }, 1s));
    guard.reset();
    worker.join();
    EXPECT_TRUE(task.is_finished());
}

TEST_F(RunnerTest, APassedCalibrationDeadlineClosesTheWindowAndPagesGetANewConfig) {
    state_->runner_stopped().publish(false);
    auto page = open_page();
    {
        auto d = state_->lock();
        d->settings.enabled = true;
        d->settings.software = AvatarSoftware::vsee_face;
    }
    ASSERT_TRUE(set_calibration(*state_, true, false).ok());
    drain(page, "config");
    // The window's 120 seconds are over.
    state_->lock()->calibration_deadline = clock_->steady - 1ms;
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread worker([&] { io.run(); });
    auto task = runner::spawn_runner(io.get_executor(), io.get_executor(), state_);
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        std::this_thread::sleep_for(10ms);
        closed = !state_->lock()->calibration_deadline.has_value();
    }
    request_shutdown(*state_);
    EXPECT_TRUE(state_->runner_stopped().wait_blocking([](bool v) { return v; }, 1s));
    guard.reset();
    worker.join();
    EXPECT_TRUE(closed);
    const auto configs = drain(page, "config");
    ASSERT_FALSE(configs.empty());
    EXPECT_EQ(configs.front()["calibrating"], false);
}

// A command throw is launched on the page, reported ready and flown until
// it hits the avatar; answers the messages of that type sent meanwhile.
struct HitCase {
    const char* name;
    const char* command;
    bool effect;
    double effect_volume;
    const char* preset;
    double volume;
};
class HitSoundTest : public RunnerTest, public ::testing::WithParamInterface<HitCase> {};

TEST_P(HitSoundTest, AnEnabledImpactEffectBurstsWithTheExplosionAtItsOwnVolume) {
    const auto& c = GetParam();
    auto page = open_page();
    make_ready();
    {
        auto d = state_->lock();
        d->settings.impact_sound = ImpactSound{true, 0.45, ImpactSoundPreset::pop};
        for (auto& command : d->settings.chat.commands) {
            if (command.command != c.command) continue;
            command.impact_effect.enabled = c.effect;
            command.impact_effect.volume = c.effect_volume;
        }
    }
    ASSERT_TRUE(chat::sample_command(*state_, c.command).ok());
    core_->handle_throws(clock_->steady);
    prepare();
    core_->handle_throws(clock_->steady);
    const auto throws = drain(page, "throw");
    ASSERT_EQ(throws.size(), 1u);
    const std::string id = throws[0]["id"];
    mark_overlay_ready(*state_, page_id_, id);
    std::vector<Json> sounds;
    for (int tick = 0; tick < 200 && sounds.empty(); ++tick) {
        core_->world_tick(clock_->steady);
        clock_->advance(25ms);
        sounds = drain(page, "hitSound");
    }
    ASSERT_EQ(sounds.size(), 1u) << "the throw never hit the avatar";
    EXPECT_EQ(sounds[0]["id"], id);
    EXPECT_EQ(sounds[0]["preset"], std::string(c.preset));
    EXPECT_DOUBLE_EQ(sounds[0]["volume"].get<double>(), c.volume);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HitSoundTest,
    ::testing::Values(HitCase{"PipeWithEffect", "!pipe", true, 0.8, "explosion", 0.8},
                      HitCase{"BallWithEffect", "!ball", true, 0.3, "explosion", 0.3},
                      HitCase{"BombWithEffect", "!bomb", true, 0.6, "explosion", 0.6},
                      HitCase{"PipeWithoutEffect", "!pipe", false, 0.8, "pop", 0.45}),
    [](const auto& info) { return std::string(info.param.name); });

struct OutputCase {
    const char* name;
    AvatarSoftware software;
    bool vmc;
    bool page;
    const char* state;
};
class OutputStateTest : public RunnerTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputStateTest, SelectedSoftwareSetsTheOutputState) {
    const auto& c = GetParam();
    std::optional<async::Receiver<Json>> page;
    if (c.page) page = open_page();
    ThrowingStickerSettings s = data().settings;
    s.software = c.software;
    s.vmc_enabled = c.vmc;
    s.vmc_receive_port = 0;  // any free port: nothing streams to it
    core_->maintain_output(s, false);
    EXPECT_EQ(data().state, c.state);
    EXPECT_EQ(data().ready, std::string_view(c.state) == "ready");
}

INSTANTIATE_TEST_SUITE_P(
    Software, OutputStateTest,
    ::testing::Values(OutputCase{"VSeeFaceWithPage", AvatarSoftware::vsee_face, false, true, "ready"},
                      OutputCase{"VSeeFaceWithoutPage", AvatarSoftware::vsee_face, false, false, "obs_waiting"},
                      OutputCase{"VSeeFaceWithVmc", AvatarSoftware::vsee_face, true, true, "vmc_waiting"},
                      // The session's own step sets VTube Studio's states, and
                      // the bridge connection's step Warudo's.
                      OutputCase{"VTubeStudio", AvatarSoftware::vtube_studio, false, true, "connecting"},
                      OutputCase{"Warudo", AvatarSoftware::warudo, false, true, "connecting"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvanel::throwing_sticker::testing
