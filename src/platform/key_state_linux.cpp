#include "platform/key_state.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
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

class X11KeyStateSource final : public KeyStateSource {
public:
    explicit X11KeyStateSource(Display* display) : display_(display) {
        XSetIOErrorExitHandler(display_, &mark_connection_lost, &lost_);
        ctrl_ = {code(XK_Control_L), code(XK_Control_R)};
        alt_ = {code(XK_Alt_L), code(XK_Alt_R)};
        shift_ = {code(XK_Shift_L), code(XK_Shift_R)};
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
        std::array<char, 32> keys{};
        XQueryKeymap(display_, keys.data());
        if (lost_.load(std::memory_order_relaxed)) return KeyState{};
        auto down = [&keys](KeyCode c) {
            return c != 0 && (static_cast<unsigned char>(keys[c / 8]) & (1u << (c % 8))) != 0;
        };
        state.ctrl = down(ctrl_[0]) || down(ctrl_[1]);
        state.alt = down(alt_[0]) || down(alt_[1]);
        state.shift = down(shift_[0]) || down(shift_[1]);
        state.key = down(main);
        return state;
    }

private:
    KeyCode code(KeySym sym) { return XKeysymToKeycode(display_, sym); }

    Display* display_;
    std::atomic<bool> lost_{false};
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
