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

// Starts the daemon with its standard output on a pipe and waits for the one line that holds its
// address. Failures are recorded without throwing, and address_ then stays empty.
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
        // After a failed spawn the pid has no defined value; -1 makes stop() do nothing.
        pid_ = -1;
        ::close(out[0]);
        ADD_FAILURE() << "cannot start dbus-daemon";
        return;
    }
    // Reads byte by byte up to the newline, which is not stored. The parent has already closed its
    // own write end, so a daemon that exits early gives end of file here instead of a read that
    // never returns.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    if (address_.empty()) ADD_FAILURE() << "dbus-daemon printed no address";
}

BusDaemon::~BusDaemon() { stop(); }

void BusDaemon::stop() {
    // The guard matters because kill with pid -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Forgetting the pid lets a test stop the daemon itself and the destructor call stop() again,
    // without signalling a number that may have been reused.
    pid_ = -1;
}

// Each step runs only if the one before succeeded, so r holds the first error. On success the
// caller owns the connection and must release it; on failure a test failure is recorded and null
// returned.
sd_bus* connect_to(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    // Makes the connection introduce itself to the daemon and receive a unique name, which a
    // message bus requires before other traffic.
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
    // sd-bus passes a D-Bus boolean as an int, not as a C++ bool.
    return sd_bus_message_append(reply, "b", 1);
}

int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

}  // namespace

// Runs on the watcher's thread, called from sd_bus_process. The counter and the switch are atomic
// because the test thread uses them meanwhile.
int StandInWatcher::on_register(sd_bus_message* m, void* self, sd_bus_error* error) {
    auto& watcher = *static_cast<StandInWatcher*>(self);
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    // Counted before the decision, so refused calls show up in attempts() too.
    ++watcher.attempts_;
    if (!watcher.accepting_) return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "host refuses items");
    {
        std::lock_guard lock(watcher.mutex_);
        // Makes a string of its own, since service points into the message. The name is stored
        // before the reply goes out, so an item that has its answer is already listed in
        // registered().
        watcher.registered_.emplace_back(service);
    }
    return sd_bus_reply_method_return(m, "");
}

StandInWatcher::StandInWatcher(const std::string& address) {
    // Static because sd-bus keeps referring to the table after this constructor has returned.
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
    // Started last, once the object is exported. From here on the connection, which sd-bus does
    // not allow several threads to use at once, belongs to this thread until the destructor joins
    // it.
    thread_ = std::thread([this] {
        while (!stop_) {
            std::vector<std::function<void(sd_bus*)>> work;
            {
                std::lock_guard lock(mutex_);
                // Takes the whole queue and drops the lock before running it, so a job may take
                // its time without blocking registered() or further queueing.
                work.swap(work_);
            }
            for (auto& w : work) w(bus_);
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            // The limit is in microseconds, so 2 ms. Neither queued work nor stop_ wakes the wait,
            // and the limit bounds how long they go unnoticed.
            sd_bus_wait(bus_, 2'000);
        }
    });
}

StandInWatcher::~StandInWatcher() {
    // The thread must be gone before the slot and the connection are released, because it uses
    // both until it sees this flag.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(object_slot_);
    sd_bus_flush_close_unref(bus_);
}

// Runs work on the bus thread and returns when it has finished. Calling it from a job on that same
// thread would block for good.
void StandInWatcher::run_on_bus(std::function<void(sd_bus*)> work) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
        std::lock_guard lock(mutex_);
        // Capturing locals by reference is sound only because this function waits below until the
        // job has set the promise.
        work_.push_back([&](sd_bus* bus) {
            work(bus);
            done.set_value();
        });
    }
    finished.wait();
}

// The name is held by the time this returns, so a tray started next finds its host.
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
    // Returns a copy made under the lock, as the bus thread may append at any moment.
    std::lock_guard lock(mutex_);
    return registered_;
}

HostSide::HostSide(const std::string& address) : bus_(connect_to(address)) {}

