// Noticing, from outside the sign-in browser, that Google has sent its
// window back to YouTube. The program has no DevTools connection to that
// browser, so a watcher thread looks at the window's own frame (tabs,
// toolbars, address field; never the web page) through the desktop's
// accessibility tree, and sets the returned flag once the address field has
// shown the YouTube home address for 2 seconds in consecutive passes.
//
// Where the desktop has no accessibility bus, a weaker reading stands in:
// the single window's title names the YouTube home page. Where neither can
// start, the sign-in browser cannot be watched and its start fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::platform {
class WindowSystem;
}

namespace korvanel::youtube_browser::login::login_return {

// The kinds of element the walk tells apart.
enum class ControlType { document, tab_item, tool_bar, edit, other };

// One element of a window's accessibility tree, walked as first child and
// next sibling. Every query may fail; a failure ends the pass.
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    virtual Result<ControlType> control_type() = 0;
    virtual Result<bool> is_password() = 0;
    virtual Result<bool> has_keyboard_focus() = 0;
    virtual Result<std::string> value() = 0;
    // Null when there is none.
    virtual Result<std::unique_ptr<AccessibleElement>> first_child() = 0;
    virtual Result<std::unique_ptr<AccessibleElement>> next_sibling() = 0;
};

// The limits of one pass.
struct WalkLimits {
    std::size_t visited = 256;
    std::size_t depth = 24;
    std::size_t pending = 256;
    std::chrono::milliseconds time{3000};
    std::size_t address_fields = 8;
};

// What a finished pass found.
struct WalkOutcome {
    bool complete = false;  // the pass ran to its end
    std::size_t tabs = 0;
    std::size_t visited = 0;
    std::size_t addresses = 0;
    // The address text, read only when there was exactly one tab and exactly
    // one address candidate holding no other edit field.
    std::optional<std::string> address;
};

// One depth-first pass from the window's root element. Documents are
// skipped whole; a second tab, a focused or password field, a ninth
// candidate, a failed query or a spent budget end the pass incomplete.
WalkOutcome walk_window(AccessibleElement& root, const WalkLimits& limits = {});

// One pass over the visible top-level windows of the sign-in browser: true
// only for a single window whose walk reads the YouTube home address, or,
// when the walk found no tab and no address field, whose title (the first
// window's, `title`) names the home page.
bool windows_read_home(std::vector<std::unique_ptr<AccessibleElement>> windows, std::string_view title,
                       const WalkLimits& limits = {});

// The YouTube domain or its www form, optionally after "https://",
// optionally followed by one "/": eight spellings, byte for byte.
bool is_youtube_home_address(std::string_view text);
// The weaker reading: the window title of the YouTube home page, with or
// without the browser's name after it ("YouTube - Chromium").
bool is_youtube_home_title(std::string_view title);

// The address must read as home in consecutive passes spanning 2 s; any
// other pass starts the period again.
class ReturnTracker {
public:
    explicit ReturnTracker(std::chrono::milliseconds hold = std::chrono::seconds(2)) : hold_(hold) {}
    // True once the home reading has held long enough.
    bool pass(bool home, std::chrono::steady_clock::time_point now);

private:
    std::chrono::milliseconds hold_;
    // A flag beside the time rather than an optional: g++ 12 at -O3 took the
    // optional's time for unset where it was read (-Wmaybe-uninitialized).
    bool seen_ = false;
    std::chrono::steady_clock::time_point first_seen_{};
};

// What one pass of the watcher reads for a process: whether its single
// visible window shows the YouTube home page now.
class ReturnProbe {
public:
    virtual ~ReturnProbe() = default;
    virtual std::string_view kind() const = 0;  // "accessibility" or "title"
    virtual bool home_reading(int pid) = 0;
};

// The accessibility tree of this desktop session, or an error when there
// is no accessibility bus to ask ("youtube_web_login_detection_unavailable").
Result<std::unique_ptr<ReturnProbe>> open_accessibility_probe();
// The window title over the session's window system; an error without a display.
Result<std::unique_ptr<ReturnProbe>> open_title_probe(std::shared_ptr<platform::WindowSystem> windows);
// The accessibility probe, else the title probe.
using ProbeFactory = std::function<Result<std::unique_ptr<ReturnProbe>>()>;
ProbeFactory default_probe_factory(std::shared_ptr<platform::WindowSystem> windows);

// The two flags shared with the login.
struct WatcherFlags {
    std::shared_ptr<std::atomic<bool>> returned = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

struct WatcherTiming {
    std::chrono::milliseconds between_passes{500};
    std::chrono::milliseconds hold{2000};
    std::chrono::milliseconds ready_limit{2000};
};

// Starts the thread "youtube-login-return" for the sign-in browser `pid`
// and waits until its probe is set up. Errors:
// "youtube_browser_process_observer_failed" (the process has exited or
// cannot be watched), "youtube_web_login_detection_unavailable" (no thread,
// or no probe within the ready limit).
Result<WatcherFlags> start_watcher(int pid, ProbeFactory factory, WatcherTiming timing = {});

}  // namespace korvanel::youtube_browser::login::login_return
