// The tray: Korvanel's presence on the desktop in tray mode. One icon in the
// desktop's notification area (a StatusNotifierItem on the session bus) with
// a menu to open the dashboard or exit. The icon asks the program to shut
// down when the user exits, when the desktop session ends, or when the icon
// cannot be brought back after the tray host restarts.
//
// The icon lives on its own thread, "korvanel-tray"; the rest of the program
// reaches it only through close_tray.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/async/shutdown.h"
#include "core/error.h"

namespace korvanel::desktop::windows {

// Defaults serve a real desktop; tests replace them.
struct TrayOptions {
    // The period of the retry timer after the tray host restarted.
    std::chrono::milliseconds retry_period{1000};
    // Empty: the user's session bus (DBUS_SESSION_BUS_ADDRESS, else
    // $XDG_RUNTIME_DIR/bus) and the system bus where logind lives.
    std::string session_bus_address;
    std::string system_bus_address;
    // Empty: the user's default browser, and the desktop's error dialog.
    std::function<Status(const std::string& url)> open_url;
    std::function<void(const std::string& text)> show_dialog;
};

// Owns the tray thread. Releasing the handle closes the tray (close_tray).
class TrayHandle {
public:
    TrayHandle() = default;
    TrayHandle(TrayHandle&& other) noexcept;
    TrayHandle& operator=(TrayHandle&& other) noexcept;
    TrayHandle(const TrayHandle&) = delete;
    TrayHandle& operator=(const TrayHandle&) = delete;
    ~TrayHandle();

    // Test hook: whether the tray's window is still open.
    bool window_exists_for_tests() const { return close_fd_ >= 0; }

private:
    friend Result<TrayHandle> start_tray(std::string_view, async::ShutdownSignal, TrayOptions);
    friend void close_tray(TrayHandle&);

    int close_fd_ = -1;  // eventfd the tray thread waits on
    std::thread thread_;
};

// Shows the icon and returns once the tray host took it, blocking the caller
// until then. The URL must be a plain loopback origin (http, an IP literal
// 127.x.y.z or ::1, nothing after the port but an optional "/"). Errors:
// "tray_url_invalid", "tray_url_not_loopback", "tray_spawn_failed",
// "tray_start_failed" (no session bus, no tray host, the host refused).
Result<TrayHandle> start_tray(std::string_view dashboard_url, async::ShutdownSignal sender,
                              TrayOptions options = {});

// Asks the tray thread to remove the icon and end, and waits for it. Safe on
// an empty or already closed handle. Blocks for as long as the thread takes
// to finish its current D-Bus call (at most a few seconds).
void close_tray(TrayHandle& handle);

}  // namespace korvanel::desktop::windows
