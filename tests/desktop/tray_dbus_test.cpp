// The tray against a private bus: a stand-in tray host that accepts, refuses,
// disappears and comes back; the desktop's clicks sent as the D-Bus calls a
// tray host makes.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "dbus_stand_ins.h"
#include "desktop/tray.h"
#include "desktop/tray_machine.h"

namespace korvanel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::BusDaemon;
using testing::connect_to;
using testing::eventually;
using testing::StandInWatcher;
using windows::close_tray;
using windows::start_tray;
using windows::TrayHandle;
using windows::TrayOptions;

constexpr const char* kUrl = "http://127.0.0.1:3000";

// What the tray's callbacks record and wait on. Callbacks and test run on different threads, hence
// the atomics, the semaphores and the mutex around the dialog list.
struct Desk {
    std::atomic<int> opens{0};
    std::atomic<bool> hold_opener{false};
    std::counting_semaphore<8> opener_may_return{0};
    std::counting_semaphore<8> dialog_shown{0};
    std::mutex mutex;
    std::vector<std::string> dialogs;
};

class TrayOnBusTest : public ::testing::Test {
protected:
    TrayOptions options(std::chrono::milliseconds retry_period = 1000ms) {
        TrayOptions o;
        o.retry_period = retry_period;
        o.session_bus_address = session_.address();
        o.system_bus_address = system_.address();
        // The callbacks hold the shared pointer itself, so the record outlives the fixture if the
        // tray still keeps a callback.
        auto desk = desk_;
        o.open_url = [desk](const std::string&) -> Status {
            ++desk->opens;
            // Lets a test hold the opener inside its call, as a slow browser start would, until it
            // releases the semaphore.
            if (desk->hold_opener) desk->opener_may_return.acquire();
            return ok_status();
        };
        o.show_dialog = [desk](const std::string& text) {
            {
                std::lock_guard lock(desk->mutex);
                desk->dialogs.push_back(text);
            }
            // Signalled after the text is stored, so a test that acquires the semaphore will find
            // the dialog in the list.
            desk->dialog_shown.release();
        };
        return o;
    }

    // The host has to be present first, because a start without one fails, as the no_tray_host
    // case shows.
    TrayHandle start(std::chrono::milliseconds retry_period = 1000ms) {
        watcher_.appear();
        auto tray = start_tray(kUrl, signal_.sender(), options(retry_period));
        EXPECT_TRUE(tray.ok()) << tray.error().full_text();
        return tray.ok() ? std::move(tray).value() : TrayHandle();
    }

    // The item's bus name carries this process's id, since the tray under test runs inside the
    // test process.
    static std::string item_name() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

    void activate() { host_.activate(item_name()); }
    void menu_click(int id) { host_.click(item_name(), id); }
    testing::MenuLayout layout() { return host_.layout(item_name()); }
    std::string tooltip_title() { return host_.tooltip_title(item_name()); }
    bool item_on_bus() { return host_.has_owner(item_name()); }

    std::vector<std::string> dialogs() {
        std::lock_guard lock(desk_->mutex);
        return desk_->dialogs;
    }

    bool raised() const { return signal_.is_raised(); }

    // Order matters: the daemons come first because the members below connect to their addresses,
    // and destruction in reverse closes those clients before the daemons end.
    BusDaemon session_;
    BusDaemon system_;
    StandInWatcher watcher_{session_.address()};
    testing::HostSide host_{session_.address()};
    async::ShutdownSignal signal_ = async::ShutdownSignal::create();
    async::ShutdownSignal exit_ = signal_.receiver();
    std::shared_ptr<Desk> desk_ = std::make_shared<Desk>();
};

TEST_F(TrayOnBusTest, RegistersAnItemWithTheTooltipAndTheMenu) {
    TrayHandle tray = start();
    EXPECT_EQ(watcher_.registered(), std::vector<std::string>{item_name()});
    EXPECT_EQ(tooltip_title(), kTrayTooltip);

    const testing::MenuLayout menu = layout();
    ASSERT_EQ(menu.items.size(), 3u);
    EXPECT_EQ(menu.items[0].label, "Open");
    EXPECT_EQ(menu.items[1].type, "separator");
    EXPECT_EQ(menu.items[2].label, "Exit Korvanel");
    EXPECT_TRUE(menu.items[0].enabled && menu.items[2].enabled);
    EXPECT_FALSE(raised());
}

