// Noticing the sign-in's return to YouTube from the sign-in window's own
// frame: synthetic accessibility trees for what a browser window can show,
// the home address spellings, the 2-second hold, and the watcher thread
// against a real process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "platform/window_system.h"
#include "youtube_browser/login/login_return.h"
#include "youtube_browser/process.h"

namespace korvanel::youtube_browser::login::login_return {
namespace {

using namespace std::chrono_literals;
using CT = ControlType;

// A Node is the plain description of one element, and FakeElement only points into it. A tree must
// therefore outlive the elements handed to a walk, and its children vectors must not change while
// one runs. The default member values let a case name just what differs, as in `Node{.broken =
// true}`.
struct Node {
    CT type = CT::other;
    std::vector<Node> children{};
    std::string value{};
    bool password = false;
    bool focused = false;
    bool broken = false;  // every query fails
};

// Works as a cursor over a Node tree. Elements are made on demand, and each carries its parent and
// its index there, because a Node knows nothing of its siblings. The root is made with a null
// parent, which is how it comes to have none.
class FakeElement final : public AccessibleElement {
public:
    FakeElement(const Node* node, const Node* parent, std::size_t index) : node_(node), parent_(parent), index_(index) {}
    // A broken node answers here with an error instead of a type, so a walk that asks for the type
    // learns that the element is gone.
    Result<CT> control_type() override {
        if (node_->broken) return Error("gone", "element gone");
        return node_->type;
    }
    Result<bool> is_password() override { return node_->password; }
    Result<bool> has_keyboard_focus() override { return node_->focused; }
    Result<std::string> value() override { return node_->value; }
    // No child is a successful result holding a null pointer, not an error. A walk can so tell the
    // end of a list from an element that stopped answering.
    Result<std::unique_ptr<AccessibleElement>> first_child() override {
        if (node_->children.empty()) return std::unique_ptr<AccessibleElement>();
        return std::unique_ptr<AccessibleElement>(std::make_unique<FakeElement>(&node_->children[0], node_, 0));
    }
    // The bound is checked before the index is used: with three children, the element at index 2
    // finds 2 + 1 >= 3 and returns null.
    Result<std::unique_ptr<AccessibleElement>> next_sibling() override {
        if (parent_ == nullptr || index_ + 1 >= parent_->children.size()) return std::unique_ptr<AccessibleElement>();
        return std::unique_ptr<AccessibleElement>(
            std::make_unique<FakeElement>(&parent_->children[index_ + 1], parent_, index_ + 1));
    }

private:
    const Node* node_;
    const Node* parent_;
    std::size_t index_;
};

// The order here is focused, then password, so `edit("youtube.com", false, true)` is a password
// field without focus.
Node edit(std::string value, bool focused = false, bool password = false) {
    return Node{CT::edit, {}, std::move(value), password, focused};
}
Node toolbar(std::vector<Node> kids) { return Node{CT::tool_bar, std::move(kids)}; }
Node group(std::vector<Node> kids) { return Node{CT::other, std::move(kids)}; }
Node tab() { return Node{CT::tab_item}; }
Node document(std::vector<Node> kids) { return Node{CT::document, std::move(kids)}; }

// A browser window as Chromium's frame shows it: tab strip, toolbar with
// the address field, and the page.
Node window(std::vector<Node> tabs, std::vector<Node> bar, std::vector<Node> page = {}) {
    // The tab strip, the toolbar and the page are three children of one root. Which of them a
    // control sits in is what several walk cases turn on.
    return group({group(std::move(tabs)), toolbar(std::move(bar)), document(std::move(page))});
}

// Wraps the leaf in the given number of groups, from the inside out. In the "too deep" case the
// toolbar lies one step below the root and the outermost of 30 groups two below, so the edit ends
// up 32 steps down.
Node deep(std::size_t levels, Node leaf) {
    Node n = std::move(leaf);
    for (std::size_t i = 0; i < levels; ++i) n = group({std::move(n)});
    return n;
}

// `complete` and `address` are separate expectations: a walk can run to its end and still read no
// address, as with two candidates or no tab. In the table an incomplete walk is paired with no
// address.
struct WalkCase {
    const char* name;
    Node tree;
    bool complete;
    std::optional<std::string> address;
};

TEST(LoginReturnWalk, ReadsTheAddressOnlyInAnUnambiguousQuietWindow) {
    std::vector<Node> many_fields;
    // Nine fields make the walk incomplete, while two leave it complete without an address. All
    // nine hold the home address, so agreement between the candidates does not help.
    for (int i = 0; i < 9; ++i) many_fields.push_back(edit("youtube.com"));
    std::vector<Node> crowd;
    // These 300 empty groups hold no tabs or fields. The case that uses them also has one tab and
    // one good address, so sheer size is the only thing in it that can spoil the reading.
    for (int i = 0; i < 300; ++i) crowd.push_back(group({}));
    const WalkCase cases[] = {
        {"one tab, one address", window({tab()}, {edit("youtube.com")}), true, "youtube.com"},
        {"two tabs", window({tab(), tab()}, {edit("youtube.com")}), false, std::nullopt},
        {"the streamer types in the address", window({tab()}, {edit("youtube.com", true)}), false, std::nullopt},
        {"a password field in the frame", window({tab()}, {edit("youtube.com", false, true)}), false, std::nullopt},
        {"an address nested in another", window({tab()}, {Node{CT::edit, {edit("x")}, "youtube.com"}}), true, std::nullopt},
        {"two address candidates", window({tab()}, {edit("youtube.com"), edit("search")}), true, std::nullopt},
        {"nine candidates", window({tab()}, many_fields), false, std::nullopt},
        {"an edit outside any toolbar", group({tab(), edit("youtube.com")}), true, std::nullopt},
        {"tabs and fields inside the page do not count",
         window({tab()}, {edit("youtube.com")}, {tab(), toolbar({edit("evil")})}), true, "youtube.com"},
        {"no tab at all", window({}, {edit("youtube.com")}), true, std::nullopt},
        {"too deep", group({tab(), toolbar({deep(30, edit("youtube.com"))})}), false, std::nullopt},
        {"too many elements", group({tab(), toolbar({edit("youtube.com")}), group(crowd)}), false, std::nullopt},
        {"an element that stops answering", window({tab()}, {edit("youtube.com"), Node{.broken = true}}), false,
         std::nullopt},
    };
    // The elements point straight into `cases`, which lives until the loop is over. A fresh root
    // is made for each tree, so no walk inherits a position from the one before.
    for (const auto& c : cases) {
        FakeElement root(&c.tree, nullptr, 0);
        const WalkOutcome out = walk_window(root);
        EXPECT_EQ(out.complete, c.complete) << c.name;
        EXPECT_EQ(out.address, c.address) << c.name;
    }
}

TEST(LoginReturnWalk, OnlyASingleWindowCanReadHome) {
    const Node home = window({tab()}, {edit("https://www.youtube.com/")});
    const Node away = window({tab()}, {edit("youtube.com/watch?v=abcdefghijk")});
    const Node bare = group({});
    // The elements keep pointers to `home`, `away` and `bare`, so these are named locals of the
    // test and not temporaries.
    auto one = [](const Node& n) { return std::unique_ptr<AccessibleElement>(std::make_unique<FakeElement>(&n, nullptr, 0)); };
    // windows_read_home takes the vector by move, so each call builds new elements. The same Node
    // may appear twice in the list, which is how two windows are shown from one tree.
    auto read = [&](std::vector<const Node*> nodes, std::string_view title = "") {
        std::vector<std::unique_ptr<AccessibleElement>> windows;
        for (const Node* n : nodes) windows.push_back(one(*n));
        return windows_read_home(std::move(windows), title);
    };
    EXPECT_TRUE(read({&home}));
    EXPECT_FALSE(read({&away}));
    EXPECT_FALSE(read({&away}, "YouTube - Chromium")) << "an address read outweighs the title";
    EXPECT_FALSE(read({&home, &home})) << "a dialog beside the window";
    EXPECT_FALSE(read({}));
    // A window that shows no controls is read by its title.
    EXPECT_TRUE(read({&bare}, "YouTube - Chromium"));
    // A window without controls is not enough by itself: the title still has to name the home
    // page, and the sign-in page's title does not.
    EXPECT_FALSE(read({&bare}, "Sign in - Google Accounts - Chromium"));
    EXPECT_FALSE(read({&bare, &bare}, "YouTube - Chromium"));
}

TEST(LoginReturnAddress, EightSpellingsAreHomeAndNothingElse) {
    for (const char* yes : {"youtube.com", "youtube.com/", "www.youtube.com", "www.youtube.com/", "https://youtube.com",
                            "https://youtube.com/", "https://www.youtube.com", "https://www.youtube.com/"}) {
        EXPECT_TRUE(is_youtube_home_address(yes)) << yes;
    }
    // Each entry is one step away from an accepted spelling or plainly another page. Capitals, a
    // port, a leading space and a second slash are refused, so the text has to match as it stands,
    // without being normalised first.
    for (const char* no : {"youtube.com/watch?v=abcdefghijk", "http://youtube.com", "youtube.com:443", "YouTube.com",
                           "m.youtube.com", "youtube.com//", "https://youtube.com/?app=desktop", "", "accounts.google.com",
                           " youtube.com", "https://www.www.youtube.com"}) {
        EXPECT_FALSE(is_youtube_home_address(no)) << no;
    }
}

TEST(LoginReturnAddress, TheWindowTitleNamesTheHomePageOnly) {
    for (const char* yes : {"YouTube", "YouTube - Chromium", "YouTube - Google Chrome", "YouTube \xE2\x80\x93 Cốc Cốc"}) {
        EXPECT_TRUE(is_youtube_home_title(yes)) << yes;
    }
    // The page name has to open the title, so a song name or a count in front of it rules it out.
    // "YouTube - " has the separator but no browser name behind it, and is refused too.
    for (const char* no : {"Song - YouTube - Chromium", "(3) YouTube - Chromium", "YouTube Music - Chromium",
                           "Sign in - Google Accounts - Chromium", "YouTube - ", ""}) {
        EXPECT_FALSE(is_youtube_home_title(no)) << no;
    }
}

TEST(LoginReturnHold, TheHomeAddressMustHoldForTwoSecondsInARow) {
    // The time is passed in with each reading, so the hold is tested with made-up moments and no
    // sleeping.
    const auto t0 = std::chrono::steady_clock::now();
    ReturnTracker tracker;
    EXPECT_FALSE(tracker.pass(true, t0));
    EXPECT_FALSE(tracker.pass(true, t0 + 1500ms));
    // By now 2 seconds have passed since the first home reading, but this one is not home. It
    // drops the running hold, and the count starts again at 2500 ms.
    EXPECT_FALSE(tracker.pass(false, t0 + 2000ms)) << "another text in between";
    EXPECT_FALSE(tracker.pass(true, t0 + 2500ms));
    // Four seconds after the first home reading, but only 1500 ms into the new hold.
    EXPECT_FALSE(tracker.pass(true, t0 + 4000ms));
    // 4500 - 2500 is exactly 2000 ms, and that is enough: the limit itself counts as held.
    EXPECT_TRUE(tracker.pass(true, t0 + 4500ms));
}

// A probe whose reading the test sets.
class SetProbe final : public ReturnProbe {
public:
    // The flag is shared with the test and atomic, because the watcher reads it on its own thread
    // while the test writes it. Shared ownership keeps it alive for as long as the probe is, even
    // past the end of the test body.
    explicit SetProbe(std::shared_ptr<std::atomic<bool>> home) : home_(std::move(home)) {}
    std::string_view kind() const override { return "test"; }
    bool home_reading(int) override { return home_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> home_;
};

// Gives the watcher a real process id to observe. The child becomes `sleep` and ends by itself
// after 30 seconds if a test stops early; when exec fails it leaves through `_exit`, so it never
// goes on running the tests.
int start_sleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The wait after the kill reaps the child. Without it a zombie would keep the process id in use,
// and the last check of the second watcher test relies on that id being gone.
void end(int pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(LoginReturnWatcher, SetsTheReturnedFlagAfterTheHoldAndStopsWhenTold) {
    const WatcherTiming quick{20ms, 200ms, 2000ms};
    auto home = std::make_shared<std::atomic<bool>>(false);
    const int pid = start_sleeper();
    // The factory captures `home` by value, so the probe it makes shares the flag and depends on
    // no local variable of the test.
    auto flags = start_watcher(pid, [home]() -> Result<std::unique_ptr<ReturnProbe>> {
        return std::unique_ptr<ReturnProbe>(std::make_unique<SetProbe>(home));
    }, quick);
    ASSERT_TRUE(flags.ok()) << flags.error().full_text();
    // Long enough for several readings at this timing, all of them not home, so the flag must
    // still be down.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(flags->returned->load());
    home->store(true);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(flags->returned->load()) << "not before 200 ms of home readings";
    // Waits for the flag with a deadline instead of sleeping a fixed time: a loaded machine may be
    // late by much more than the 200 ms hold, and a quick one need not wait.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!flags->returned->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(flags->returned->load());
    end(pid);
}

TEST(LoginReturnWatcher, WithoutAProbeOrAProcessThereIsNoWatcher) {
    const int pid = start_sleeper();
    const WatcherTiming quick{20ms, 200ms, 300ms};
    auto none = start_watcher(pid, []() -> Result<std::unique_ptr<ReturnProbe>> {
        return Error("youtube_web_login_detection_unavailable", "no bus");
    }, quick);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code(), "youtube_web_login_detection_unavailable");
    // This factory sleeps for 600 ms, longer than any of the three times in `quick`. The error
    // must be the unavailable one and not the factory's own "late", which shows that the start did
    // not wait for its answer.
    auto hanging = start_watcher(pid, []() -> Result<std::unique_ptr<ReturnProbe>> {
        std::this_thread::sleep_for(600ms);
        return Error("late", "late");
    }, quick);
    ASSERT_FALSE(hanging.ok());
    EXPECT_EQ(hanging.error().code(), "youtube_web_login_detection_unavailable");
    std::this_thread::sleep_for(400ms);  // the late setup ends before the test does
    end(pid);
    // The process was killed and reaped on the line before. The error code now speaks of the
    // process, unlike the two cases above, where the process lived and the probe was lacking.
    auto gone = start_watcher(pid, [] { return open_title_probe(nullptr); }, quick);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().code(), "youtube_browser_process_observer_failed");
}

// The slow tier, under Xvfb and a session bus (KORVANEL_TEST_DESKTOP=1):
// Debian's Chromium showing a page titled as the YouTube home, read over the
// accessibility bus (Chromium names its window but builds the frame's
// controls only for an assistive technology, so this is the title reading).
TEST(LoginReturnDesktop, ChromiumShowingTheYoutubeHomeIsNoticed) {
    const char* chromium = "/usr/lib/chromium/chromium";
    // GTEST_SKIP returns from the test, so nothing below runs without the opt-in variable, a
    // display and an executable browser.
    if (std::getenv("KORVANEL_TEST_DESKTOP") == nullptr || std::getenv("DISPLAY") == nullptr || ::access(chromium, X_OK) != 0)
        GTEST_SKIP() << "needs KORVANEL_TEST_DESKTOP, a display and Debian's Chromium";
    // A writable array, because mkdtemp replaces the six X characters in place. The finished name
    // then serves both the browser's argument and the removal at the end.
    char profile[] = "/tmp/korvanel-login-return-XXXXXX";
    ASSERT_NE(::mkdtemp(profile), nullptr);
    const std::string data = std::string("--user-data-dir=") + profile;
    // What the program gives its sign-in browser, without which Chromium
    // publishes nothing on the accessibility bus.
    const auto environment = process::login_environment();
    // The argument string and the environment are built before the fork, which leaves the child
    // little to do before it becomes the browser.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, so the browser's helpers end with it and stop
        // writing into the profile before it is removed.
        ::setpgid(0, 0);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        ::execl(chromium, chromium, data.c_str(), "--no-first-run", "--no-default-browser-check",
                "--no-sandbox", "--ozone-platform=x11", "data:text/html,<title>YouTube</title>home", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto probe = default_probe_factory(platform::session_window_system())();
    ASSERT_TRUE(probe.ok()) << probe.error().full_text();
    bool seen = false;
    // The browser needs time to start and to publish its window, so readings that are not home are
    // expected at first and the probe is asked twice a second until 30 seconds are over.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!seen && std::chrono::steady_clock::now() < until) {
        seen = (*probe)->home_reading(pid);
        if (!seen) std::this_thread::sleep_for(500ms);
    }
    // An EXPECT and not an ASSERT, so that a failure still reaches the code below that ends the
    // browser and removes its profile.
    EXPECT_TRUE(seen) << "probe " << (*probe)->kind();
    std::cerr << "probe used: " << (*probe)->kind() << "\n";
    ::kill(-pid, SIGKILL);
    // The signal to the negative id reached the whole group; this call is needed to reap the
    // leader. Its second kill does no harm, since an id that has not been reaped cannot belong to
    // a new process.
    end(pid);
    // A helper killed a moment ago may still have a write in flight.
    std::error_code removed;
    // At most 50 tries 100 ms apart, about 5 seconds. The overload with an error code reports a
    // failed removal there instead of throwing, and clears the code once a try succeeds.
    for (int i = 0; i < 50; ++i) {
        std::filesystem::remove_all(profile, removed);
        if (!removed) break;
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace
}  // namespace korvanel::youtube_browser::login::login_return
