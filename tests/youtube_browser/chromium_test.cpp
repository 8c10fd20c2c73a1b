// The owned browser with the real Chromium of this machine (Debian's
// chromium): headless on a machine without a display, and under Xvfb for
// the window guard. Fixture pages load under YouTube's real host name from a
// loopback stand-in through the test seam; nothing else resolves.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/async/io_runtime.h"
#include "fake_peer.h"
#include "harness/process_list.h"
#include "harness/https_stand_in.h"
#include "harness/test_ca.h"
#include "platform/window_system.h"
#include "youtube_browser/youtube_browser.h"

namespace korvanel::youtube_browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvanel::testing::eventually;
using korvanel::testing::TempRoot;

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// Processes whose command line names this profile folder.
std::vector<int> processes_of(const fs::path& profile) {
    std::vector<int> out;
    const std::string needle = "--user-data-dir=" + profile.string();
    for (const auto& [pid, cmd] : korvanel::testing::command_lines()) {
        if (cmd.find(needle) != std::string::npos && testing::process_alive(pid)) out.push_back(pid);
    }
    return out;
}

std::vector<std::string> cmdline_of(int pid) {
    const std::string cmd = korvanel::testing::command_line_of(pid);
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < cmd.size()) {
        const std::size_t end = std::min(cmd.find('\0', from), cmd.size());
        out.push_back(cmd.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

// Waits for one event of `method` (matching `accept`), at most `limit`.
std::optional<DevToolsEvent> wait_event(async::IoRuntime& io, async::Broadcast<DevToolsEvent>::Receiver& rx,
                                        const std::string& method, std::function<bool(const DevToolsEvent&)> accept,
                                        std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        auto item = rx.try_recv();
        if (!item) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (auto* e = std::get_if<DevToolsEvent>(&*item); e && e->method == method && accept(*e)) return *e;
    }
    return std::nullopt;
}

class RealChromium : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
        data = root.path() / "streamer" / "data";
        fs::create_directories(data);
        ::setenv("XDG_DATA_HOME", (root.path() / "xdg").c_str(), 1);
        ::unsetenv("KORVANEL_TEST_BROWSERS");
        ::unsetenv("KORVANEL_TEST_RESOLVE");
        ::unsetenv("KORVANEL_TEST_CA_FILE");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("DISPLAY");
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("KORVANEL_TEST_RESOLVE");
        ::unsetenv("KORVANEL_TEST_CA_FILE");
    }
    fs::path profile() const { return fs::canonical(data) / "youtube-web-session" / "profile"; }
    Result<std::shared_ptr<OwnedBrowser>> start(bool visible = false) {
        return io.block_on(start_owned_browser(io, data, visible));
    }
    Result<Json> call_on(const std::shared_ptr<OwnedBrowser>& b, std::string method, Json params = Json::object(),
                         std::optional<std::string> session = std::nullopt) {
        return io.block_on(call(b, std::move(method), std::move(params), std::move(session)));
    }
    void close_and_check(const std::shared_ptr<OwnedBrowser>& b) {
        ASSERT_TRUE(io.block_on(close_browser(io, b)).ok());
        EXPECT_TRUE(processes_of(profile()).empty());
        EXPECT_TRUE(profile::lock(data, true).ok()) << "session.lock is free";
    }

    TempRoot root;
    fs::path data;
    async::IoRuntime io;
};

