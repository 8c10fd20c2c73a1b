#include "desktop/tray_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace korvanel::desktop {
namespace {

using namespace std::chrono_literals;

struct OriginCase {
    const char* url;
    const char* error_code;  // nullptr: accepted
};

class DashboardOriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(DashboardOriginTest, OnlyPlainLoopbackOriginsAreAccepted) {
    const OriginCase& c = GetParam();
    Status status = check_dashboard_origin(c.url);
    if (c.error_code == nullptr) {
        EXPECT_TRUE(status.ok()) << c.url << ": " << status.error().full_text();
    } else {
        ASSERT_FALSE(status.ok()) << c.url;
        EXPECT_EQ(status.error().code(), c.error_code) << c.url;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, DashboardOriginTest,
    ::testing::Values(OriginCase{"http://127.0.0.1:3000", nullptr}, OriginCase{"http://127.0.0.1:3000/", nullptr},
                      OriginCase{"http://127.0.0.5:3000/", nullptr}, OriginCase{"http://[::1]:3000/", nullptr},
                      OriginCase{"http://localhost:3000/", "tray_url_not_loopback"},
                      OriginCase{"http://127.0.0.1:3000/dashboard", "tray_url_not_loopback"},
                      OriginCase{"http://127.0.0.1:3000/?tab=1", "tray_url_not_loopback"},
                      OriginCase{"http://127.0.0.1:3000/#top", "tray_url_not_loopback"},
                      OriginCase{"https://127.0.0.1:3000/", "tray_url_not_loopback"},
                      OriginCase{"http://user:secret@127.0.0.1:3000/", "tray_url_not_loopback"},
                      OriginCase{"http://10.0.0.1:3000/", "tray_url_not_loopback"},
                      OriginCase{"http://0.0.0.0:3000/", "tray_url_not_loopback"},
                      OriginCase{"http://[::2]:3000/", "tray_url_not_loopback"},
                      OriginCase{"not a url", "tray_url_invalid"}, OriginCase{"", "tray_url_invalid"}));

// Records what the machine asks of a tray host; the host takes the icon
// after `refusals_left` refusals.
class FakeBackend final : public TrayBackend {
public:
    Status show_icon() override {
        ++shows;
        if (refusals_left > 0) {
            --refusals_left;
            return Error("host_refused", "refused");
        }
        return ok_status();
    }
    void hide_icon() override { ++hides; }
    bool start_retry_timer() override {
        timer_running = timer_can_start;
        return timer_can_start;
    }
    void stop_retry_timer() override { timer_running = false; }
    void menu_changed() override { ++menu_changes; }

    int refusals_left = 0;
    bool timer_can_start = true;
    bool timer_running = false;
    int shows = 0;
    int hides = 0;
    int menu_changes = 0;
};

// What the opener and the dialog threads saw. Shared by pointer with those
// threads, which may still run when a test body ends.
struct Desk {
    std::atomic<int> raises{0};
    std::atomic<int> opens{0};
    std::counting_semaphore<8> opener_entered{0};
    std::counting_semaphore<8> opener_may_return{0};
    std::counting_semaphore<8> dialog_shown{0};
    std::counting_semaphore<8> dialog_may_close{0};
    bool open_succeeds = true;
    bool hold_opener = false;
    bool hold_dialog = false;
    std::mutex mutex;
    std::vector<std::string> dialogs;
};

constexpr const char* kUrl = "http://127.0.0.1:3000";

class TrayMachineTest : public ::testing::Test {
protected:
    TrayMachine make_machine() {
        auto desk = desk_;
        TrayShutdown shutdown{[desk] { return desk->raises.load() > 0; }, [desk] { ++desk->raises; }};
        TrayActions actions{
            [desk](const std::string&) -> Status {
                ++desk->opens;
                desk->opener_entered.release();
                if (desk->hold_opener) desk->opener_may_return.acquire();
                if (desk->open_succeeds) return ok_status();
                return Error("open_url_failed", "no browser");
            },
            [desk](const std::string& text) {
                {
                    std::lock_guard lock(desk->mutex);
                    desk->dialogs.push_back(text);
                }
                desk->dialog_shown.release();
                if (desk->hold_dialog) desk->dialog_may_close.acquire();
            }};
        return TrayMachine(kUrl, shutdown, actions, backend_);
    }

