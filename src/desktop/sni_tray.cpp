/*
 * Puts a StatusNotifierItem icon and its dbusmenu on the session bus and turns the host's calls
 * into commands for the tray machine. connect() opens the buses, exports both objects, claims a
 * name and creates the timer; show_icon() then registers that name with the watcher, and run() is
 * the loop in which the callbacks of SniHandlers fire. Callbacks reach the SniTray through the
 * pointer given at registration. The menu's enabled state and revision are shared: refresh_menu()
 * updates them from machine_, and the replies are built from them. A null machine_ is tolerated
 * and leaves the items enabled.
 */
#include "desktop/sni_tray.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/log.h"

namespace korvanel::desktop {
namespace {

constexpr int kIconSizes[] = {16, 22, 32, 48};

// A watcher that does not answer must not freeze the tray thread for
// sd-bus's default 25 s: the retry timer ticks every second.
constexpr std::uint64_t kRegisterTimeoutUsec = 3'000'000;

struct TextProperty {
    const char* name;
    const char* value;
};

// The item's fixed text properties. Icon names stay empty: the artwork is
// sent as pixmaps so that no icon theme has to be installed.
constexpr TextProperty kItemTexts[] = {
    {"Category", "ApplicationStatus"},
    {"Id", "korvanel"},
    {"Title", "Korvanel"},
    {"Status", "Active"},
    {"IconName", ""},
    {"IconThemePath", ""},
    {"OverlayIconName", ""},
    {"AttentionIconName", ""},
    {"AttentionMovieName", ""},
};

// Searched apart from kItemTexts, since both objects have a "Status": the menu answers "normal",
// the item "Active".
constexpr TextProperty kMenuTexts[] = {
    {"TextDirection", "ltr"},
    {"Status", "normal"},
};

// The menu as the host draws it. Ids 1 and 2 are the tray commands; the
// separator's id is only a layout node. There is no "default item" in
// dbusmenu: the default action is the item's Activate, which opens too.
struct MenuEntry {
    // Comes back from the host in Event and is passed to run_command unchanged, so a command's
    // entry must carry the TrayCommand value and no other entry may share it.
    int id;
    const char* label;  // nullptr: a separator
};
constexpr MenuEntry kMenuEntries[] = {
    {static_cast<int>(TrayCommand::open), "Open"},
    {3, nullptr},
    {static_cast<int>(TrayCommand::exit), "Exit Korvanel"},
};
constexpr int kRootId = 0;

// Gives nullptr for the root as well as for an unknown id, so callers compare with kRootId
// themselves.
const MenuEntry* find_entry(int id) {
    for (const MenuEntry& entry : kMenuEntries) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

const char* find_text(const TextProperty* begin, const TextProperty* end, std::string_view name) {
    auto it = std::find_if(begin, end, [&](const TextProperty& p) { return name == p.name; });
    return it == end ? nullptr : it->value;
}

// Takes either sd-bus's negative errno or a plain positive errno in `r`. A set `detail` wins,
// because its name and text say more than the number.
Error bus_error(std::string code, std::string message, int r, const sd_bus_error* detail = nullptr) {
    std::string cause;
    if (detail != nullptr && sd_bus_error_is_set(detail)) {
        cause = std::string(detail->name) + ": " + (detail->message ? detail->message : "");
    } else {
        cause = std::strerror(r < 0 ? -r : r);
    }
    return Error(std::move(code), std::move(message)).with_cause(Error("dbus_error", cause));
}

// Appends one dbusmenu item property list (a{sv}); `wanted` empty means all.
int append_item_properties(sd_bus_message* reply, int id, bool enabled,
                           const std::vector<std::string>& wanted) {
    auto want = [&](std::string_view key) {
        return wanted.empty() || std::find(wanted.begin(), wanted.end(), key) != wanted.end();
    };
    // The array is opened and closed even if the filter lets nothing through, since the signature
    // calls for an a{sv} here. A property filtered out returns 0, which counts as success in the
    // chain of r tests.
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (r < 0) return r;
    auto put_text = [&](const char* key, const char* value) {
        if (!want(key)) return 0;
        return sd_bus_message_append(reply, "{sv}", key, "s", value);
    };
    auto put_bool = [&](const char* key, bool value) {
        if (!want(key)) return 0;
        return sd_bus_message_append(reply, "{sv}", key, "b", static_cast<int>(value));
    };
    if (id == kRootId) {
        r = put_text("children-display", "submenu");
    } else if (const MenuEntry* entry = find_entry(id); entry != nullptr) {
        if (entry->label == nullptr) {
            r = put_text("type", "separator");
        } else {
            r = put_text("label", entry->label);
            if (r >= 0) r = put_bool("enabled", enabled);
        }
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(reply);
}

// Appends one layout node (ia{sv}av); the root carries the entries when
// depth allows (-1: unlimited).
int append_layout_node(sd_bus_message* reply, int id, int depth, bool enabled,
                       const std::vector<std::string>& wanted) {
    int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = append_item_properties(reply, id, enabled, wanted);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "v");
    // Entries are the single level below the root. Depth 0 gives the root alone, 1 adds the
    // entries, which get depth 0; -1 passes -2 down, still not zero, but an entry is not the root
    // and so the recursion ends there.
    if (r >= 0 && id == kRootId && depth != 0) {
        for (const MenuEntry& entry : kMenuEntries) {
            r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
            if (r >= 0) r = append_layout_node(reply, entry.id, depth - 1, enabled, wanted);
            if (r >= 0) r = sd_bus_message_close_container(reply);
            if (r < 0) break;
        }
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

// sd_bus_message_read_strv allocates the list and each string, so both are freed here after the
// copy into `out`. An empty list leaves `out` empty, which the property filters read as all
// properties.
int read_strings(sd_bus_message* m, std::vector<std::string>& out) {
    char** list = nullptr;
    int r = sd_bus_message_read_strv(m, &list);
    if (r < 0) return r;
    for (char** p = list; p != nullptr && *p != nullptr; ++p) {
        out.emplace_back(*p);
        free(*p);
    }
    free(list);
    return r;
}

// The array pointer leads into the message's own memory, so the ids are copied before the message
// can go away. `size` is in bytes: 12 bytes are 3 ids.
int read_ids(sd_bus_message* m, std::vector<int>& out) {
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r < 0) return r;
    const auto* ids = static_cast<const std::int32_t*>(data);
    out.assign(ids, ids + size / sizeof(std::int32_t));
    return r;
}

bool known_id(int id) { return id == kRootId || find_entry(id) != nullptr; }

// Pumps one connection; a negative result means it is gone.
int pump(sd_bus* bus) {
    // sd_bus_process handles about one message a call and returns a positive number while there
    // may be more, so it is repeated until 0, nothing left, or an error.
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r <= 0) return r;
    }
}

// Narrows the wait `current` (-1: no limit) to this bus's own deadline, so that run() can chain
// both buses. The deadline is an absolute CLOCK_MONOTONIC time in microseconds. The rest is
// rounded up, 1500 µs to 2 ms, because rounding down would wake poll early and spin; it is capped
// at 60 s, which also keeps it within an int.
int poll_timeout_ms(sd_bus* bus, int current) {
    if (bus == nullptr) return current;
    std::uint64_t deadline = 0;
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return current;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_usec =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    const int ms = deadline <= now_usec
                       ? 0
                       : static_cast<int>(std::min<std::uint64_t>((deadline - now_usec + 999) / 1000, 60'000));
    return current < 0 ? ms : std::min(current, ms);
}

// The desktop's own bus, or the one at `address` (tests run a private daemon).
int open_bus(sd_bus** bus, const std::string& address, int (*open_default)(sd_bus**)) {
    if (address.empty()) return open_default(bus);
    // After sd_bus_new a later failure leaves *bus set, so the callers drop the bus on an error
    // too.
    int r = sd_bus_new(bus);
    if (r >= 0) r = sd_bus_set_address(*bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(*bus, 1);
    if (r >= 0) r = sd_bus_start(*bus);
    return r;
}

// Reads until nothing is left, so the descriptor must be non-blocking; on a blocking one the read
// after the last value would hang.
void drain(int fd) {
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) > 0) {
    }
}

}  // namespace

// Callbacks that sd-bus calls from pump(), with `self` being the SniTray given to
// sd_bus_add_object_vtable or sd_bus_add_match. They run on the thread that is in run(), so they
// use the tray's fields without a lock. For a method call, a negative result makes sd-bus answer
// the caller with an error.
struct SniHandlers {
    static SniTray& tray(void* self) { return *static_cast<SniTray*>(self); }

