#include "platform/key_state.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <array>
#include <bitset>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace korvanel::platform {

namespace {

Error unavailable(std::string message) { return Error("key_state_unavailable", std::move(message)); }

// Xlib ends the process when its connection breaks unless the display has an
// exit handler; this one only marks the source dead, so a stopped X server
// takes the hotkey with it and nothing else.
void mark_connection_lost(Display*, void* user_data) {
    static_cast<std::atomic<bool>*>(user_data)->store(true, std::memory_order_relaxed);
}

// Xlib's own process-wide handler ends the process before a display's exit
// handler is asked; this one leaves the decision to it. The program has no
// other Xlib connection (its window checks speak XCB).
int quiet_io_error(Display*) { return 0; }

// The key symbol of a binding's main key; 0 for a code no binding can name.
KeySym keysym_for(std::uint32_t vk) {
    if (vk >= 112 && vk <= 135) return XK_F1 + (vk - 112);
    // Column 0 of the map holds the lowercase symbol of a letter key.
    if (vk >= 65 && vk <= 90) return XK_a + (vk - 65);
    if (vk >= 48 && vk <= 57) return XK_0 + (vk - 48);
    return 0;
}

// Raw key events of the XInput 2 extension reach every client that asks on
// the root window, whatever has the focus, and take nothing from the focused
// program; keeping the key map from them spares the server a round trip at
// every poll (on a desktop a streamer games on, the round trips were most of
// the polling thread's CPU). A display without the extension is asked for its
// key map at every read instead.
class X11KeyStateSource final : public KeyStateSource {
public:
    explicit X11KeyStateSource(Display* display) : display_(display) {
        XSetIOErrorExitHandler(display_, &mark_connection_lost, &lost_);
        ctrl_ = {code(XK_Control_L), code(XK_Control_R)};
        alt_ = {code(XK_Alt_L), code(XK_Alt_R)};
        shift_ = {code(XK_Shift_L), code(XK_Shift_R)};
        raw_events_ = select_raw_key_events();
        if (raw_events_) query_key_map();
    }
    ~X11KeyStateSource() override {
        // A lost connection is already closed inside Xlib except for its
        // memory, which XCloseDisplay still frees without talking to the server.
        XCloseDisplay(display_);
    }
    X11KeyStateSource(const X11KeyStateSource&) = delete;
    X11KeyStateSource& operator=(const X11KeyStateSource&) = delete;

    KeyState read(std::uint32_t virtual_key) override {
        KeyState state;
        if (lost_.load(std::memory_order_relaxed)) return state;
        // The binding can change between reads: the main key's code comes
        // from Xlib's copy of the keyboard mapping at each read (a local
        // table walk, no request to the server).
        const KeySym sym = keysym_for(virtual_key);
        const KeyCode main = sym == 0 ? 0 : XKeysymToKeycode(display_, sym);
        if (raw_events_) {
            // Now and then the server's own key map replaces the one kept, so
            // a release that never came as an event (a keyboard unplugged
            // with a key down) cannot hold a key down for good.
            if (++reads_since_query_ >= kReadsBetweenQueries) {
                query_key_map();
            } else {
                take_events();
            }
        } else {
            query_key_map();
        }
        if (lost_.load(std::memory_order_relaxed)) return KeyState{};
        auto down = [this](KeyCode c) { return c != 0 && down_.test(c); };
        state.ctrl = down(ctrl_[0]) || down(ctrl_[1]);
        state.alt = down(alt_[0]) || down(alt_[1]);
        state.shift = down(shift_[0]) || down(shift_[1]);
        state.key = down(main);
        return state;
    }

private:
    // At 8 ms a read, about once a second.
    static constexpr int kReadsBetweenQueries = 125;

    KeyCode code(KeySym sym) { return XKeysymToKeycode(display_, sym); }

    bool select_raw_key_events() {
        int event = 0;
        int error = 0;
        if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error)) return false;
        // Raw events reach the root window's clients also while another
        // client holds a grab only from version 2.1 on.
        int major = 2;
        int minor = 1;
        if (XIQueryVersion(display_, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) return false;
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        XISetMask(bits.data(), XI_RawKeyPress);
        XISetMask(bits.data(), XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
        if (XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1) != Success) return false;
        XSync(display_, False);
        return !lost_.load(std::memory_order_relaxed);
    }

    // The key map as the server has it; the events queued before its answer
    // are older than it and are dropped.
    void query_key_map() {
        std::array<char, 32> keys{};
        XQueryKeymap(display_, keys.data());
        if (raw_events_) {
            // Only what was read before the answer: the server sent those
            // earlier, while whatever is still in the socket may be newer.
            for (int queued = XEventsQueued(display_, QueuedAlready); queued > 0; --queued) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == GenericEvent) XFreeEventData(display_, &event.xcookie);
            }
        }
        reads_since_query_ = 0;
        for (int c = 0; c < 256; ++c) down_[c] = (static_cast<unsigned char>(keys[c / 8]) & (1u << (c % 8))) != 0;
    }

    void take_events() {
        // XPending reads what has arrived without waiting; with no key
        // touched it is one look at the socket and nothing else.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) continue;
            if (!XGetEventData(display_, cookie)) continue;
            if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
                const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
                if (raw->detail > 0 && raw->detail < 256) down_[raw->detail] = cookie->evtype == XI_RawKeyPress;
            }
            XFreeEventData(display_, cookie);
        }
    }

    Display* display_;
    std::atomic<bool> lost_{false};
    bool raw_events_ = false;
    int xi_opcode_ = 0;
    int reads_since_query_ = 0;
    std::bitset<256> down_;
    std::array<KeyCode, 2> ctrl_{};
    std::array<KeyCode, 2> alt_{};
    std::array<KeyCode, 2> shift_{};
};

bool wayland_session() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (wayland != nullptr && *wayland != '\0') || (type != nullptr && std::string_view(type) == "wayland");
}

}  // namespace

Result<std::unique_ptr<KeyStateSource>> open_x11_key_state(std::string_view display) {
    if (display.empty()) return unavailable("no X display");
    const std::string name(display);
    static std::once_flag handler_set;
    std::call_once(handler_set, [] { XSetIOErrorHandler(&quiet_io_error); });
    Display* d = XOpenDisplay(name.c_str());
    if (d == nullptr) return unavailable("the X display refused the connection");
    return std::unique_ptr<KeyStateSource>(std::make_unique<X11KeyStateSource>(d));
}

Result<std::unique_ptr<KeyStateSource>> open_session_key_state() {
    if (wayland_session()) return unavailable("a Wayland session shows no global key state");
    const char* d = std::getenv("DISPLAY");
    return open_x11_key_state(d != nullptr ? d : "");
}

}  // namespace korvanel::platform
