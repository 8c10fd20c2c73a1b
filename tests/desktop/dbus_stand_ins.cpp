#include "dbus_stand_ins.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

extern char** environ;

namespace korvanel::desktop::testing {

BusDaemon::BusDaemon() {
    int out[2];
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Its complaints about fd limits in containers are noise in test logs.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                    const_cast<char*>("--print-address"), nullptr};
    const int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        pid_ = -1;
        ::close(out[0]);
        ADD_FAILURE() << "cannot start dbus-daemon";
        return;
    }
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    if (address_.empty()) ADD_FAILURE() << "dbus-daemon printed no address";
}

BusDaemon::~BusDaemon() { stop(); }

void BusDaemon::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

sd_bus* connect_to(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
        ADD_FAILURE() << "cannot connect to " << address;
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

namespace {

int get_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
}

int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

}  // namespace

int StandInWatcher::on_register(sd_bus_message* m, void* self, sd_bus_error* error) {
    auto& watcher = *static_cast<StandInWatcher*>(self);
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    ++watcher.attempts_;
    if (!watcher.accepting_) return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "host refuses items");
    {
        std::lock_guard lock(watcher.mutex_);
        watcher.registered_.emplace_back(service);
    }
    return sd_bus_reply_method_return(m, "");
}

StandInWatcher::StandInWatcher(const std::string& address) {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ProtocolVersion", "i", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END,
    };
    bus_ = connect_to(address);
    if (bus_ == nullptr) return;
    if (sd_bus_add_object_vtable(bus_, &object_slot_, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                 vtable, this) < 0) {
        ADD_FAILURE() << "cannot export the stand-in watcher";
    }
    thread_ = std::thread([this] {
        while (!stop_) {
            std::vector<std::function<void(sd_bus*)>> work;
            {
                std::lock_guard lock(mutex_);
                work.swap(work_);
            }
            for (auto& w : work) w(bus_);
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            sd_bus_wait(bus_, 2'000);
        }
    });
}

StandInWatcher::~StandInWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(object_slot_);
    sd_bus_flush_close_unref(bus_);
}

void StandInWatcher::run_on_bus(std::function<void(sd_bus*)> work) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
        std::lock_guard lock(mutex_);
        work_.push_back([&](sd_bus* bus) {
            work(bus);
            done.set_value();
        });
    }
    finished.wait();
}

void StandInWatcher::appear() {
    run_on_bus([](sd_bus* bus) {
        // A later stand-in takes the name over in one step, as a restarted
        // host that starts before the old one has gone.
        const std::uint64_t flags = SD_BUS_NAME_ALLOW_REPLACEMENT | SD_BUS_NAME_REPLACE_EXISTING;
        if (sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", flags) < 0) ADD_FAILURE() << "name taken";
    });
}

void StandInWatcher::disappear() {
    run_on_bus([](sd_bus* bus) { sd_bus_release_name(bus, "org.kde.StatusNotifierWatcher"); });
}

std::vector<std::string> StandInWatcher::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace korvanel::desktop::testing
