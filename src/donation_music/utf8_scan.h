// Walking UTF-8 text one code point at a time (internal to this folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <unicode/utf8.h>

namespace korvanel::donation_music::detail {

struct CodePoint {
    char32_t value = 0;  // U+FFFD for an ill-formed byte
    std::size_t size = 0;
};

inline CodePoint code_point_at(std::string_view text, std::size_t pos) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    auto i = static_cast<std::int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - pos};
}

// Below U+0020 or in U+007F..U+009F.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace korvanel::donation_music::detail
