// The web session's sign-in with fake sign-in browsers of our own: the
// streamer closing the window, reaching YouTube, the time limit, a window
// that will not close, the session stopped meanwhile, and a desktop whose
// sign-in cannot be watched.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include "core/async/io_runtime.h"
#include "fake_peer.h"
#include "youtube_browser/youtube_browser.h"
#include "youtube_web_session/operations.h"
#include "youtube_web_session/run_login.h"

namespace korvanel::youtube_browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ws = youtube_web_session;
using korvanel::testing::eventually;
using korvanel::testing::TempRoot;
using login::login_return::ReturnProbe;
using testing::FakeBrowsers;
using testing::process_alive;

class SetProbe final : public ReturnProbe {
public:
    explicit SetProbe(std::shared_ptr<std::atomic<bool>> home) : home_(std::move(home)) {}
    std::string_view kind() const override { return "test"; }
    bool home_reading(int) override { return home_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> home_;
};

class SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        data = root.path() / "data";
        fs::create_directories(data);
        ::setenv("XDG_DATA_HOME", (root.path() / "xdg").c_str(), 1);
        // A display is needed to sign in; this one is never looked at.
        ::setenv("WAYLAND_DISPLAY", "wayland-korvanel-test", 1);
        ::unsetenv("DISPLAY");
        login::set_probe_factory_for_tests([home = home]() -> Result<std::unique_ptr<ReturnProbe>> {
            return std::unique_ptr<ReturnProbe>(std::make_unique<SetProbe>(home));
        });
        StartupProbe probe;
        probe.browser_installed = true;
        probe.generation = 7;
        session = ws::YoutubeWebSession::from_probe(data, probe);
    }
    void TearDown() override {
        login::set_probe_factory_for_tests({});
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_DATA_HOME");
    }

    fs::path install(Json script) {
        const auto exe = fakes.install("chrome", script);
        FakeBrowsers::use({{"chrome", exe}});
        return exe;
    }
    // run_login on a thread of its own; the answer comes later.
    std::future<std::optional<std::string>> sign_in(ws::LoginOptions options = {}) {
        const std::uint64_t g = session->generation().load();
        return std::async(std::launch::async, [this, g, options] {
            return io.block_on(ws::run_login(*session, io, g, options));
        });
    }
    ws::YoutubeWebSessionStatus status() { return io.block_on(ws::status(*session)); }
    int fake_pid(const fs::path& exe) {
        EXPECT_TRUE(eventually([&] { return FakeBrowsers::reported(exe); }, 5s));
        return FakeBrowsers::report(exe)["pid"].get<int>();
    }

    TempRoot root;
    fs::path data;
    FakeBrowsers fakes;
    async::IoRuntime io;
    std::shared_ptr<std::atomic<bool>> home = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ws::YoutubeWebSession> session;
};

TEST_F(SignIn, ClosingTheWindowReturnsTheSessionToOpeningAndItOpensOnlyOncePerRun) {
    const auto exe = install(Json{{"lingerAfterClose", true}});
    auto answer = sign_in();
    const int pid = fake_pid(exe);
    ASSERT_TRUE(eventually([&] { return status().login_in_progress; }, 5s));
    auto during = status();
    EXPECT_EQ(during.state, ws::YoutubeWebSessionState::login_required);
    EXPECT_TRUE(during.browser_open) << "the sign-in window counts as the open browser";

    const auto closed_at = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);  // what the window's close button does
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1500ms);
    EXPECT_EQ(answer.get(), std::nullopt);
    const auto after = status();
    EXPECT_EQ(after.state, ws::YoutubeWebSessionState::opening);
    EXPECT_EQ(after.error, std::nullopt);
    EXPECT_FALSE(after.login_in_progress);

    auto again = sign_in();
    EXPECT_EQ(again.get(), "youtube_web_login_required") << "no second window on its own in one run";
}