    static void wait_until_idle(const TrayMachine& machine) {
        for (int i = 0; i < 2000 && machine.open_in_progress_for_tests(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(machine.open_in_progress_for_tests());
    }

    std::string only_dialog() {
        std::lock_guard lock(desk_->mutex);
        return desk_->dialogs.size() == 1 ? desk_->dialogs.front() : "";
    }

    std::shared_ptr<Desk> desk_ = std::make_shared<Desk>();
    FakeBackend backend_;
};

TEST_F(TrayMachineTest, SecondOpenWhileTheFirstRunsStartsNoOtherOpener) {
    desk_->hold_opener = true;
    TrayMachine machine = make_machine();
    machine.run_command(static_cast<int>(TrayCommand::open));
    desk_->opener_entered.acquire();
    machine.run_command(static_cast<int>(TrayCommand::open));
    EXPECT_EQ(desk_->opens.load(), 1);

    desk_->opener_may_return.release();
    wait_until_idle(machine);
    desk_->hold_opener = false;
    machine.run_command(static_cast<int>(TrayCommand::open));
    desk_->opener_entered.acquire();
    wait_until_idle(machine);
    EXPECT_EQ(desk_->opens.load(), 2);
}

TEST_F(TrayMachineTest, FailedOpenShowsTheAddressAndBlocksOpensUntilTheDialogCloses) {
    desk_->open_succeeds = false;
    desk_->hold_dialog = true;
    TrayMachine machine = make_machine();
    machine.run_command(static_cast<int>(TrayCommand::open));
    desk_->dialog_shown.acquire();
    machine.run_command(static_cast<int>(TrayCommand::open));
    EXPECT_EQ(desk_->opens.load(), 1);
    EXPECT_EQ(only_dialog(), std::string(kOpenFailedText) + "\n" + kUrl);

    desk_->dialog_may_close.release();
    wait_until_idle(machine);
    desk_->hold_dialog = false;
    machine.run_command(static_cast<int>(TrayCommand::open));
    desk_->dialog_shown.acquire();
    wait_until_idle(machine);
    EXPECT_EQ(desk_->opens.load(), 2);
    EXPECT_EQ(desk_->raises.load(), 0);
}

TEST_F(TrayMachineTest, ExitGreysTheMenuAndLaterCommandsDoNothing) {
    TrayMachine machine = make_machine();
    EXPECT_TRUE(machine.menu_enabled());
    machine.run_command(static_cast<int>(TrayCommand::exit));
    EXPECT_EQ(desk_->raises.load(), 1);
    EXPECT_FALSE(machine.menu_enabled());
    EXPECT_GE(backend_.menu_changes, 1);

    machine.run_command(static_cast<int>(TrayCommand::open));
    machine.run_command(static_cast<int>(TrayCommand::exit));
    EXPECT_EQ(desk_->opens.load(), 0);
    EXPECT_EQ(desk_->raises.load(), 1);
}

TEST_F(TrayMachineTest, CommandsOtherThanOpenAndExitDoNothing) {
    TrayMachine machine = make_machine();
    for (int command : {0, 3, -1, 255}) machine.run_command(command);
    EXPECT_EQ(desk_->opens.load(), 0);
    EXPECT_EQ(desk_->raises.load(), 0);
}

struct RestoreCase {
    const char* name;
    int refusals;  // before the host takes the icon again; -1: never
    bool timer_can_start;
    int ticks;
    bool shown;
    bool shutdown;
    bool dialog;
};

class TrayRestoreTest : public TrayMachineTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(TrayRestoreTest, IconComesBackOrTheProgramGivesUp) {
    const RestoreCase& c = GetParam();
    TrayMachine machine = make_machine();
    ASSERT_TRUE(machine.start().ok());
    backend_.refusals_left = c.refusals < 0 ? 1000 : c.refusals;
    backend_.timer_can_start = c.timer_can_start;

    machine.host_restarted();
    for (int i = 0; i < c.ticks; ++i) machine.retry_tick();

    EXPECT_EQ(machine.icon_shown_for_tests(), c.shown);
    EXPECT_EQ(desk_->raises.load() > 0, c.shutdown);
    EXPECT_FALSE(backend_.timer_running && (c.shown || c.shutdown));
    if (c.dialog) {
        ASSERT_TRUE(desk_->dialog_shown.try_acquire_for(5s));
        EXPECT_EQ(only_dialog(), kRestoreFailedText);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayRestoreTest,
    ::testing::Values(RestoreCase{"back_at_once", 0, true, 0, true, false, false},
                      RestoreCase{"back_on_the_fifth_tick", 5, true, 5, true, false, false},
                      // 30 refusals: the first try and 29 ticks; the 30th tick succeeds.
                      RestoreCase{"back_on_the_last_tick", 30, true, 30, true, false, false},
                      RestoreCase{"still_waiting_after_29_ticks", -1, true, 29, false, false, false},
                      RestoreCase{"gives_up_on_the_30th_tick", -1, true, 30, false, true, true},
                      RestoreCase{"ticks_after_giving_up_change_nothing", -1, true, 40, false, true, true},
                      RestoreCase{"no_timer_means_shutdown", -1, false, 0, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayMachineTest, AnotherHostRestartStartsTheAttemptsAgain) {
    TrayMachine machine = make_machine();
    ASSERT_TRUE(machine.start().ok());
    backend_.refusals_left = 1000;
    machine.host_restarted();
    for (int i = 0; i < 20; ++i) machine.retry_tick();
    EXPECT_EQ(machine.restore_attempts_for_tests(), 20);
    machine.host_restarted();
    EXPECT_EQ(machine.restore_attempts_for_tests(), 0);
    for (int i = 0; i < 29; ++i) machine.retry_tick();
    EXPECT_EQ(desk_->raises.load(), 0);
    EXPECT_EQ(backend_.shows, 1 + 1 + 20 + 1 + 29);
}

TEST_F(TrayMachineTest, OnlyAConfirmedSessionEndAsksForShutdown) {
    TrayMachine machine = make_machine();
    machine.session_ended(false);
    EXPECT_EQ(desk_->raises.load(), 0);
    machine.session_ended(true);
    EXPECT_EQ(desk_->raises.load(), 1);
}

TEST_F(TrayMachineTest, ClosingRemovesAShownIconAndStopsRetrying) {
    TrayMachine machine = make_machine();
    ASSERT_TRUE(machine.start().ok());
    machine.close();
    EXPECT_EQ(backend_.hides, 1);
    EXPECT_FALSE(machine.icon_shown_for_tests());
    EXPECT_EQ(desk_->raises.load(), 1);

    TrayMachine restoring = make_machine();
    backend_.refusals_left = 1000;
    restoring.host_restarted();
    ASSERT_TRUE(backend_.timer_running);
    restoring.close();
    EXPECT_FALSE(backend_.timer_running);
    EXPECT_EQ(backend_.hides, 1);
}

}  // namespace
}  // namespace korvanel::desktop
