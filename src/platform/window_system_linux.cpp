#include "platform/window_system.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korvanel::platform {

namespace {

Error window_failed(const std::string& why) { return Error("window_system_failed", why); }

}  // namespace

Result<std::vector<std::string>> WindowSystem::visible_titles(int) {
    return window_failed("this window system has no titles to read");
}

namespace {

class HeadlessWindowSystem final : public WindowSystem {
public:
    std::string_view kind() const override { return "headless"; }
    bool has_display() const override { return false; }
    Result<WindowPass> pass(int pid, WindowPassMode mode) override {
        if (pid <= 0) return window_failed("no process to look at");
        if (mode == WindowPassMode::show) return window_failed("there is no display to show a window on");
        return WindowPass{};
    }
};

template <class T>
struct Reply {
    T* p = nullptr;
    ~Reply() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// One connection per form, used under its mutex: the guard threads of
// several browsers and the callers that show or hide share it.
class X11WindowSystem final : public WindowSystem {
public:
    static Result<std::shared_ptr<WindowSystem>> open(const std::string& display) {
        auto self = std::shared_ptr<X11WindowSystem>(new X11WindowSystem(display));
        std::lock_guard lk(self->mu_);
        if (auto st = self->connect_locked(); !st.ok()) {
            return Error("window_system_unavailable", "cannot reach the X display " + display)
                .with_cause(st.error());
        }
        return std::shared_ptr<WindowSystem>(self);
    }
    ~X11WindowSystem() override {
        if (conn_ != nullptr) xcb_disconnect(conn_);
    }

    std::string_view kind() const override { return "x11"; }
    bool has_display() const override { return true; }

    Result<WindowPass> pass(int pid, WindowPassMode mode) override {
        if (pid <= 0) return window_failed("no process to look at");
        std::lock_guard lk(mu_);
        // A display that went away (or a server restart) gets one new try.
        if (conn_ == nullptr || xcb_connection_has_error(conn_) != 0) KV_TRY_STATUS(connect_locked());
        KV_TRY(auto windows, windows_of(static_cast<std::uint32_t>(pid)));
        WindowPass out;
        bool changed = false;
        for (const xcb_window_t w : windows) {
            Reply<xcb_get_window_attributes_reply_t> attrs{
                xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr)};
            if (!attrs) continue;  // gone meanwhile
            ++out.windows;
            const bool viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            if (viewable) ++out.visible;
            if (mode == WindowPassMode::count) continue;
            const bool hide = mode == WindowPassMode::hide && viewable;
            const bool show = mode == WindowPassMode::show && !viewable && attrs->override_redirect == 0 &&
                              is_normal_window(w);
            if (!hide && !show) continue;
            // The window may have been destroyed and its id reused since it
            // was listed: it is changed only while it still names this process.
            if (pid_of(w) != static_cast<std::uint32_t>(pid)) continue;
            if (hide) {
                xcb_unmap_window(conn_, w);
                // What a withdrawing client sends for a window manager that
                // only listens on the root.
                xcb_unmap_notify_event_t note{};
                note.response_type = XCB_UNMAP_NOTIFY;
                note.event = root_;
                note.window = w;
                note.from_configure = 0;
                xcb_send_event(conn_, 0, root_,
                               XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&note));
            } else {
                xcb_map_window(conn_, w);
            }
            changed = true;
        }
        drain_events();
        if (changed) {
            // A round trip: the requests have reached the server when it answers.
            Reply<xcb_get_input_focus_reply_t> sync{
                xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)};
            if (!sync || xcb_connection_has_error(conn_) != 0) return window_failed("the X display stopped answering");
        }
        return out;
    }

    Result<std::vector<std::string>> visible_titles(int pid) override {
        if (pid <= 0) return window_failed("no process to look at");
        std::lock_guard lk(mu_);
        if (conn_ == nullptr || xcb_connection_has_error(conn_) != 0) KV_TRY_STATUS(connect_locked());
        KV_TRY(auto windows, windows_of(static_cast<std::uint32_t>(pid)));
        std::vector<std::string> out;
        for (const xcb_window_t w : windows) {
            Reply<xcb_get_window_attributes_reply_t> attrs{
                xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr)};
            if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            out.push_back(title_of(w));
            if (out.size() == 4) break;
        }
        drain_events();
        return out;
    }