// The owned browser closed for the sign-in comes back as soon as the sign-in
// ends, not after the 30 s that hold back a relaunch within a run.
TEST_F(SignIn, AfterTheSignInTheOwnedBrowserStartsAgainAtOnce) {
    Json script = testing::well_behaved_browser();
    script["lingerAfterClose"] = true;
    const auto exe = install(script);
    const std::uint64_t g = session->generation().load();
    auto owned = io.block_on(ws::ensure_browser(*session, io, g));
    ASSERT_TRUE(owned.ok()) << owned.error().full_text();
    auto answer = sign_in();
    ASSERT_TRUE(eventually([&] { return status().login_in_progress; }, 10s));
    EXPECT_FALSE(is_alive(**owned)) << "the owned browser gives way to the sign-in";
    ASSERT_TRUE(eventually([&] {
        const auto argv = FakeBrowsers::report(exe)["argv"];
        return argv.is_array() && !argv.empty() && argv.back() == process::sign_in_address();
    }, 10s));
    ::kill(FakeBrowsers::report(exe)["pid"].get<int>(), SIGTERM);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::nullopt);
    auto again = io.block_on(ws::ensure_browser(*session, io, g));
    ASSERT_TRUE(again.ok()) << again.error().full_text();
    EXPECT_TRUE(is_alive(**again));
    EXPECT_EQ(status().error, std::nullopt);
    io.block_on(ws::stop(*session, io));
}

TEST_F(SignIn, ReachingYoutubeClosesTheSignInBrowser) {
    const auto exe = install(Json{{"lingerAfterClose", true}});
    auto answer = sign_in();
    const int pid = fake_pid(exe);
    home->store(true);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::nullopt);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_EQ(status().state, ws::YoutubeWebSessionState::opening);
}

TEST_F(SignIn, TheTimeLimitEndsTheSignInWithForce) {
    const auto exe = install(Json{{"lingerAfterClose", true}, {"ignoreSigterm", true}});
    auto answer = sign_in(ws::LoginOptions{600ms, 200ms});
    const int pid = fake_pid(exe);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), "youtube_web_login_timeout");
    EXPECT_FALSE(process_alive(pid));
    const auto after = status();
    EXPECT_EQ(after.state, ws::YoutubeWebSessionState::login_required);
    EXPECT_EQ(after.error, "youtube_web_login_timeout");
    EXPECT_FALSE(after.login_in_progress);
}

TEST_F(SignIn, AWindowThatWillNotCloseIsReportedAndStaysOwnedUntilTheSessionStops) {
    const auto exe = install(Json{{"lingerAfterClose", true}, {"ignoreSigterm", true}});
    auto started = login::start_sign_in(data);
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    std::shared_ptr<login::LoginHandle> handle = *started;
    const int pid = fake_pid(exe);
    io.block_on([&]() -> asio::awaitable<void> {
        auto held = co_await session->lock().lock();
        session->inner().login = handle;
    }());
    const auto before = std::chrono::steady_clock::now();
    const Status stopped = io.block_on(login::stop_login(io, handle, false));
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code(), "youtube_browser_login_close_timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 9s);
    EXPECT_TRUE(process_alive(pid)) << "kept for another try";
    EXPECT_TRUE(status().login_in_progress);
    // The session's stop ends it with force.
    io.block_on(ws::stop(*session, io));
    EXPECT_FALSE(process_alive(pid));
    const auto after = status();
    EXPECT_EQ(after.state, ws::YoutubeWebSessionState::anonymous);
    EXPECT_FALSE(after.login_in_progress);
}

TEST_F(SignIn, ASignInThatCannotBeWatchedDoesNotStart) {
    login::set_probe_factory_for_tests([]() -> Result<std::unique_ptr<ReturnProbe>> {
        return Error("youtube_web_login_detection_unavailable", "no accessibility bus, no display");
    });
    (void)install(Json{{"lingerAfterClose", true}});
    auto answer = sign_in();
    EXPECT_EQ(answer.get(), "youtube_web_session_start_failed");
    auto lease = profile::lock(data, true);
    EXPECT_TRUE(lease.ok()) << "the started browser is stopped and the profile free again";
    const auto after = status();
    EXPECT_FALSE(after.login_in_progress);
    ASSERT_TRUE(after.startup_failure);
    EXPECT_EQ(after.startup_failure->browser, BrowserFamily::chrome);
}

}  // namespace
}  // namespace korvanel::youtube_browser
