// The skip hotkey's binding text ("F9", "Ctrl+Shift+F5") and its grammar.
// Pure: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace korvanel::donation_music::hotkey