private:
    // _NET_WM_NAME (UTF-8) when the window has one, else WM_NAME.
    std::string title_of(xcb_window_t w) {
        for (const auto& [property, type] : {std::pair{name_atom_, utf8_atom_}, std::pair<xcb_atom_t, xcb_atom_t>{
                                                                                     XCB_ATOM_WM_NAME, XCB_ATOM_STRING}}) {
            if (property == XCB_ATOM_NONE) continue;
            Reply<xcb_get_property_reply_t> r{
                xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, property, type, 0, 256), nullptr)};
            if (r && r->format == 8 && xcb_get_property_value_length(r.p) > 0) {
                return std::string(static_cast<const char*>(xcb_get_property_value(r.p)),
                                   static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
            }
        }
        return {};
    }

    explicit X11WindowSystem(std::string display) : display_(std::move(display)) {}

    Status connect_locked() {
        if (conn_ != nullptr) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
        }
        int screen_number = 0;
        xcb_connection_t* c = xcb_connect(display_.c_str(), &screen_number);
        if (c == nullptr || xcb_connection_has_error(c) != 0) {
            if (c != nullptr) xcb_disconnect(c);
            return window_failed("no connection to the X display " + display_);
        }
        const xcb_setup_t* setup = xcb_get_setup(c);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
        if (it.rem == 0) {
            xcb_disconnect(c);
            return window_failed("the X display has no screen " + std::to_string(screen_number));
        }
        conn_ = c;
        root_ = it.data->root;
        pid_atom_ = atom("_NET_WM_PID");
        type_atom_ = atom("_NET_WM_WINDOW_TYPE");
        normal_atom_ = atom("_NET_WM_WINDOW_TYPE_NORMAL");
        name_atom_ = atom("_NET_WM_NAME");
        utf8_atom_ = atom("UTF8_STRING");
        if (pid_atom_ == XCB_ATOM_NONE) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
            return window_failed("the X display does not answer atom requests");
        }
        return ok_status();
    }

    xcb_atom_t atom(const char* name) {
        Reply<xcb_intern_atom_reply_t> r{xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
        return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }

    std::optional<std::uint32_t> pid_of(xcb_window_t w) {
        Reply<xcb_get_property_reply_t> r{xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, w, pid_atom_, XCB_ATOM_CARDINAL, 0, 1), nullptr)};
        if (!r || r->format != 32 || xcb_get_property_value_length(r.p) < 4) return std::nullopt;
        std::uint32_t pid = 0;
        std::memcpy(&pid, xcb_get_property_value(r.p), sizeof pid);
        return pid;
    }

    // An application window as a window manager decorates it; a window
    // without a declared type counts as normal only when it has none at all,
    // and the browser's small leader window declares none but is never shown.
    bool is_normal_window(xcb_window_t w) {
        Reply<xcb_get_property_reply_t> r{xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, w, type_atom_, XCB_ATOM_ATOM, 0, 16), nullptr)};
        if (!r || r->format != 32) return false;
        const int n = xcb_get_property_value_length(r.p) / 4;
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.p));
        for (int i = 0; i < n; ++i) {
            if (atoms[i] == normal_atom_) return true;
        }
        return false;
    }

    std::vector<xcb_window_t> children_of(xcb_window_t w) {
        Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr)};
        if (!tree) return {};
        const xcb_window_t* kids = xcb_query_tree_children(tree.p);
        return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(tree.p));
    }

    // The top-level windows of the process: children of the root that carry
    // its pid, and under a reparenting window manager the client windows one
    // level below a frame.
    Result<std::vector<xcb_window_t>> windows_of(std::uint32_t pid) {
        Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr)};
        if (!tree) return window_failed("cannot list the windows of the X display");
        const xcb_window_t* kids = xcb_query_tree_children(tree.p);
        const int count = xcb_query_tree_children_length(tree.p);
        // Every property request goes out before the first answer is read.
        std::vector<xcb_get_property_cookie_t> cookies;
        cookies.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            cookies.push_back(xcb_get_property(conn_, 0, kids[i], pid_atom_, XCB_ATOM_CARDINAL, 0, 1));
        }
        std::vector<xcb_window_t> out;
        std::vector<xcb_window_t> frames;
        for (int i = 0; i < count; ++i) {
            Reply<xcb_get_property_reply_t> r{xcb_get_property_reply(conn_, cookies[static_cast<std::size_t>(i)], nullptr)};
            if (r && r->format == 32 && xcb_get_property_value_length(r.p) >= 4) {
                std::uint32_t owner = 0;
                std::memcpy(&owner, xcb_get_property_value(r.p), sizeof owner);
                if (owner == pid) out.push_back(kids[i]);
            } else {
                frames.push_back(kids[i]);
            }
        }
        for (const xcb_window_t frame : frames) {
            for (const xcb_window_t client : children_of(frame)) {
                if (pid_of(client) == pid) out.push_back(client);
            }
        }
        if (xcb_connection_has_error(conn_) != 0) return window_failed("the X display connection broke");
        return out;
    }

    // Errors of requests nobody checks arrive as events; nothing else is
    // asked for, so they are dropped here before they pile up.
    void drain_events() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) std::free(e);
    }

    std::string display_;
    std::mutex mu_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
    xcb_atom_t type_atom_ = XCB_ATOM_NONE;
    xcb_atom_t normal_atom_ = XCB_ATOM_NONE;
    xcb_atom_t name_atom_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_atom_ = XCB_ATOM_NONE;
};

}  // namespace

std::shared_ptr<WindowSystem> headless_window_system() {
    static const auto instance = std::make_shared<HeadlessWindowSystem>();
    return instance;
}

Result<std::shared_ptr<WindowSystem>> open_x11_window_system(const std::string& display) {
    return X11WindowSystem::open(display);
}

std::shared_ptr<WindowSystem> session_window_system() {
    static std::mutex mu;
    static std::string cached_display;
    static std::shared_ptr<WindowSystem> cached;
    const char* d = std::getenv("DISPLAY");
    const std::string display = d != nullptr ? d : "";
    std::lock_guard lk(mu);
    if (cached && display == cached_display) return cached;
    cached_display = display;
    cached = headless_window_system();
    if (!display.empty()) {
        if (auto x = open_x11_window_system(display); x.ok()) cached = *x;
    }
    return cached;
}

}  // namespace korvanel::platform
