// Font files as the font index and the configuration packages check them: a
// face's signature and a table directory whose one table lies within the
// file. Tests that need a font that is whole (or one cut short) make it here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanel::testing {

inline std::string font_be(std::uint32_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// A font of the kind `signature` names ("wOF2", "wOFF", "OTTO", "true",
// "typ1" or the four bytes 00 01 00 00), padded to `size` bytes when that is
// more (the padding lies after its tables, as a font's own padding does).
inline std::string font_file(std::string_view signature, std::size_t size = 0) {
    std::string out;
    if (signature == "wOF2") {
        out = std::string(signature) + font_be(0x00010000, 4) + font_be(0, 4) + font_be(1, 2) + std::string(34, '\0') +
              "tables";
    } else if (signature == "wOFF") {
        out = std::string(signature) + font_be(0x00010000, 4) + font_be(0, 4) + font_be(1, 2) + std::string(30, '\0') +
              "head" + font_be(64, 4) + font_be(4, 4) + font_be(4, 4) + font_be(0, 4) + "data";
    } else {
        out = std::string(signature) + font_be(1, 2) + std::string(6, '\0') + "head" + font_be(0, 4) + font_be(28, 4) +
              font_be(4, 4) + "data";
    }
    if (size > out.size()) out.resize(size, '\0');
    // WOFF and WOFF2 give their own length.
    if (signature == "wOF2" || signature == "wOFF") out.replace(8, 4, font_be(static_cast<std::uint32_t>(out.size()), 4));
    return out;
}

}  // namespace korvanel::testing
