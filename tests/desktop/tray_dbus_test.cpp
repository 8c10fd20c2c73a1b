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

struct MenuNode {
    int id = 0;
    std::string label;
    std::string type;
    bool enabled = true;
};

struct Layout {
    std::uint32_t revision = 0;
    std::vector<MenuNode> items;
};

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
    ~TrayOnBusTest() override { sd_bus_flush_close_unref(client_); }

    TrayOptions options(std::chrono::milliseconds retry_period = 1000ms) {
        TrayOptions o;
        o.retry_period = retry_period;
        o.session_bus_address = session_.address();
        o.system_bus_address = system_.address();
        auto desk = desk_;
        o.open_url = [desk](const std::string&) -> Status {
            ++desk->opens;
            if (desk->hold_opener) desk->opener_may_return.acquire();
            return ok_status();
        };
        o.show_dialog = [desk](const std::string& text) {
            {
                std::lock_guard lock(desk->mutex);
                desk->dialogs.push_back(text);
            }
            desk->dialog_shown.release();
        };
        return o;
    }

    TrayHandle start(std::chrono::milliseconds retry_period = 1000ms) {
        watcher_.appear();
        auto tray = start_tray(kUrl, signal_.sender(), options(retry_period));
        EXPECT_TRUE(tray.ok()) << tray.error().full_text();
        return tray.ok() ? std::move(tray).value() : TrayHandle();
    }

    static std::string item_name() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

    void call_item(const char* interface, const char* path, const char* member, const char* types, auto... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(client_, item_name().c_str(), path, interface, member, &error, nullptr,
                                         types, args...);
        EXPECT_GE(r, 0) << member << ": " << (error.message ? error.message : "");
        sd_bus_error_free(&error);
    }

    void activate() { call_item("org.kde.StatusNotifierItem", "/StatusNotifierItem", "Activate", "ii", 0, 0); }

    void menu_click(int id) {
        call_item("com.canonical.dbusmenu", "/MenuBar", "Event", "isvu", id, "clicked", "i", 0, 0u);
    }

    Layout layout() {
        Layout out;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_call_method(client_, item_name().c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                   &error, &reply, "iias", 0, -1, 0);
        EXPECT_GE(r, 0) << (error.message ? error.message : "");
        sd_bus_error_free(&error);
        if (r < 0) return out;
        r = sd_bus_message_read(reply, "u", &out.revision);
        r = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
        r = sd_bus_message_skip(reply, "ia{sv}");
        r = sd_bus_message_enter_container(reply, 'a', "v");
        while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
            MenuNode node;
            sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
            sd_bus_message_read(reply, "i", &node.id);
            sd_bus_message_enter_container(reply, 'a', "{sv}");
            while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(reply, "s", &key);
                const std::string name = key;
                if (name == "label" || name == "type") {
                    const char* text = nullptr;
                    sd_bus_message_read(reply, "v", "s", &text);
                    (name == "label" ? node.label : node.type) = text;
                } else if (name == "enabled") {
                    int enabled = 0;
                    sd_bus_message_read(reply, "v", "b", &enabled);
                    node.enabled = enabled != 0;
                } else {
                    sd_bus_message_skip(reply, "v");
                }
                sd_bus_message_exit_container(reply);
            }
            sd_bus_message_exit_container(reply);
            sd_bus_message_skip(reply, "av");
            sd_bus_message_exit_container(reply);
            sd_bus_message_exit_container(reply);
            out.items.push_back(node);
        }
        sd_bus_message_unref(reply);
        return out;
    }

    std::string tooltip_title() {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_get_property(client_, item_name().c_str(), "/StatusNotifierItem",
                                    "org.kde.StatusNotifierItem", "ToolTip", &error, &reply, "(sa(iiay)ss)");
        sd_bus_error_free(&error);
        if (r < 0) return "";
        const char* icon = nullptr;
        const char* title = nullptr;
        sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
        sd_bus_message_read(reply, "s", &icon);
        sd_bus_message_skip(reply, "a(iiay)");
        sd_bus_message_read(reply, "s", &title);
        std::string out = title != nullptr ? title : "";
        sd_bus_message_unref(reply);
        return out;
    }

    bool item_on_bus() {
        int has_owner = 0;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", item_name().c_str()) < 0) {
            return false;
        }
        sd_bus_message_read(reply, "b", &has_owner);
        sd_bus_message_unref(reply);
        return has_owner != 0;
    }

    std::vector<std::string> dialogs() {
        std::lock_guard lock(desk_->mutex);
        return desk_->dialogs;
    }

    bool raised() const { return signal_.is_raised(); }

    BusDaemon session_;
    BusDaemon system_;
    StandInWatcher watcher_{session_.address()};
    sd_bus* client_ = connect_to(session_.address());
    async::ShutdownSignal signal_ = async::ShutdownSignal::create();
    async::ShutdownSignal exit_ = signal_.receiver();
    std::shared_ptr<Desk> desk_ = std::make_shared<Desk>();
};

