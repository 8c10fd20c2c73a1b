// The tray's behaviour, written once and kept apart from how an icon reaches a
// desktop: the machine decides when to show the icon, when to retry, when to
// ask the program to stop and when to open the dashboard; a backend only does
// what it is told (register the icon, run a periodic timer, refresh the menu).
//
// Everything here runs on the tray thread except the opener and the dialog,
// which run on threads of their own so that the tray never blocks on a browser
// or on a dialog the user has not closed yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace korvanel::desktop {

inline constexpr std::string_view kLogTarget = "korvanel::desktop::platform";
inline constexpr std::string_view kTrayTooltip = "Korvanel 5.1.0";

// Failed timer attempts after the tray host came back before the program
// gives up and shuts down (about 30 s at the 1 s tick).
inline constexpr std::uint8_t kRestoreLimit = 30;

inline constexpr std::string_view kRestoreFailedText =
    "Không khôi phục được biểu tượng Korvanel. App sẽ đóng an toàn; hãy mở lại Korvanel.";
inline constexpr std::string_view kOpenFailedText =
    "Không mở được trình duyệt. Mở địa chỉ này để vào Korvanel:";

// The menu's command ids; any other value (0 when a menu is dismissed) does nothing.
enum class TrayCommand : int { open = 1, exit = 2 };

// What the machine asks of the desktop. Called on the tray thread only.
class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    // Puts the icon in front of the tray host; an error when the host refuses
    // it or is not there.
    virtual Status show_icon() = 0;
    virtual void hide_icon() = 0;
    // A periodic timer that calls TrayMachine::retry_tick; false when it
    // cannot be armed.
    virtual bool start_retry_timer() = 0;
    virtual void stop_retry_timer() = 0;
    // The enabled state of the menu items changed.
    virtual void menu_changed() = 0;
};

// The application's shutdown signal as the tray sees it: read to grey the
// menu, raised to ask for the end.
struct TrayShutdown {
    std::function<bool()> is_raised;
    std::function<void()> raise;
};

// Work that leaves the tray thread. Both are called on threads the machine
// starts; copies of them outlive the machine while such a thread runs.
struct TrayActions {
    std::function<Status(const std::string& url)> open_url;
    std::function<void(const std::string& text)> show_dialog;
};

class TrayMachine {
public:
    TrayMachine(std::string dashboard_url, TrayShutdown shutdown, TrayActions actions,
                TrayBackend& backend);

    // The first showing of the icon at start-up.
    Status start();
    void run_command(int command);
    // The tray host restarted or went away: the icon is no longer shown.
    void host_restarted();
    void retry_tick();
    // The desktop session ends; only a confirmed end asks for shutdown.
    void session_ended(bool confirmed);
    // The tray is being closed: the icon goes and the loop may end.
    void close();

    bool menu_enabled() const;
    // Test hooks: what the machine holds, read without driving it.
    bool icon_shown_for_tests() const { return icon_shown_; }
    std::uint8_t restore_attempts_for_tests() const { return restore_attempts_; }
    bool open_in_progress_for_tests() const { return open_in_progress_->load(); }

private:
    void request_shutdown();
    bool try_show();
    void open_dashboard();
    void give_up();

    std::string dashboard_url_;
    TrayShutdown shutdown_;
    TrayActions actions_;
    TrayBackend& backend_;
    // Shared with the opener thread, which clears it when it ends.
    std::shared_ptr<std::atomic<bool>> open_in_progress_;
    bool icon_shown_ = false;
    bool timer_running_ = false;
    std::uint8_t restore_attempts_ = 0;
};

// Refuses anything but a plain loopback origin such as http://127.0.0.1:3000.
Status check_dashboard_origin(std::string_view url);

// Names the calling thread for debuggers and `ps -L`; longer names are cut to
// the 15 bytes the kernel keeps.
void name_this_thread(std::string_view name);

}  // namespace korvanel::desktop