TEST_F(TrayOnBusTest, ExitFromTheMenuAsksForShutdownAndGreysTheMenu) {
    TrayHandle tray = start();
    // Kept for comparison: a host fetches the menu again when the revision rises, so greying the
    // entries has to raise it.
    const std::uint32_t before = layout().revision;
    menu_click(static_cast<int>(TrayCommand::exit));
    ASSERT_TRUE(eventually([&] { return raised(); }));

    const testing::MenuLayout menu = layout();
    EXPECT_GT(menu.revision, before);
    ASSERT_EQ(menu.items.size(), 3u);
    EXPECT_FALSE(menu.items[0].enabled);
    EXPECT_FALSE(menu.items[2].enabled);
    // Neither the greyed entry nor a click on the icon may open the dashboard once shutdown has
    // been asked for.
    menu_click(static_cast<int>(TrayCommand::open));
    activate();
    layout();  // a round trip: the clicks above have been handled
    EXPECT_EQ(desk_->opens.load(), 0);

    close_tray(tray);
    EXPECT_FALSE(tray.window_exists_for_tests());
    EXPECT_FALSE(item_on_bus());
}

TEST_F(TrayOnBusTest, TwoQuickActivationsOpenTheDashboardOnce) {
    // Set before any click, so the first activation stays inside open_url while the other two
    // requests arrive.
    desk_->hold_opener = true;
    TrayHandle tray = start();
    activate();
    activate();
    menu_click(static_cast<int>(TrayCommand::open));
    ASSERT_TRUE(eventually([&] { return desk_->opens.load() == 1; }));
    // This round trip follows the extra clicks, so the count is checked after they have been
    // handled.
    layout();
    EXPECT_EQ(desk_->opens.load(), 1);

    // Cleared before the release; the other way round, a later open could still see the flag and
    // block with nobody to wake it.
    desk_->hold_opener = false;
    desk_->opener_may_return.release();
    // The tray may still count as busy for a moment after the opener returns, so the click is
    // repeated until one gets through. More than one may, hence at least 2.
    ASSERT_TRUE(eventually([&] {
        activate();
        return desk_->opens.load() >= 2;
    }));
}

TEST_F(TrayOnBusTest, ShutdownRaisedElsewhereGreysTheMenu) {
    TrayHandle tray = start();
    signal_.raise();
    // Read once without polling: the first layout after raise() must already show the greyed
    // entries.
    const testing::MenuLayout menu = layout();
    ASSERT_EQ(menu.items.size(), 3u);
    EXPECT_FALSE(menu.items[0].enabled);
}

TEST_F(TrayOnBusTest, ClosingRemovesTheItemFromTheBus) {
    TrayHandle tray = start();
    ASSERT_TRUE(item_on_bus());
    close_tray(tray);
    EXPECT_FALSE(item_on_bus());
    close_tray(tray);  // a second close does nothing
}

// One way for the start to fail; name becomes the last part of the test's name and so may hold
// only letters, digits and underscores.
struct StartFailure {
    const char* name;
    bool watcher_present;
    bool watcher_accepts;
    bool session_bus;
};

class TrayStartFailureTest : public TrayOnBusTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(TrayStartFailureTest, StartFailsWithTheIconMessageAndAsksForShutdown) {
    const StartFailure& c = GetParam();
    if (c.watcher_present) watcher_.appear();
    watcher_.set_accepting(c.watcher_accepts);
    TrayOptions o = options();
    // A socket path that does not exist makes the connection itself fail, before any host matters.
    if (!c.session_bus) o.session_bus_address = "unix:path=/nonexistent/korvanel-test-bus";

    auto tray = start_tray(kUrl, signal_.sender(), std::move(o));
    ASSERT_FALSE(tray.ok());
    EXPECT_EQ(tray.error().code(), "tray_start_failed");
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(tray.error().message().rfind("Không tạo được biểu tượng Korvanel: ", 0), 0u) << tray.error().message();
    // A failed start also raises the shutdown signal, unlike a refused URL, which leaves it alone.
    EXPECT_TRUE(raised());
    EXPECT_FALSE(item_on_bus());
}