TEST_F(TrayOnBusTest, RegistersAnItemWithTheTooltipAndTheMenu) {
    TrayHandle tray = start();
    EXPECT_EQ(watcher_.registered(), std::vector<std::string>{item_name()});
    EXPECT_EQ(tooltip_title(), kTrayTooltip);

    const Layout menu = layout();
    ASSERT_EQ(menu.items.size(), 3u);
    EXPECT_EQ(menu.items[0].label, "Open");
    EXPECT_EQ(menu.items[1].type, "separator");
    EXPECT_EQ(menu.items[2].label, "Exit Korvanel");
    EXPECT_TRUE(menu.items[0].enabled && menu.items[2].enabled);
    EXPECT_FALSE(raised());
}

TEST_F(TrayOnBusTest, ExitFromTheMenuAsksForShutdownAndGreysTheMenu) {
    TrayHandle tray = start();
    const std::uint32_t before = layout().revision;
    menu_click(static_cast<int>(TrayCommand::exit));
    ASSERT_TRUE(eventually([&] { return raised(); }));

    const Layout menu = layout();
    EXPECT_GT(menu.revision, before);
    ASSERT_EQ(menu.items.size(), 3u);
    EXPECT_FALSE(menu.items[0].enabled);
    EXPECT_FALSE(menu.items[2].enabled);
    menu_click(static_cast<int>(TrayCommand::open));
    activate();
    layout();  // a round trip: the clicks above have been handled
    EXPECT_EQ(desk_->opens.load(), 0);

    close_tray(tray);
    EXPECT_FALSE(tray.window_exists());
    EXPECT_FALSE(item_on_bus());
}

TEST_F(TrayOnBusTest, TwoQuickActivationsOpenTheDashboardOnce) {
    desk_->hold_opener = true;
    TrayHandle tray = start();
    activate();
    activate();
    menu_click(static_cast<int>(TrayCommand::open));
    ASSERT_TRUE(eventually([&] { return desk_->opens.load() == 1; }));
    layout();
    EXPECT_EQ(desk_->opens.load(), 1);

    desk_->hold_opener = false;
    desk_->opener_may_return.release();
    ASSERT_TRUE(eventually([&] {
        activate();
        return desk_->opens.load() >= 2;
    }));
}

TEST_F(TrayOnBusTest, ShutdownRaisedElsewhereGreysTheMenu) {
    TrayHandle tray = start();
    signal_.raise();
    const Layout menu = layout();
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
    if (!c.session_bus) o.session_bus_address = "unix:path=/nonexistent/korvanel-test-bus";

    auto tray = start_tray(kUrl, signal_.sender(), std::move(o));
    ASSERT_FALSE(tray.ok());
    EXPECT_EQ(tray.error().code(), "tray_start_failed");
    EXPECT_EQ(tray.error().message().rfind("Không tạo được biểu tượng Korvanel: ", 0), 0u) << tray.error().message();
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
    watcher_.set_accepting(false);
    watcher_.disappear();
    watcher_.appear();
    ASSERT_TRUE(eventually([&] { return watcher_.attempts() >= 5; }));
    watcher_.set_accepting(true);
    ASSERT_TRUE(eventually([&] { return watcher_.registered().size() >= 2; }));
    EXPECT_FALSE(raised());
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
    layout();
    EXPECT_EQ(successor.attempts(), 1 + kRestoreLimit);
}

TEST_F(TrayOnBusTest, HostGoneForGoodMakesTheProgramGiveUp) {
    TrayHandle tray = start(2ms);
    watcher_.disappear();
    ASSERT_TRUE(desk_->dialog_shown.try_acquire_for(10s));
    EXPECT_TRUE(raised());
}

TEST_F(TrayOnBusTest, SystemShutdownEndsTheSession) {
    TrayHandle tray = start();
    sd_bus* logind = connect_to(system_.address());
    ASSERT_GE(sd_bus_request_name(logind, "org.freedesktop.login1", 0), 0);
    ASSERT_GE(sd_bus_emit_signal(logind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForShutdown", "b", 1),
              0);
    sd_bus_flush(logind);
    EXPECT_TRUE(eventually([&] { return raised(); }));
    sd_bus_flush_close_unref(logind);
}

TEST_F(TrayOnBusTest, LosingTheSessionBusEndsTheSession) {
    TrayHandle tray = start();
    session_.stop();
    EXPECT_TRUE(eventually([&] { return raised(); }));
    close_tray(tray);
}

}  // namespace
}  // namespace korvanel::desktop
