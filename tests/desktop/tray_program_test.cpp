// Tray mode of the real program (no argument) on a private session bus: our
// stand-in tray host, the host's clicks sent as the D-Bus calls a host makes,
// and a stand-in browser that xdg-open runs in place of a real one.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dbus_stand_ins.h"
#include "desktop/tray_machine.h"
#include "harness/running_program.h"
#include "harness/temp_root.h"
#include "platform/open_url.h"

namespace korvanel::desktop {
namespace {

using namespace std::chrono_literals;
using korvanel::testing::ProgramOptions;
using korvanel::testing::RunningProgram;
using korvanel::testing::TempRoot;
using testing::BusDaemon;
using testing::eventually;
using testing::HostSide;
using testing::StandInWatcher;

constexpr auto kReady = 30s;
constexpr auto kExit = 20s;
constexpr std::string_view kReadyLine = "Korvanel notification icon ready";

class TrayProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Records each address it is given, then stays open (as a browser
        // that is still starting) until the test lets it return, or 30 s.
        browser_ = desk_.write("browser", "#!/bin/sh\necho \"$1\" >> '" + (desk_.path() / "opened").string() +
                                              "'\ni=0\nwhile [ ! -e '" + (desk_.path() / "release").string() +
                                              "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
        ::chmod(browser_.c_str(), 0755);
        watcher_.appear();
    }

    std::unique_ptr<RunningProgram> start() {
        ProgramOptions o;
        o.env = {
            {"DBUS_SESSION_BUS_ADDRESS", session_.address()},
            // logind's notice is not checked here; keep off the machine's system bus.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (desk_.path() / "no-system-bus").string()},
            // With no desktop detected xdg-open hands the address to $BROWSER,
            // and with no display no dialog is drawn (its text still reaches
            // standard error).
            {"BROWSER", browser_.string()},
            {"XDG_CURRENT_DESKTOP", ""},
            {"DESKTOP_SESSION", ""},
            {"KDE_FULL_SESSION", ""},
            {"GNOME_DESKTOP_SESSION_ID", ""},
            {"MATE_DESKTOP_SESSION_ID", ""},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
        };
        auto app = RunningProgram::start(std::move(o));
        EXPECT_TRUE(app->wait_for_stdout(kReadyLine, kReady)) << app->stdout_text() << app->stderr_text();
        return app;
    }

    static std::string item(const RunningProgram& app) {
        return "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-1";
    }

    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::ifstream in(desk_.path() / "opened");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    void let_browser_return() const { desk_.write("release", ""); }

    TempRoot desk_{"korvanel-desk"};
    std::filesystem::path browser_;
    BusDaemon session_;
    StandInWatcher watcher_{session_.address()};
    HostSide host_{session_.address()};
};

TEST_F(TrayProgramTest, ItemRegistersOpensTheDashboardOncePerOpenerAndExitStopsCleanly) {
    auto app = start();
    ASSERT_EQ(watcher_.registered(), std::vector<std::string>{item(*app)});
    EXPECT_TRUE(opened().empty()) << "KORVANEL_NO_BROWSER=1 keeps the start-up from opening the dashboard";

    host_.activate(item(*app));
    host_.activate(item(*app));
    ASSERT_TRUE(eventually([&] { return !opened().empty(); }, 10s));
    host_.layout(item(*app));  // a round trip: both activations have been handled
    ASSERT_EQ(opened().size(), 1u);
    EXPECT_EQ(opened()[0].rfind(app->base_url(), 0), 0u) << opened()[0];

    // Once the browser has taken the address, "Open" works again.
    let_browser_return();
    ASSERT_TRUE(eventually(
        [&] {
            host_.activate(item(*app));
            return opened().size() >= 2;
        },
        10s));

    host_.click(item(*app), static_cast<int>(TrayCommand::exit));
    const testing::MenuLayout menu = host_.layout(item(*app));
    ASSERT_EQ(menu.items.size(), 3u);
    EXPECT_FALSE(menu.items[0].enabled);
    EXPECT_FALSE(menu.items[2].enabled);

    EXPECT_EQ(app->wait_exit(kExit), 0) << app->stdout_text() << app->stderr_text();
    EXPECT_NE(app->stdout_text().find("Korvanel stopped cleanly"), std::string::npos) << app->stdout_text();
    EXPECT_FALSE(host_.has_owner(item(*app)));
}

TEST_F(TrayProgramTest, HostThatComesBackWithinTheAttemptsGetsTheItemAgain) {
    auto app = start();
    // A restarted host that refuses at first: the item tries again on each tick.
    StandInWatcher successor{session_.address()};
    successor.set_accepting(false);
    successor.appear();
    ASSERT_TRUE(eventually([&] { return successor.attempts() >= 3; }, 10s));
    successor.set_accepting(true);
    ASSERT_TRUE(eventually([&] { return !successor.registered().empty(); }, 5s));
    EXPECT_EQ(successor.registered(), std::vector<std::string>{item(*app)});
    EXPECT_TRUE(app->is_running());
    EXPECT_EQ(app->stderr_text().find(kRestoreFailedText), std::string::npos);

    app->send_signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(kExit), 0) << app->stdout_text() << app->stderr_text();
}

// The one check that waits out the whole restore limit at the real 1 s tick.
TEST_F(TrayProgramTest, HostGoneForGoodMakesTheProgramGiveUpAndStop) {
    auto app = start();
    watcher_.disappear();
    EXPECT_EQ(app->wait_exit(kRestoreLimit * 1s + kExit), 0) << app->stdout_text() << app->stderr_text();
    EXPECT_NE(app->stderr_text().find(kRestoreFailedText), std::string::npos) << app->stderr_text();
    EXPECT_NE(app->stdout_text().find("Korvanel stopped cleanly"), std::string::npos);
}

// The opener's verdict comes from xdg-open, which runs $BROWSER when no
// desktop is detected.
struct OpenerCase {
    const char* name;
    const char* browser_body;
    std::chrono::milliseconds hand_off_limit;
    const char* code;  // empty: opened
};

class BrowserOpenerTest : public ::testing::TestWithParam<OpenerCase> {};

TEST_P(BrowserOpenerTest, OpenerReportsWhatTheBrowserDid) {
    TempRoot desk("korvanel-desk");
    const auto browser = desk.write("browser", std::string("#!/bin/sh\n") + GetParam().browser_body + "\n");
    ::chmod(browser.c_str(), 0755);
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "MATE_DESKTOP_SESSION_ID", "DISPLAY", "WAYLAND_DISPLAY"}) {
        ::unsetenv(name);
    }
    ::setenv("BROWSER", browser.c_str(), 1);
    const Status opened = platform::open_url_and_wait("http://127.0.0.1:3000", GetParam().hand_off_limit);
    ::unsetenv("BROWSER");
    if (*GetParam().code == '\0') {
        EXPECT_TRUE(opened.ok()) << opened.error().full_text();
    } else {
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().code(), GetParam().code);
    }
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserOpenerTest,
                         ::testing::Values(OpenerCase{"took_the_address", "exit 0", 10s, ""},
                                           OpenerCase{"still_starting_counts_as_opened", "sleep 3", 1s, ""},
                                           OpenerCase{"no_browser", "exit 1", 10s, "open_url_failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvanel::desktop