HostSide::~HostSide() { sd_bus_flush_close_unref(bus_); }

namespace {

// Records a failed call without ending the test and frees the error in either case, so callers
// need no cleanup of their own for it.
void expect_call(int r, const char* member, sd_bus_error& error) {
    EXPECT_GE(r, 0) << member << ": " << (error.message ? error.message : "");
    sd_bus_error_free(&error);
}

// Reads one child node (ia{sv}av) of a layout, keeping the properties the
// tests look at.
MenuNode read_node(sd_bus_message* reply) {
    MenuNode node;
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    sd_bus_message_read(reply, "i", &node.id);
    sd_bus_message_enter_container(reply, 'a', "{sv}");
    // The result is 0 at the end of the array and negative on error; both end the loop.
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(reply, "s", &key);
        const std::string name = key;
        if (name == "label" || name == "type") {
            const char* text = nullptr;
            sd_bus_message_read(reply, "v", "s", &text);
            (name == "label" ? node.label : node.type) = text;
        } else if (name == "enabled") {
            // sd-bus writes a whole int for a boolean, so reading into a bool would overrun it.
            int enabled = 0;
            sd_bus_message_read(reply, "v", "b", &enabled);
            node.enabled = enabled != 0;
        } else {
            // An unread value must be skipped, or the dictionary entry cannot be left and the
            // reading position is lost.
            sd_bus_message_skip(reply, "v");
        }
        sd_bus_message_exit_container(reply);
    }
    sd_bus_message_exit_container(reply);
    // Submenus are passed over; only the first level is reported.
    sd_bus_message_skip(reply, "av");
    sd_bus_message_exit_container(reply);
    return node;
}

}  // namespace

void HostSide::activate(const std::string& item) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    expect_call(sd_bus_call_method(bus_, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                   "Activate", &error, nullptr, "ii", 0, 0),
                "Activate", error);
}

void HostSide::click(const std::string& item, int menu_id) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The variant and the final number are the event's data and timestamp, both sent as zero.
    expect_call(sd_bus_call_method(bus_, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &error,
                                   nullptr, "isvu", menu_id, "clicked", "i", 0, 0u),
                "Event", error);
}

MenuLayout HostSide::layout(const std::string& item) {
    MenuLayout out;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Asks from the root, id 0, to unlimited depth, -1; the trailing 0 is the length of an empty
    // name list, which requests every property.
    const int r = sd_bus_call_method(bus_, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &error,
                                     &reply, "iias", 0, -1, 0);
    expect_call(r, "GetLayout", error);
    if (r < 0) return out;
    sd_bus_message_read(reply, "u", &out.revision);
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    // Skips the root's own id and properties to reach the list of its children.
    sd_bus_message_skip(reply, "ia{sv}");
    sd_bus_message_enter_container(reply, 'a', "v");
    // Each child is wrapped in a variant of its own, which has to be entered before the node and
    // left after it.
    while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
        out.items.push_back(read_node(reply));
        sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    return out;
}

std::string HostSide::tooltip_title(const std::string& item) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property(bus_, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                      "ToolTip", &error, &reply, "(sa(iiay)ss)");
    expect_call(r, "ToolTip", error);
    if (r < 0) return "";
    const char* icon = nullptr;
    const char* title = nullptr;
    sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
    sd_bus_message_read(reply, "s", &icon);
    // The title comes third in the structure, after the icon name and the icon's pixel data.
    sd_bus_message_skip(reply, "a(iiay)");
    sd_bus_message_read(reply, "s", &title);
    // Copied before the reply is released, because title points into it.
    std::string out = title != nullptr ? title : "";
    sd_bus_message_unref(reply);
    return out;
}

// Asks the daemon itself, so it also works when the named peer is gone. A call that fails counts
// as not owned.
bool HostSide::has_owner(const std::string& name) {
    int owned = 0;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name.c_str()) < 0) {
        return false;
    }
    sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    return owned != 0;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is tried at least once, however short the
    // limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace korvanel::desktop::testing
