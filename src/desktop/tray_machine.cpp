#include "desktop/tray_machine.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"

namespace korvanel::desktop {

TrayMachine::TrayMachine(std::string dashboard_url, TrayShutdown shutdown, TrayActions actions,
                         TrayBackend& backend)
    : dashboard_url_(std::move(dashboard_url)),
      shutdown_(std::move(shutdown)),
      actions_(std::move(actions)),
      backend_(backend),
      open_in_progress_(std::make_shared<std::atomic<bool>>(false)) {}

Status TrayMachine::start() {
    Status shown = backend_.show_icon();
    if (shown.ok()) icon_shown_ = true;
    return shown;
}

bool TrayMachine::menu_enabled() const { return !shutdown_.is_raised(); }

void TrayMachine::request_shutdown() {
    // The signal itself does nothing when no receiver is left, so the tray
    // never has to ask first.
    shutdown_.raise();
    backend_.menu_changed();
}

bool TrayMachine::try_show() {
    if (!backend_.show_icon().ok()) return false;
    icon_shown_ = true;
    return true;
}

void TrayMachine::run_command(int command) {
    if (shutdown_.is_raised()) return;
    switch (command) {
        case static_cast<int>(TrayCommand::exit):
            request_shutdown();
            return;
        case static_cast<int>(TrayCommand::open):
            open_dashboard();
            return;
        default:
            return;
    }
}

void TrayMachine::open_dashboard() {
    if (open_in_progress_->exchange(true)) return;  // one opener at a time
    try {
        std::thread([flag = open_in_progress_, url = dashboard_url_, actions = actions_] {
            name_this_thread("korvanel-open");
            Status opened = actions.open_url(url);
            if (!opened.ok()) {
                log::warn(kLogTarget, "cannot open dashboard browser",
                          {{"error", opened.error().full_text()}});
                // The flag stays set until the dialog is closed, so a second
                // "Open" cannot stack a second dialog on the first.
                actions.show_dialog(std::string(kOpenFailedText) + "\n" + url);
            }
            flag->store(false);
        }).detach();
    } catch (const std::system_error&) {
        open_in_progress_->store(false);
    }
}

void TrayMachine::host_restarted() {
    backend_.stop_retry_timer();
    timer_running_ = false;
    icon_shown_ = false;
    restore_attempts_ = 0;
    if (try_show()) return;
    if (backend_.start_retry_timer()) {
        timer_running_ = true;
    } else {
        request_shutdown();
    }
}

void TrayMachine::retry_tick() {
    if (!timer_running_) return;
    if (icon_shown_ || try_show()) {
        backend_.stop_retry_timer();
        timer_running_ = false;
        return;
    }
    if (restore_attempts_ < 255) ++restore_attempts_;
    if (restore_attempts_ < kRestoreLimit) return;
    give_up();
}

void TrayMachine::give_up() {
    backend_.stop_retry_timer();
    timer_running_ = false;
    request_shutdown();
    // Detached: the program may end while the user still reads the dialog.
    try {
        std::thread([show = actions_.show_dialog] {
            name_this_thread("korvanel-tray-error");
            show(std::string(kRestoreFailedText));
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the shutdown still goes ahead; only the dialog is lost.
    }
}

void TrayMachine::session_ended(bool confirmed) {
    if (confirmed) request_shutdown();
}

void TrayMachine::close() {
    backend_.stop_retry_timer();
    timer_running_ = false;
    if (icon_shown_) {
        backend_.hide_icon();
        icon_shown_ = false;
    }
    request_shutdown();
}

void name_this_thread(std::string_view name) {
    char buffer[16] = {};
    std::copy_n(name.data(), std::min<std::size_t>(name.size(), sizeof buffer - 1), buffer);
    pthread_setname_np(pthread_self(), buffer);
}

}  // namespace korvanel::desktop
