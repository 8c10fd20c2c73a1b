// The skip hotkey through the server on a loopback port: its state and its
// capture routes, its thread on the runtime's handle, and a
// key pressed on an Xvfb desktop by another X client (xdotool).
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/async/io_runtime.h"
#include "donation_music/hotkey.h"
#include "donation_music/settings.h"
#include "harness/eventually.h"
#include "harness/loopback_server.h"
#include "music_runtime/music_hotkey.h"
#include "music_runtime/music_state.h"
#include "music_runtime/register.h"
#include "platform/key_state.h"
#include "platform/process_job.h"
#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "server/server.h"
#include "store/feature_settings.h"
#include "store/store.h"

namespace {
// Atomic because the hotkey's thread adds to it while the test thread reads it. It outlives each
// test, so SetUp sets it back to 0.
std::atomic<int> g_skips{0};

// The playback side is not part of this test: the thread runs on the
// runtime's handle, as the program starts it, and a skip only counts.
void start_counting_hotkey(korvanel::runtime::AppRuntime& rt, const korvanel::donation_music::HotkeySettings& hotkey) {
    // The session opener takes no display argument and goes by the environment, so DISPLAY must be
    // set or unset before this call.
    korvanel::donation_music::hotkey::start_hotkey(*korvanel::runtime::music::music_of(rt)->hotkey, hotkey,
                                                   [] { g_skips.fetch_add(1); },
                                                   &korvanel::platform::open_session_key_state);
}
}  // namespace

namespace korvanel::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;

constexpr std::string_view kAdminToken = "hotkey-test-admin-token";

