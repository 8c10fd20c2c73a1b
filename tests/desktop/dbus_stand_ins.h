// Loopback peers of the tray: a private bus daemon, a stand-in tray host
// (the StatusNotifierWatcher side of the protocol) and the host's side of
// an item: the calls a host makes when the user clicks.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvanel::desktop::testing {

// `dbus-daemon --session` on a private address, ended with the object.
class BusDaemon {
public:
    BusDaemon();
    ~BusDaemon();
    BusDaemon(const BusDaemon&) = delete;
    BusDaemon& operator=(const BusDaemon&) = delete;

    const std::string& address() const { return address_; }
    void stop();

private:
    pid_t pid_ = -1;
    std::string address_;
};

// Opens a client connection to the daemon at `address`; aborts the test on failure.
sd_bus* connect_to(const std::string& address);

// A stand-in StatusNotifierWatcher on its own thread. It owns the watcher
// name while present and answers RegisterStatusNotifierItem by accepting or
// refusing.
class StandInWatcher {
public:
    explicit StandInWatcher(const std::string& address);
    ~StandInWatcher();

    void appear();     // takes the watcher name, from another stand-in too
    void disappear();  // gives it up, as a host that quits
    void set_accepting(bool accepting) { accepting_ = accepting; }

    int attempts() const { return attempts_; }         // every Register call
    std::vector<std::string> registered() const;       // accepted service names

private:
    void run_on_bus(std::function<void(sd_bus*)> work);
    static int on_register(sd_bus_message* m, void* self, sd_bus_error* error);

    sd_bus* bus_ = nullptr;
    sd_bus_slot* object_slot_ = nullptr;
    std::atomic<bool> accepting_{true};
    std::atomic<int> attempts_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::function<void(sd_bus*)>> work_;
    std::vector<std::string> registered_;
    std::thread thread_;
};

struct MenuNode {
    int id = 0;
    std::string label;
    std::string type;
    bool enabled = true;
};

struct MenuLayout {
    std::uint32_t revision = 0;
    std::vector<MenuNode> items;  // the root's children
};

// The tray host's side of an item, `item` being its bus name: the calls a
// host makes when the user clicks the icon or its menu.
class HostSide {
public:
    explicit HostSide(const std::string& address);
    ~HostSide();
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;

    void activate(const std::string& item);
    void click(const std::string& item, int menu_id);
    MenuLayout layout(const std::string& item);
    std::string tooltip_title(const std::string& item);
    bool has_owner(const std::string& name);

private:
    sd_bus* bus_ = nullptr;
};

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace korvanel::desktop::testing
