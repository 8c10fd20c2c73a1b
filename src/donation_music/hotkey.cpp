#include "donation_music/hotkey.h"

#include <array>

namespace korvanel::donation_music::hotkey {

namespace {

struct ModifierName {
    std::string_view name;
    std::uint32_t bit;
};
constexpr std::array<ModifierName, 3> kModifiers{{{"Alt", kModAlt}, {"Ctrl", kModCtrl}, {"Shift", kModShift}}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// F1..F24 without F12 (the debugger's key on Windows, which a global hook
// cannot take), written without sign or leading zeros.
std::optional<std::uint32_t> function_key(std::string_view key) {
    if (key.size() < 2 || key.size() > 3 || key[0] != 'F') return std::nullopt;
    const std::string_view digits = key.substr(1);
    if (digits[0] == '0') return std::nullopt;
    std::uint32_t n = 0;
    for (const char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n < 1 || n > 24 || n == 12) return std::nullopt;
    return 111 + n;
}

}  // namespace

std::optional<HotkeyBinding> parse_binding(std::string_view text) {
    HotkeyBinding binding;
    for (;;) {
        const auto plus = text.find('+');
        if (plus == std::string_view::npos) break;
        const std::string_view part = text.substr(0, plus);
        text.remove_prefix(plus + 1);
        bool known = false;
        for (const auto& m : kModifiers) {
            if (part != m.name) continue;
            if ((binding.modifiers & m.bit) != 0) return std::nullopt;
            binding.modifiers |= m.bit;
            known = true;
        }
        if (!known) return std::nullopt;
    }
    if (auto f = function_key(text)) {
        binding.virtual_key = *f;
        return binding;
    }
    if (text.size() == 1 && ((text[0] >= 'A' && text[0] <= 'Z') || is_digit(text[0])) &&
        (binding.modifiers & (kModCtrl | kModAlt)) != 0) {
        binding.virtual_key = static_cast<unsigned char>(text[0]);
        return binding;
    }
    return std::nullopt;
}

}  // namespace korvanel::donation_music::hotkey
