// The tray on Linux desktops: a StatusNotifierItem with a com.canonical.dbusmenu
// menu on the session bus, registered with the org.kde.StatusNotifierWatcher
// that KDE, and most other desktops through their tray or AppIndicator host,
// provide. The end of the desktop session reaches the tray as logind's
// PrepareForShutdown(true) on the system bus or as the loss of the session
// bus; SIGTERM is the process's signal watch's to turn into the shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "desktop/tray_machine.h"

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

namespace korvanel::desktop {

struct SniSettings {
    std::string session_bus_address;  // empty: the user's session bus
    std::string system_bus_address;   // empty: the system bus, where logind lives
    std::chrono::milliseconds retry_period{1000};
};

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
inline constexpr const char* kMenuPath = "/MenuBar";

class SniTray final : public TrayBackend {
public:
    explicit SniTray(SniSettings settings);
    ~SniTray() override;
    SniTray(const SniTray&) = delete;
    SniTray& operator=(const SniTray&) = delete;

    // Connects to the buses and exports the item and its menu; the icon is not
    // registered yet (that is TrayMachine::start).
    Status connect();
    void attach(TrayMachine& machine) { machine_ = &machine; }

    // Serves the buses until close_fd (an eventfd) becomes readable, then
    // closes the machine.
    Status run(int close_fd);

    Status show_icon() override;
    void hide_icon() override;
    bool start_retry_timer() override;
    void stop_retry_timer() override;
    void menu_changed() override;

private:
    friend struct SniHandlers;

    Status watch_logind();
    void drop_session_bus();
    void drop_system_bus();
    // Publishes a new layout revision when the enabled state changed since the
    // last one; true when it did.
    bool refresh_menu();
    bool items_enabled() const;
    void run_menu_click(int id, const char* event_id);

    SniSettings settings_;
    TrayMachine* machine_ = nullptr;
    sd_bus* bus_ = nullptr;
    sd_bus* system_bus_ = nullptr;
    std::vector<sd_bus_slot*> bus_slots_;
    sd_bus_slot* logind_slot_ = nullptr;
    int timer_fd_ = -1;
    std::string bus_name_;
    std::uint32_t layout_revision_ = 1;
    bool published_enabled_ = true;
};

// The icon artwork as ARGB32 in network byte order, size by size pixels.
std::vector<std::uint8_t> tray_icon_argb(int size);

}  // namespace korvanel::desktop