INSTANTIATE_TEST_SUITE_P(Hosts, TrayStartFailureTest,
                         ::testing::Values(StartFailure{"no_tray_host", false, true, true},
                                           StartFailure{"host_refuses", true, false, true},
                                           StartFailure{"no_session_bus", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayOnBusTest, UrlThatIsNotALoopbackOriginIsRefusedBeforeAnyBusWork) {
    watcher_.appear();
    auto tray = start_tray("http://localhost:3000/", signal_.sender(), options());
    ASSERT_FALSE(tray.ok());
    EXPECT_EQ(tray.error().message(), "Tray dashboard URL must be a plain loopback origin");
    // The host is present and accepting, so zero attempts shows that the refusal came before
    // registration.
    EXPECT_EQ(watcher_.attempts(), 0);
    EXPECT_FALSE(raised());
}

TEST_F(TrayOnBusTest, HostThatRestartsGetsTheItemAgain) {
    TrayHandle tray = start();
    watcher_.disappear();
    watcher_.appear();
    // Two owner changes: the item may register once for each.
    ASSERT_TRUE(eventually([&] { return watcher_.registered().size() >= 2; }));
    EXPECT_EQ(watcher_.registered().back(), item_name());
    EXPECT_FALSE(raised());
}

TEST_F(TrayOnBusTest, HostThatRefusesForAFewTicksGetsTheItemOnALaterTick) {
    TrayHandle tray = start(5ms);
    // Refusal is switched on before the host goes and returns, so registrations after the return
    // fail until it is switched off.
    watcher_.set_accepting(false);
    watcher_.disappear();
    watcher_.appear();
    // The count includes the accepted registration from the start, so 5 means at least four
    // refusals.
    ASSERT_TRUE(eventually([&] { return watcher_.attempts() >= 5; }));
    watcher_.set_accepting(true);
    ASSERT_TRUE(eventually([&] { return watcher_.registered().size() >= 2; }));
    EXPECT_FALSE(raised());
    // No dialog and no shutdown: the tray recovered before it reached its limit of tries.
    EXPECT_TRUE(dialogs().empty());
}

TEST_F(TrayOnBusTest, HostThatKeepsRefusingMakesTheProgramGiveUpAfterThirtyTicks) {
    TrayHandle tray = start(2ms);
    StandInWatcher successor{session_.address()};
    successor.set_accepting(false);
    successor.appear();
    ASSERT_TRUE(desk_->dialog_shown.try_acquire_for(10s));
    EXPECT_TRUE(raised());
    EXPECT_EQ(dialogs(), std::vector<std::string>{std::string(kRestoreFailedText)});
    // The first try when the new host appeared, then one per tick, then no more.
    EXPECT_EQ(successor.attempts(), 1 + kRestoreLimit);
    // Another exchange with the item, after which the count must not have moved: giving up ends
    // the tries.
    layout();
    EXPECT_EQ(successor.attempts(), 1 + kRestoreLimit);
}

TEST_F(TrayOnBusTest, HostGoneForGoodMakesTheProgramGiveUp) {
    TrayHandle tray = start(2ms);
    // Nobody takes the name again, so there is no host to register with and the tries run out.
    watcher_.disappear();
    ASSERT_TRUE(desk_->dialog_shown.try_acquire_for(10s));
    EXPECT_TRUE(raised());
}

TEST_F(TrayOnBusTest, SystemShutdownEndsTheSession) {
    TrayHandle tray = start();
    // The system bus is a private daemon too, so the test can own the login service's name and
    // speak for it.
    sd_bus* logind = connect_to(system_.address());
    ASSERT_GE(sd_bus_request_name(logind, "org.freedesktop.login1", 0), 0);
    // The argument 1 is true, meaning that shutdown is about to begin.
    ASSERT_GE(sd_bus_emit_signal(logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForShutdown", "b", 1),
              0);
    // Pushes out the queued signal, since nothing else processes this connection.
    sd_bus_flush(logind);
    EXPECT_TRUE(eventually([&] { return raised(); }));
    sd_bus_flush_close_unref(logind);
}

TEST_F(TrayOnBusTest, LosingTheSessionBusEndsTheSession) {
    TrayHandle tray = start();
    // Ending the daemon cuts every connection to it, the tray's included.
    session_.stop();
    EXPECT_TRUE(eventually([&] { return raised(); }));
    // Closing must still return when the bus it would sign off from is gone.
    close_tray(tray);
}

}  // namespace
}  // namespace korvanel::desktop