    static int get_item_text(sd_bus*, const char*, const char*, const char* property,
                             sd_bus_message* reply, void*, sd_bus_error*) {
        const char* value = find_text(std::begin(kItemTexts), std::end(kItemTexts), property);
        return sd_bus_message_append(reply, "s", value != nullptr ? value : "");
    }

    static int get_menu_text(sd_bus*, const char*, const char*, const char* property,
                             sd_bus_message* reply, void*, sd_bus_error*) {
        const char* value = find_text(std::begin(kMenuTexts), std::end(kMenuTexts), property);
        return sd_bus_message_append(reply, "s", value != nullptr ? value : "");
    }

    static int get_window_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                             void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "i", 0);
    }

    static int get_item_is_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                void*, sd_bus_error*) {
        // false: a primary click is Activate (open the dashboard) and the menu
        // comes from the secondary click.
        return sd_bus_message_append(reply, "b", 0);
    }

    static int get_menu_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                             void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "o", kMenuPath);
    }

    // Sends an array of (width, height, bytes). Without artwork the array is still opened and
    // closed, so the overlay and attention icons read as valid empty lists.
    static int append_pixmaps(sd_bus_message* reply, bool with_artwork) {
        int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
        if (with_artwork) {
            for (int size : kIconSizes) {
                if (r < 0) break;
                const std::vector<std::uint8_t> pixels = tray_icon_argb(size);
                r = sd_bus_message_open_container(reply, 'r', "iiay");
                if (r >= 0) r = sd_bus_message_append(reply, "ii", size, size);
                if (r >= 0) r = sd_bus_message_append_array(reply, 'y', pixels.data(), pixels.size());
                if (r >= 0) r = sd_bus_message_close_container(reply);
            }
        }
        if (r >= 0) r = sd_bus_message_close_container(reply);
        return r;
    }

    static int get_icon_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                               void*, sd_bus_error*) {
        return append_pixmaps(reply, true);
    }

    static int get_empty_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                void*, sd_bus_error*) {
        return append_pixmaps(reply, false);
    }

    static int get_tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
        const std::string title(kTrayTooltip);
        // The 0 is the element count of the a(iiay) part: no pixmap arguments follow it, and the
        // next two strings are the title and an empty description.
        return sd_bus_message_append(reply, "(sa(iiay)ss)", "", 0, title.c_str(), "");
    }

    static int get_menu_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "u", 3u);
    }

    static int get_icon_theme_paths(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                    void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "as", 0);
    }

    static int activate(sd_bus_message* m, void* self, sd_bus_error*) {
        // Replies before running the command, so the host is not left waiting for it. The click
        // position in the message is not read.
        int r = sd_bus_reply_method_return(m, "");
        if (tray(self).machine_ != nullptr) tray(self).machine_->run_command(static_cast<int>(TrayCommand::open));
        return r;
    }

    // A single secondary click, a scroll or the host asking the item to draw
    // its own menu: the host draws the dbusmenu itself, so nothing to do.
    static int ignored(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "");
    }

    // The revision and the tree in one reply must describe the same state, so refresh_menu() runs
    // before either is appended. It may send LayoutUpdated ahead of the reply. A `parent` that is
    // an entry gives that node without children.
    static int get_layout(sd_bus_message* m, void* self, sd_bus_error* error) {
        std::int32_t parent = 0;
        std::int32_t depth = 0;
        std::vector<std::string> wanted;
        int r = sd_bus_message_read(m, "ii", &parent, &depth);
        if (r >= 0) r = read_strings(m, wanted);
        if (r < 0) return r;
        if (!known_id(parent)) {
            return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item %d", parent);
        }
        SniTray& t = tray(self);
        t.refresh_menu();
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0) r = sd_bus_message_append(reply, "u", t.layout_revision_);
        if (r >= 0) r = append_layout_node(reply, parent, depth, t.published_enabled_, wanted);
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        // Reached whether or not the reply was built and sent; a null reply is accepted, and a
        // message still queued is kept alive by the bus's own reference.
        sd_bus_message_unref(reply);
        return r;
    }

    static int get_group_properties(sd_bus_message* m, void* self, sd_bus_error*) {
        std::vector<int> ids;
        std::vector<std::string> wanted;
        int r = read_ids(m, ids);
        if (r >= 0) r = read_strings(m, wanted);
        if (r < 0) return r;
        // No ids means all items, the root included. Unknown ids are skipped below instead of
        // failing the call: [1, 99] answers for 1 alone.
        if (ids.empty()) {
            ids.push_back(kRootId);
            for (const MenuEntry& entry : kMenuEntries) ids.push_back(entry.id);
        }
        SniTray& t = tray(self);
        t.refresh_menu();
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
        for (int id : ids) {
            if (r < 0) break;
            if (!known_id(id)) continue;
            r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
            if (r >= 0) r = sd_bus_message_append(reply, "i", id);
            if (r >= 0) r = append_item_properties(reply, id, t.published_enabled_, wanted);
            if (r >= 0) r = sd_bus_message_close_container(reply);
        }
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    // Answers with the same properties that append_item_properties writes, so the two must be kept
    // in step. Asking a separator for its "label" is an error, as is any name not handled here.
    static int get_property(sd_bus_message* m, void* self, sd_bus_error* error) {
        std::int32_t id = 0;
        const char* name = nullptr;
        int r = sd_bus_message_read(m, "is", &id, &name);
        if (r < 0) return r;
        if (!known_id(id)) {
            return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item %d", id);
        }
        SniTray& t = tray(self);
        t.refresh_menu();
        const MenuEntry* entry = find_entry(id);
        const std::string_view key = name;
        if (entry != nullptr && entry->label != nullptr && key == "label") {
            return sd_bus_reply_method_return(m, "v", "s", entry->label);
        }
        if (entry != nullptr && entry->label != nullptr && key == "enabled") {
            return sd_bus_reply_method_return(m, "v", "b", static_cast<int>(t.published_enabled_));
        }
        if (entry != nullptr && entry->label == nullptr && key == "type") {
            return sd_bus_reply_method_return(m, "v", "s", "separator");
        }
        if (id == kRootId && key == "children-display") {
            return sd_bus_reply_method_return(m, "v", "s", "submenu");
        }
        return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
    }

    // Reads one isvu in signature order; the variant has to be skipped or the timestamp could not
    // be read. `kind` points into the message, so the text is copied out. Used for a plain Event
    // and inside each EventGroup struct.
    static int read_event(sd_bus_message* m, std::int32_t& id, std::string& event_id) {
        const char* kind = nullptr;
        std::uint32_t timestamp = 0;
        int r = sd_bus_message_read(m, "is", &id, &kind);
        if (r >= 0) r = sd_bus_message_skip(m, "v");
        if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
        if (r >= 0) event_id = kind;
        return r;
    }

    static int event(sd_bus_message* m, void* self, sd_bus_error* error) {
        std::int32_t id = 0;
        std::string kind;
        int r = read_event(m, id, kind);
        if (r < 0) return r;
        if (!known_id(id)) {
            return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item %d", id);
        }
        r = sd_bus_reply_method_return(m, "");
        tray(self).run_menu_click(id, kind.c_str());
        return r;
    }

    // Reads the whole group before acting, so a malformed entry means no click of the group runs.
    // The reply lists unknown ids and goes out before the clicks: clicked events for 1 and 99
    // reply [99], then run command 1.
    static int event_group(sd_bus_message* m, void* self, sd_bus_error*) {
        std::vector<std::pair<std::int32_t, std::string>> events;
        std::vector<std::int32_t> unknown;
        int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
        while (r >= 0) {
            r = sd_bus_message_enter_container(m, 'r', "isvu");
            // 0 is the end of the array, a negative result an error; the test after the loop tells
            // them apart.
            if (r <= 0) break;
            std::int32_t id = 0;
            std::string kind;
            r = read_event(m, id, kind);
            if (r >= 0) r = sd_bus_message_exit_container(m);
            if (r < 0) break;
            if (known_id(id)) {
                events.emplace_back(id, std::move(kind));
            } else {
                unknown.push_back(id);
            }
        }
        if (r < 0) return r;
        r = sd_bus_message_exit_container(m);
        if (r < 0) return r;
        r = reply_ids(m, unknown);
        for (const auto& [id, kind] : events) tray(self).run_menu_click(id, kind.c_str());
        return r;
    }

    static int reply_ids(sd_bus_message* m, const std::vector<std::int32_t>& ids) {
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0) r = sd_bus_message_append_array(reply, 'i', ids.data(), ids.size() * sizeof(std::int32_t));
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    static int about_to_show(sd_bus_message* m, void* self, sd_bus_error* error) {
        std::int32_t id = 0;
        int r = sd_bus_message_read(m, "i", &id);
        if (r < 0) return r;
        if (!known_id(id)) {
            return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item %d", id);
        }
        // True tells the host to fetch the layout again. If run() has already published the
        // change, this is false and the host has been told through LayoutUpdated.
        const bool changed = tray(self).refresh_menu();
        return sd_bus_reply_method_return(m, "b", static_cast<int>(changed));
    }

    static int about_to_show_group(sd_bus_message* m, void* self, sd_bus_error*) {
        std::vector<int> ids;
        int r = read_ids(m, ids);
        if (r < 0) return r;
        const bool changed = tray(self).refresh_menu();
        std::vector<std::int32_t> updates;
        std::vector<std::int32_t> unknown;
        // One enabled flag serves the whole menu, so a change puts each known id asked about in
        // the updates. For [1, 99] after a change the reply is [1] and [99]; without one it is []
        // and [99].
        for (int id : ids) {
            if (!known_id(id)) {
                unknown.push_back(id);
            } else if (changed) {
                updates.push_back(id);
            }
        }
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0) r = sd_bus_message_append_array(reply, 'i', updates.data(), updates.size() * sizeof(std::int32_t));
        if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    // The watcher left or a new one took its name: either way our
    // registration died with the old watcher.
    static int watcher_owner_changed(sd_bus_message*, void* self, sd_bus_error*) {
        if (tray(self).machine_ != nullptr) tray(self).machine_->host_restarted();
        return 0;
    }

    static int prepare_for_shutdown(sd_bus_message* m, void* self, sd_bus_error*) {
        // sd-bus stores a 'b' as an int, so a bool variable would be too small. logind sends true
        // before shutting down and false afterwards, and both are passed on.
        int starting = 0;
        if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
        if (tray(self).machine_ != nullptr) tray(self).machine_->session_ended(starting != 0);
        return 0;
    }

    static const sd_bus_vtable* item_vtable() {
        // sd-bus keeps a pointer to the table, so it must outlive the slot; hence static. Each
        // offset is 0, which hands the getters the SniTray itself as userdata. The const flag says
        // the values do not change while the object exists.
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Category", "s", get_item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Id", "s", get_item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Title", "s", get_item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Status", "s", get_item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("WindowId", "i", get_window_id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconName", "s", get_item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconThemePath", "s", get_item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconPixmap", "a(iiay)", get_icon_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("OverlayIconName", "s", get_item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", get_empty_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("AttentionIconName", "s", get_item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", get_empty_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("AttentionMovieName", "s", get_item_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_tooltip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("ItemIsMenu", "b", get_item_is_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Menu", "o", get_menu_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_METHOD("ContextMenu", "ii", "", ignored, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("SecondaryActivate", "ii", "", ignored, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Scroll", "is", "", ignored, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("NewTitle", "", 0),
            SD_BUS_SIGNAL("NewIcon", "", 0),
            SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
            SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
            SD_BUS_SIGNAL("NewToolTip", "", 0),
            SD_BUS_SIGNAL("NewStatus", "s", 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    static const sd_bus_vtable* menu_vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Version", "u", get_menu_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("TextDirection", "s", get_menu_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Status", "s", get_menu_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconThemePath", "as", get_icon_theme_paths, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", get_group_properties,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("GetProperty", "is", "v", get_property, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", event_group, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("AboutToShow", "i", "b", about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
            SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
            SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }
};

SniTray::SniTray(SniSettings settings) : settings_(std::move(settings)) {}

// The drop methods accept a bus that was not opened, so this also cleans up after a connect() that
// failed halfway.
SniTray::~SniTray() {
    drop_system_bus();
    drop_session_bus();
    if (timer_fd_ >= 0) ::close(timer_fd_);
}

// An early return leaves what was opened so far in the members, for the destructor to release. The
// objects are exported before the name is requested, so a host that finds the name finds them in
// place. A missing system bus is not a failure; a missing session bus is.
Status SniTray::connect() {
    int r = open_bus(&bus_, settings_.session_bus_address, sd_bus_open_user);
    if (r < 0) {
        drop_session_bus();
        return bus_error("tray_session_bus_unavailable", "No desktop session bus", r);
    }

    auto add_slot = [&](sd_bus_slot* slot) { bus_slots_.push_back(slot); };
    sd_bus_slot* slot = nullptr;
    r = sd_bus_add_object_vtable(bus_, &slot, kItemPath, kItemInterface, SniHandlers::item_vtable(), this);
    if (r >= 0) add_slot(slot);
    if (r >= 0) r = sd_bus_add_object_vtable(bus_, &slot, kMenuPath, kMenuInterface, SniHandlers::menu_vtable(), this);
    if (r >= 0) add_slot(slot);
    if (r < 0) return bus_error("tray_export_failed", "Cannot export the notification item", r);

    // Watch the watcher before registering with it, so that a restart in
    // between is not missed.
    const std::string rule = std::string(
                                 "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                 "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                             kWatcherName + "'";
    r = sd_bus_add_match(bus_, &slot, rule.c_str(), SniHandlers::watcher_owner_changed, this);
    if (r < 0) return bus_error("tray_watch_failed", "Cannot watch the tray host", r);
    add_slot(slot);

    // The process id keeps the names of two running copies apart. The name is kept because
    // show_icon() registers it and hide_icon() releases it.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // Flags 0: the call fails if the name is taken, instead of queueing for it.
    r = sd_bus_request_name(bus_, bus_name_.c_str(), 0);
    if (r < 0) return bus_error("tray_name_unavailable", "Cannot own the notification item name", r);

    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_fd_ < 0) return bus_error("tray_timer_failed", "Cannot create the retry timer", errno);

    Status logind = watch_logind();
    if (!logind.ok()) {
        // Logging off still ends the session bus and sends SIGTERM, so the
        // tray works on without the system bus (containers, some desktops).
        log::debug(kLogTarget, "system shutdown notice unavailable", {{"error", logind.error().full_text()}});
        drop_system_bus();
    }
    return ok_status();
}

Status SniTray::watch_logind() {
    int r = open_bus(&system_bus_, settings_.system_bus_address, sd_bus_open_system);
    if (r >= 0) {
        r = sd_bus_add_match(system_bus_, &logind_slot_,
                             "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
                             "interface='org.freedesktop.login1.Manager',member='PrepareForShutdown'",
                             SniHandlers::prepare_for_shutdown, this);
    }
    if (r < 0) return bus_error("tray_system_bus_unavailable", "No system bus", r);
    return ok_status();
}

// Each slot holds a reference to the bus, so the slots go first or the bus would not be freed. The
// last call returns null, and a null bus_ is what the other methods test before they use the bus.
void SniTray::drop_session_bus() {
    for (sd_bus_slot* slot : bus_slots_) sd_bus_slot_unref(slot);
    bus_slots_.clear();
    if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
}

void SniTray::drop_system_bus() {
    logind_slot_ = sd_bus_slot_unref(logind_slot_);
    if (system_bus_ != nullptr) system_bus_ = sd_bus_flush_close_unref(system_bus_);
}

// Blocks the tray thread for up to 3 s while the watcher answers. A missing watcher is reported as
// an error like a refusal, and the messages and the error are released on one path for both
// outcomes.
Status SniTray::show_icon() {
    if (bus_ == nullptr) return Error("tray_session_bus_unavailable", "No desktop session bus");
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus_, &call, kWatcherName, kWatcherPath, kWatcherName,
                                           "RegisterStatusNotifierItem");
    if (r >= 0) r = sd_bus_message_append(call, "s", bus_name_.c_str());
    if (r >= 0) r = sd_bus_call(bus_, call, kRegisterTimeoutUsec, &error, &reply);
    Status result = ok_status();
    // Built before sd_bus_error_free, since bus_error copies the name and text out of `error`.
    if (r < 0) result = bus_error("tray_host_refused", "The tray host did not take the icon", r, &error);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return result;
}

void SniTray::hide_icon() {
    // The watcher protocol has no unregister call: watchers drop an item when
    // its name leaves the bus.
    if (bus_ != nullptr) sd_bus_release_name(bus_, bus_name_.c_str());
}

bool SniTray::start_retry_timer() {
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.retry_period);
    // Split into seconds and the rest: 1500 ms is 1 s and 500'000'000 ns. it_value is the first
    // expiry and it_interval the repeats, so the first tick comes after one full period.
    itimerspec spec{};
    spec.it_interval.tv_sec = static_cast<time_t>(period.count() / 1'000'000'000);
    spec.it_interval.tv_nsec = static_cast<long>(period.count() % 1'000'000'000);
    spec.it_value = spec.it_interval;
    // A zero it_value would disarm the timer and still report success, so a zero period is
    // refused.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) return false;
    return timerfd_settime(timer_fd_, 0, &spec, nullptr) == 0;
}

void SniTray::stop_retry_timer() {
    if (timer_fd_ < 0) return;
    // An all-zero spec disarms the timer. The drain then removes an expiry that has already fired,
    // so run() does not tick once more after the stop.
    itimerspec spec{};
    timerfd_settime(timer_fd_, 0, &spec, nullptr);
    drain(timer_fd_);
}

bool SniTray::items_enabled() const { return machine_ == nullptr || machine_->menu_enabled(); }

// Returns whether the state changed since it was last published, so repeated calls send nothing
// and raise no revision. The fields are set before the signal goes out, so a host that answers
// with GetLayout gets the new revision.
bool SniTray::refresh_menu() {
    const bool enabled = items_enabled();
    if (enabled == published_enabled_) return false;
    published_enabled_ = enabled;
    ++layout_revision_;
    if (bus_ != nullptr) {
        sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", layout_revision_, kRootId);
    }
    return true;
}

void SniTray::menu_changed() { refresh_menu(); }

void SniTray::run_menu_click(int id, const char* event_id) {
    if (machine_ == nullptr || std::string_view(event_id) != "clicked") return;
    machine_->run_command(id);
}

// Runs until close_fd becomes ready, which returns ok, or poll fails. Each round handles what the
// buses hold, publishes a menu change, then sleeps until a descriptor is ready or a bus deadline
// passes. Losing the session bus does not end the loop by itself: the machine is told that the
// session ended, and the loop goes on waiting for close_fd.
Status SniTray::run(int close_fd) {
    for (;;) {
        // The buses are pumped before polling because sd-bus may already hold messages it has
        // read, for example during the blocking call in show_icon(), and poll would not report
        // those.
        if (bus_ != nullptr && pump(bus_) < 0) {
            // The session bus only goes away with the desktop session.
            drop_session_bus();
            if (machine_ != nullptr) machine_->session_ended(true);
        }
        if (system_bus_ != nullptr && pump(system_bus_) < 0) drop_system_bus();
        // Shutdown may have been raised elsewhere (the dashboard, the
        // console): grey the menu before the host asks for it.
        refresh_menu();

        // close_fd and the timer take the fixed places 0 and 1 that are tested below; the buses
        // follow if they are open, so two to four places are in use.
        std::array<pollfd, 4> fds{};
        std::size_t count = 0;
        fds[count++] = {close_fd, POLLIN, 0};
        fds[count++] = {timer_fd_, POLLIN, 0};
        if (bus_ != nullptr) {
            // Asked anew each round, since sd-bus wants POLLOUT too while it has unsent data.
            fds[count++] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
        }
        if (system_bus_ != nullptr) {
            fds[count++] = {sd_bus_get_fd(system_bus_), static_cast<short>(sd_bus_get_events(system_bus_)), 0};
        }
        const int timeout = poll_timeout_ms(system_bus_, poll_timeout_ms(bus_, -1));

        if (::poll(fds.data(), count, timeout) < 0) {
            if (errno == EINTR) continue;
            return bus_error("tray_loop_failed", "Notification message loop failed", errno);
        }
        // Tested before the timer, so a close wins over a retry due in the same round. Errors and
        // hang-ups on close_fd count as a request to close as well.
        if (fds[0].revents != 0) {
            drain(close_fd);
            if (machine_ != nullptr) machine_->close();
            if (bus_ != nullptr) sd_bus_flush(bus_);
            return ok_status();
        }
        if (fds[1].revents != 0) {
            std::uint64_t expirations = 0;
            // A read that gives nothing means no tick. Several expiries that piled up are read as
            // one count and lead to one retry.
            if (::read(timer_fd_, &expirations, sizeof expirations) > 0 && machine_ != nullptr) {
                machine_->retry_tick();
            }
        }
    }
}

}  // namespace korvanel::desktop
