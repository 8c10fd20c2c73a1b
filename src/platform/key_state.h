// The keyboard's state as a global hotkey needs it: whether the main key of
// a combination and each modifier (either side) are down right now, whatever
// program has the focus. Polled, never hooked: nothing is taken from the
// focused program.
//
// One form: X11 (the server's key map, kept from raw key events where the
// display has XInput 2, else asked for at each read; main keys by key
// symbol). A desktop
// without an X display, or a Wayland session (whose X bridge sees keys only
// while an X window has the focus), has no source.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace korvanel::platform {

struct KeyState {
    bool ctrl = false;   // left or right Ctrl
    bool alt = false;    // left or right Alt
    bool shift = false;  // left or right Shift
    bool key = false;    // the main key asked for
};

class KeyStateSource {
public:
    virtual ~KeyStateSource() = default;
    // One read of the four states. `virtual_key` is a Windows virtual-key
    // code, the hotkey binding's key: F1..F24 (112..135), A..Z (65..90),
    // 0..9 (48..57); any other code reads as not down. A source whose
    // connection is gone reads every key as up.
    virtual KeyState read(std::uint32_t virtual_key) = 0;
};

// The X11 source on `display` (the DISPLAY text). Error
// "key_state_unavailable": empty display, a Wayland session, or the server
// refuses the connection. The source is used by one thread at a time.
Result<std::unique_ptr<KeyStateSource>> open_x11_key_state(std::string_view display);
// The source of this process's desktop session (DISPLAY, WAYLAND_DISPLAY and
// XDG_SESSION_TYPE of the environment).
Result<std::unique_ptr<KeyStateSource>> open_session_key_state();

}  // namespace korvanel::platform