TEST_F(RealChromium, StartsHeadlessAnswersAndLeavesNothingBehind) {
    const auto before = Clock::now();
    auto started = start();
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    std::printf("chromium cold start to its blank page: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count()));
    auto browser = *started;
    EXPECT_EQ(browser->family(), BrowserFamily::chrome);
    auto version = call_on(browser, "Browser.getVersion");
    ASSERT_TRUE(version.ok()) << version.error().full_text();
    EXPECT_NE((*version)["product"].get<std::string>().find("Chrome/"), std::string::npos);
    auto targets = call_on(browser, "Target.getTargets");
    ASSERT_TRUE(targets.ok());
    EXPECT_EQ(single_blank_page(*targets), browser->startup_target()) << targets->dump();
    EXPECT_EQ(page_target_ids(*targets)->size(), 1u);
    EXPECT_FALSE(processes_of(profile()).empty());
    close_and_check(browser);
}

TEST_F(RealChromium, FixturePagesLoadUnderTheRealHostAndNothingElseResolves) {
    korvanel::testing::TestCa ca(root.path());
    auto leaf = ca.issue({"www.youtube.com"});
    // The browser trusts the stand-in by its CA's key: the chain carries the CA.
    leaf.cert_pem += ca.ca_pem();
    korvanel::testing::HttpsStandIn youtube(leaf, [](const korvanel::testing::StandInRequest& r) {
        return korvanel::testing::StandInResponse{
            200, {{"content-type", "text/html; charset=utf-8"}}, "<html><head><title>fixture " + r.target + "</title></head></html>"};
    });
    ::setenv("KORVANEL_TEST_RESOLVE", ("www.youtube.com:443:127.0.0.1:" + std::to_string(youtube.port())).c_str(), 1);
    ::setenv("KORVANEL_TEST_CA_FILE", ca.ca_file().c_str(), 1);
    auto started = start();
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    auto browser = *started;
    ASSERT_TRUE(browser->claim_reader());
    auto attached = io.block_on(attach_target(browser, *browser->startup_target(), false));
    ASSERT_TRUE(attached.ok()) << attached.error().full_text();
    const std::string session = (*attached)->session_id();
    auto events = browser->connection()->subscribe();
    ASSERT_TRUE(call_on(browser, "Page.enable", Json::object(), session).ok());

    auto navigated = call_on(browser, "Page.navigate", Json{{"url", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"}}, session);
    ASSERT_TRUE(navigated.ok()) << navigated.error().full_text();
    EXPECT_FALSE(navigated->contains("errorText")) << navigated->dump();
    auto frame = wait_event(io, events, "Page.frameNavigated", [](const DevToolsEvent& e) {
        return e.params["frame"]["url"] == "https://www.youtube.com/watch";
    }, 10s);
    ASSERT_TRUE(frame) << "the watch page is reported without its video";
    EXPECT_EQ(frame->session_id, session);
    EXPECT_GE(youtube.request_count(), 1u);

    static constexpr ScriptTemplate kTitle{"title", "document.title + __SUFFIX__"};
    auto script = PageScript::fill(kTitle, {{"__SUFFIX__", Json("!")}});
    ASSERT_TRUE(script.ok());
    // The navigation is reported once committed; the title is parsed a moment
    // later, which on a busy machine is after the first evaluation.
    Json value;
    EXPECT_TRUE(eventually([&] {
        auto title = io.block_on(evaluate(browser, *script, session));
        if (!title.ok()) return false;
        value = (*title)["result"]["value"];
        return value == "fixture /watch?v=dQw4w9WgXcQ!";
    }, 5s, 50ms)) << value.dump();

    // Any other host fails to resolve: a test browser never leaves the machine.
    auto elsewhere = call_on(browser, "Page.navigate", Json{{"url", "https://example.com/"}}, session);
    ASSERT_TRUE(elsewhere.ok());
    EXPECT_NE((*elsewhere)["errorText"].get<std::string>().find("NAME_NOT_RESOLVED"), std::string::npos)
        << elsewhere->dump();
    attached = Error("released", "");
    close_and_check(browser);
}

// ---- Under Xvfb -----------------------------------------------------------------------

class XvfbDisplay {
public:
    // Xvfb picks a free display itself and names it on its output, so two
    // test runs never race for one number.
    XvfbDisplay() {
        job_ = std::move(*platform::ProcessJob::create());
        platform::ChildSpawn spawn;
        spawn.program = "/usr/bin/Xvfb";
        // Without -noreset the server resets when its last client leaves, and
        // a connection made during that reset (the one right after the
        // readiness check) is refused on a busy machine.
        spawn.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
        spawn.stdout_mode = platform::ChildStream::pipe;
        spawn.stderr_mode = platform::ChildStream::null;
        auto child = job_->spawn(spawn);
        if (!child.ok()) return;
        std::string number;
        pollfd pfd{child->stdout_pipe.get(), POLLIN, 0};
        while (number.find('\n') == std::string::npos && ::poll(&pfd, 1, 10'000) > 0) {
            char buf[32];
            const ssize_t n = ::read(child->stdout_pipe.get(), buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        if (number.empty() || number.find('\n') == std::string::npos) return;
        display_ = ":" + number.substr(0, number.find('\n'));
        ready_ = eventually([&] { return platform::open_x11_window_system(display_).ok(); }, 10s, 50ms);
    }
    ~XvfbDisplay() { (void)job_->close(); }
    bool ready() const { return ready_; }
    const std::string& display() const { return display_; }

private:
    std::string display_;
    std::unique_ptr<platform::ProcessJob> job_;
    bool ready_ = false;
};

// An X client of its own, as another program on the desktop would be.
std::vector<std::string> xdotool(const std::string& display, const std::string& args) {
    const std::string cmd = "DISPLAY=" + display + " xdotool " + args + " 2>/dev/null";
    std::vector<std::string> lines;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return lines;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    ::pclose(p);
    return lines;
}

class WindowGuardUnderXvfb : public RealChromium {
protected:
    void SetUp() override {
        RealChromium::SetUp();
        if (IsSkipped()) return;
        if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xvfb or xdotool missing";
        xvfb = std::make_unique<XvfbDisplay>();
        ASSERT_TRUE(xvfb->ready());
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
        auto opened = platform::open_x11_window_system(xvfb->display());
        ASSERT_TRUE(opened.ok()) << opened.error().full_text();
        windows = *opened;
    }
    void TearDown() override {
        ::unsetenv("DISPLAY");
        RealChromium::TearDown();
    }
    // A failed pass counts as a visible window: the test then fails on it.
    platform::WindowPass count(int pid) {
        auto pass = windows->pass(pid, platform::WindowPassMode::count);
        EXPECT_TRUE(pass.ok()) << pass.error().full_text();
        return pass.ok() ? *pass : platform::WindowPass{1, 1};
    }

    std::unique_ptr<XvfbDisplay> xvfb;
    std::shared_ptr<platform::WindowSystem> windows;
};

TEST_F(WindowGuardUnderXvfb, AHiddenBrowserStaysHiddenWhateverMapsIt) {
    auto started = start();
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    auto browser = *started;
    const int pid = browser->pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(browser->startup_target());
    const auto args = cmdline_of(pid);
    EXPECT_NE(std::find(args.begin(), args.end(), "--ozone-platform=x11"), args.end());
    EXPECT_EQ(std::find(args.begin(), args.end(), "--headless=new"), args.end());
    const auto hidden = count(pid);
    EXPECT_GE(hidden.windows, 1u);
    EXPECT_EQ(hidden.visible, 0u);
    EXPECT_TRUE(xdotool(xvfb->display(), "search --onlyvisible --pid " + std::to_string(pid)).empty());

    const auto ids = xdotool(xvfb->display(), "search --pid " + std::to_string(pid));
    ASSERT_FALSE(ids.empty());
    // Each mapped window is hidden again by the guard's next pass (one about
    // every 100 ms). How soon is not asserted here: on a loaded two-core
    // machine Xvfb and xdotool alone took over 300 ms, so the bound is the
    // guard's failing to hide it at all.
    for (int round = 0; round < 3; ++round) {
        for (const auto& id : ids) (void)xdotool(xvfb->display(), "windowmap " + id);
        // The map may already be undone before it is ever seen.
        (void)eventually([&] { return count(pid).visible > 0; }, 100ms, 2ms);
        ASSERT_TRUE(eventually([&] { return count(pid).visible == 0; }, 3s, 5ms)) << "round " << round;
    }

    // Shown on purpose, it stays; hidden again, it is gone.
    ASSERT_TRUE(io.block_on(show_window(browser, *browser->startup_target())).ok());
    EXPECT_FALSE(browser->hidden());
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(count(pid).visible, 1u);
    ASSERT_TRUE(io.block_on(hide_window(browser, *browser->startup_target())).ok());
    EXPECT_EQ(count(pid).visible, 0u);
    close_and_check(browser);
}

}  // namespace
}  // namespace korvanel::youtube_browser