// Xvfb picks a free display itself and names it on its output.
class XvfbDisplay {
public:
    // A failed step returns early and leaves ready_ false, so a test has to assert ready() before
    // it uses display().
    XvfbDisplay() {
        job_ = std::move(*platform::ProcessJob::create());
        platform::ChildSpawn spawn;
        spawn.program = "/usr/bin/Xvfb";
        // With -displayfd 1 the number goes to descriptor 1, the pipe read below. Without -noreset
        // the server would reset when its last client disconnects, as the probe at the end of this
        // constructor does.
        spawn.args = {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"};
        spawn.stdout_mode = platform::ChildStream::pipe;
        spawn.stderr_mode = platform::ChildStream::null;
        auto child = job_->spawn(spawn);
        if (!child.ok()) return;
        std::string number;
        pollfd pfd{child->stdout_pipe.get(), POLLIN, 0};
        // The number may arrive in pieces, so reading goes on to the newline: "9" and then "9\n"
        // give ":99". The 10 s limit is for each wait, not for the whole loop, and end of file or
        // a read error ends it.
        while (number.find('\n') == std::string::npos && ::poll(&pfd, 1, 10'000) > 0) {
            char buf[32];
            const ssize_t n = ::read(child->stdout_pipe.get(), buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        if (number.find('\n') == std::string::npos) return;
        display_ = ":" + number.substr(0, number.find('\n'));
        // A printed number alone does not count as ready: a client must also be able to open the
        // display. Each source opened by a probe is dropped at once.
        ready_ = eventually([&] { return platform::open_x11_key_state(display_).ok(); }, 10s, 50ms);
    }
    // Closing the job ends Xvfb, which the lost-server test relies on when it leaves the block.
    ~XvfbDisplay() { (void)job_->close(); }
    bool ready() const { return ready_; }
    const std::string& display() const { return display_; }

private:
    std::string display_;
    std::unique_ptr<platform::ProcessJob> job_;
    bool ready_ = false;
};

// Holds the keys down for 100 ms, as a finger does: far longer than one poll.
void press_on(const std::string& display, const std::string& keys) {
    // One xdotool process presses, waits and releases, so the keys are up again when this returns.
    // DISPLAY is set for that command alone.
    const std::string cmd = "DISPLAY=" + display + " xdotool keydown " + keys + " sleep 0.1 keyup " + keys;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class MusicHotkeyRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_SESSION_TYPE");
        // Copied before the unset below, since the pointer from getenv need not stay valid after
        // it. An unset and an empty DISPLAY both become an empty string here.
        saved_display_ = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        ::unsetenv("DISPLAY");
        g_skips = 0;
        // Prepare creates the runtime and start opens the port; the feature is added between the
        // two, so its routes are there for the first request.
        auto prepared = server_.prepare("korvanel-hotkey", std::string(kAdminToken));
        ASSERT_TRUE(prepared.ok()) << prepared.error().full_text();
        root_ = server_.root;
        runtime_ = server_.runtime;
        // The music feature as the program adds it, not started: the hotkey's
        // state is there from the start, the rest of the music is not.
        runtime_->features->add(runtime::music::make_feature());
        auto started = server_.start(io_);
        ASSERT_TRUE(started.ok()) << started.error().full_text();
        port_ = server_.port;
    }

    void TearDown() override {
        // The hotkey's thread sits on the runtime's handle, so it is stopped before the server. A
        // test may have stopped it already.
        runtime::music::stop_music_hotkey(*runtime_);
        EXPECT_TRUE(server_.stop(io_, std::chrono::seconds(3)));
        if (!saved_display_.empty()) ::setenv("DISPLAY", saved_display_.c_str(), 1);
    }

    // Each call opens its own connection and blocks until the answer. The two flags leave out one
    // header each, to provoke the 401 and 415 answers.
    http::response<http::string_body> call(http::verb method, std::string target, std::string body = {},
                                           bool token = true, bool json_type = true) {
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        timeval tv{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        request.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port_));
        if (token) request.set(http::field::authorization, "Bearer " + std::string(kAdminToken));
        if (json_type && !body.empty()) request.set(http::field::content_type, "application/json");
        request.body() = std::move(body);
        // Sets Content-Length from the body, so it has to follow the body's assignment.
        request.prepare_payload();
        http::write(socket, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        beast::error_code ec;
        http::read(socket, buffer, response, ec);
        return response;
    }
    // With exceptions off, an unreadable body becomes a discarded value, which fails the
    // comparison instead of throwing.
    json hotkey() { return json::parse(call(http::verb::get, "/api/music/hotkey").body(), nullptr, false); }
    unsigned capture(const std::string& body, bool token = true, bool json_type = true) {
        return call(http::verb::post, "/api/music/hotkey/capture", body, token, json_type).result_int();
    }

    std::string saved_display_;
    testing::LoopbackServer server_;
    std::filesystem::path root_;
    async::IoRuntime& io_ = testing::LoopbackServer::shared_io();
    std::shared_ptr<runtime::AppRuntime> runtime_;
    unsigned short port_ = 0;
};

TEST_F(MusicHotkeyRoutes, WithoutADisplayTheHotkeyIsUnavailableAndCaptureChangesNothing) {
    EXPECT_EQ(hotkey(), (json{{"state", "disabled"}, {"binding", "F9"}}));
    start_counting_hotkey(*runtime_, donation_music::default_music_settings().skip_hotkey);
    // Read once, without waiting: start_hotkey must have settled the missing display before it
    // returns.
    EXPECT_EQ(hotkey(), (json{{"state", "unavailable"}, {"binding", "F9"}}));

    // The body must be an object with a boolean "active" and nothing else: an extra field, a
    // string, a missing field and an array are each refused.
    EXPECT_EQ(capture(R"({"active": true, "extra": 1})"), 422u);
    EXPECT_EQ(capture(R"({"active": "yes"})"), 422u);
    EXPECT_EQ(capture(R"({})"), 422u);
    EXPECT_EQ(capture(R"([true])"), 422u);
    // The body is valid in these two calls, so only the missing content type and the missing token
    // can cause the refusal.
    EXPECT_EQ(capture(R"({"active": true})", true, false), 415u);
    EXPECT_EQ(capture(R"({"active": true})", false), 401u);
    const auto ok = call(http::verb::post, "/api/music/hotkey/capture", R"({"active": true})");
    EXPECT_EQ(ok.result_int(), 200u);
    EXPECT_EQ(json::parse(ok.body(), nullptr, false), (json{{"ok", true}}));
    // Capture is accepted, yet the state does not turn to "capturing" when there is no key source.
    EXPECT_EQ(hotkey()["state"], "unavailable");
}

TEST_F(MusicHotkeyRoutes, UnderXvfbAKeyPressedByAnotherClientSkips) {
    if (!std::filesystem::exists("/usr/bin/Xvfb") || !std::filesystem::exists("/usr/bin/xdotool")) {
        GTEST_SKIP() << "xvfb or xdotool missing";
    }
    XvfbDisplay x;
    ASSERT_TRUE(x.ready());
    ::setenv("DISPLAY", x.display().c_str(), 1);
    auto settings = donation_music::default_music_settings();
    settings.skip_hotkey.binding = "Ctrl+F8";
    ASSERT_TRUE(store::features::save_music_settings(*runtime_->store, runtime_->session_id, settings).ok());

    start_counting_hotkey(*runtime_, settings.skip_hotkey);
    // Polled, since the thread may need a moment to become active.
    ASSERT_TRUE(eventually([&] { return hotkey() == json{{"state", "active"}, {"binding", "Ctrl+F8"}}; }, 5s, 20ms));

    press_on(x.display(), "ctrl+F8");
    EXPECT_TRUE(eventually([] { return g_skips.load() == 1; }, 3s, 10ms));
    // Another modifier held, or the key without its modifier, is not the combination.
    std::this_thread::sleep_for(250ms);
    press_on(x.display(), "ctrl+shift+F8");
    press_on(x.display(), "F8");
    // Leaves time for a wrong skip to show up before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(g_skips.load(), 1);

    // While the dashboard records a combination the bound one does not skip.
    ASSERT_EQ(capture(R"({"active": true})"), 200u);
    // The new state must be visible as soon as the capture request is answered, so there is no
    // polling.
    EXPECT_EQ(hotkey(), (json{{"state", "capturing"}, {"binding", "Ctrl+F8"}}));
    press_on(x.display(), "ctrl+F8");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(g_skips.load(), 1);
    ASSERT_EQ(capture(R"({"active": false})"), 200u);
    EXPECT_EQ(hotkey()["state"], "active");
    press_on(x.display(), "ctrl+F8");
    // 2 is the first press plus this one: the press made during capture is not made up for
    // afterwards.
    EXPECT_TRUE(eventually([] { return g_skips.load() == 2; }, 3s, 10ms));

    runtime::music::stop_music_hotkey(*runtime_);
    // Stopping changes the state but keeps the binding.
    EXPECT_EQ(hotkey(), (json{{"state", "disabled"}, {"binding", "Ctrl+F8"}}));
}

}  // namespace
}  // namespace korvanel::server

namespace korvanel::server {
namespace {

TEST(KeyStateSource, WaylandHasNoSourceAndALostXServerReadsEveryKeyUp) {
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    ::setenv("DISPLAY", ":0", 1);
    // WAYLAND_DISPLAY decides here, even with DISPLAY set beside it.
    EXPECT_EQ(platform::open_session_key_state().error().code(), "key_state_unavailable");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(platform::open_x11_key_state("").ok());

    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "xvfb missing";
    // Declared outside the block so that the source outlives its X server.
    std::unique_ptr<platform::KeyStateSource> source;
    {
        XvfbDisplay x;
        ASSERT_TRUE(x.ready());
        auto opened = platform::open_x11_key_state(x.display());
        ASSERT_TRUE(opened.ok());
        source = std::move(*opened);
        (void)source->read(120);
    }
    // The server is gone: Xlib's default would end the process here.
    for (int i = 0; i < 3; ++i) {
        // Read three times: the first read may be the one that meets the lost connection, and
        // later ones must still answer on a source already lost.
        const auto keys = source->read(120);
        EXPECT_FALSE(keys.key || keys.ctrl || keys.alt || keys.shift);
    }
    // Closing a source whose server is gone must not end the process either.
    source.reset();
}

}  // namespace
}  // namespace korvanel::server
