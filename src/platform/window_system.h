// The desktop's windows, as far as the owned browser needs them: find the
// top-level windows of one process, tell whether they can be seen, hide and
// show them.
//
// Two forms: X11 (windows carry their process in _NET_WM_PID; "visible" is
// the viewable map state; hide unmaps, show maps), and headless, for a
// session without a display, where a browser runs with no window at all and
// nothing can be shown.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::platform {

enum class WindowPassMode { show, hide, count };

struct WindowPass {
    std::size_t windows = 0;  // top-level windows of the process
    std::size_t visible = 0;  // of those, viewable when looked at
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // "x11" or "headless".
    virtual std::string_view kind() const = 0;
    // False for the headless form: no window can ever be shown.
    virtual bool has_display() const = 0;
    // One pass over the windows of `pid`. Hide unmaps every viewable one;
    // show maps those that are not viewable and are ordinary application
    // windows (not override-redirect, of the normal window type); count
    // changes nothing. Each window's process is checked again just before it
    // is changed. Error "window_system_failed" (the display is gone, a
    // request was refused while the window still showed, pid 0).
    virtual Result<WindowPass> pass(int pid, WindowPassMode mode) = 0;
    // The titles of the viewable top-level windows of `pid` (at most 4).
    // The headless form has none to read: "window_system_failed".
    virtual Result<std::vector<std::string>> visible_titles(int pid);
};

// The window system of this desktop session: X11 when DISPLAY names a
// server that answers, the headless form otherwise. Decided once.
std::shared_ptr<WindowSystem> session_window_system();
// The form without a display.
std::shared_ptr<WindowSystem> headless_window_system();
// An X11 connection to `display` (":99"). Error "window_system_unavailable".
Result<std::shared_ptr<WindowSystem>> open_x11_window_system(const std::string& display);

}  // namespace korvanel::platform
