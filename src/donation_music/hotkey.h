// The skip hotkey: its binding text ("F9", "Ctrl+Shift+F5") and grammar
// (pure: any thread), and the "music-hotkey" thread that polls the bound
// keys every 8 ms and asks for a skip on each new press. The thread also
// applies a changed binding, pauses while the dashboard records a new
// combination, and reports its state for the dashboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "donation_music/settings.h"
#include "platform/key_state.h"

namespace korvanel::donation_music::hotkey {

inline constexpr std::uint32_t kModAlt = 1;
inline constexpr std::uint32_t kModCtrl = 2;
inline constexpr std::uint32_t kModShift = 4;

struct HotkeyBinding {
    std::uint32_t modifiers = 0;    // kMod* bits
    std::uint32_t virtual_key = 0;  // the Windows virtual-key code of the main key
    friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

// Nothing when the grammar refuses the text; the caller names its own code.
std::optional<HotkeyBinding> parse_binding(std::string_view text);

// Whether the combination is down in `keys`: the main key, and each modifier
// exactly when the binding has it (an extra modifier held is not the
// combination).
bool combination_down(const HotkeyBinding& binding, const platform::KeyState& keys);

// What the dashboard sees: "disabled", "active", "capturing" or
// "unavailable", and the binding the thread runs with.
struct HotkeyCaptureStatus {
    std::string state = "disabled";
    std::string binding = "F9";
    friend bool operator==(const HotkeyCaptureStatus&, const HotkeyCaptureStatus&) = default;
};

using HotkeyClock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kPollInterval{8};
// Presses closer than this to the last skip are a bounce, not a new ask.
inline constexpr std::chrono::milliseconds kMinTriggerGap{200};
// A capture the dashboard never ends runs out after this.
inline constexpr std::chrono::seconds kCaptureLimit{20};
inline constexpr std::chrono::seconds kAckLimit{2};

// The thread's state between polls, driven by the thread with the real
// clock and by tests with made-up times. Every method takes "now".
class HotkeyTable {
public:
    HotkeyTable(HotkeySettings settings, platform::KeyStateSource& keys, HotkeyClock::time_point now);

    // Configure: true when something changed (the caller acknowledges either way).
    void configure(const HotkeySettings& settings, HotkeyClock::time_point now);
    void capture(bool active, HotkeyClock::time_point now);
    // No command within the poll interval: ends an expired capture, then
    // polls. True when a new press asks for a skip.
    bool idle(HotkeyClock::time_point now);
    HotkeyCaptureStatus status() const;

private:
    bool down_now();
    void end_capture();

    HotkeySettings settings_;
    platform::KeyStateSource& keys_;
    bool held_ = false;
    HotkeyClock::time_point last_trigger_;
    std::optional<HotkeyClock::time_point> capture_deadline_;
};

// The runtime's handle on the thread (created with the runtime; the thread
// runs from start_hotkey to stop_hotkey). Dropping it stops the thread.
struct HotkeyHandle;
std::shared_ptr<HotkeyHandle> new_hotkey_state();

using KeySourceOpener = std::function<Result<std::unique_ptr<platform::KeyStateSource>>()>;
using SkipRequest = std::function<void()>;

// Starts the thread unless one runs. A key source that does not open, or a
// thread that cannot be spawned, leaves the state "unavailable"; nothing is
// reported to the caller. `skip` runs on the hotkey thread.
void start_hotkey(HotkeyHandle& handle, const HotkeySettings& settings, SkipRequest skip,
                  const KeySourceOpener& open_keys);
HotkeyCaptureStatus hotkey_status(const HotkeyHandle& handle);
// Errors "music_hotkey_unavailable" (the thread is gone, or no answer
// within two seconds). Without a thread both succeed and change nothing.
Status begin_capture(HotkeyHandle& handle, bool active);
// Also "music_hotkey_invalid" for a binding the grammar refuses (nothing sent).
Status apply_binding(HotkeyHandle& handle, const HotkeySettings& settings);
// Stops the thread and waits for it; a second call does nothing.
void stop_hotkey(HotkeyHandle& handle);

}  // namespace korvanel::donation_music::hotkey
