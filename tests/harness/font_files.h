// Font files as the font index and the configuration packages judge them:
// real faces from Debian's font packages (scripts/install-deps.sh installs
// fonts-noto-mono, fonts-dejavu-core and fonts-freefont-otf, and the woff2
// and woff-tools converters), never committed. Tests that need a whole font
// of a kind, or a damaged copy of one, make it here.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace korvanel::testing {

inline const std::filesystem::path kNotoMono = "/usr/share/fonts/truetype/noto/NotoMono-Regular.ttf";
inline const std::filesystem::path kNotoSansMonoBold = "/usr/share/fonts/truetype/noto/NotoSansMono-Bold.ttf";
inline const std::filesystem::path kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const std::filesystem::path kFreeMonoBoldOblique = "/usr/share/fonts/opentype/freefont/FreeMonoBoldOblique.otf";

inline std::string font_be(std::uint32_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

inline std::string read_font(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path << " is missing: run scripts/install-deps.sh";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `source` converted by a Debian tool ("woff2_compress", "sfnt2woff") to the
// kind it writes beside its input, made once per process.
inline std::string converted_font(const std::filesystem::path& source, const std::string& tool,
                                  const std::string& extension) {
    static std::mutex lock;
    static std::map<std::string, std::string> made;
    std::lock_guard guard(lock);
    const std::string key = source.string() + "\n" + tool;
    if (const auto it = made.find(key); it != made.end()) return it->second;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("korvanel-fonts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path copy = folder / source.filename();
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    const std::string command = tool + " '" + copy.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command << ": run scripts/install-deps.sh";
    std::string out = read_font(std::filesystem::path(copy).replace_extension(extension));
    std::filesystem::remove_all(folder);
    made.emplace(key, out);
    return out;
}

// A whole face of the kind `signature` names ("wOF2", "wOFF", "OTTO", "true"
// or the four bytes 00 01 00 00), made from `source` (a TrueType face; the
// OpenType one is FreeFont's), padded with zeros to `size` bytes when that is
// more (an sfnt face only: its tables say where they lie, so a reader passes
// over padding, while WOFF and WOFF2 give their own length).
inline std::string font_file(std::string_view signature, std::size_t size = 0,
                             const std::filesystem::path& source = kNotoMono) {
    std::string out;
    if (signature == "wOF2") {
        out = converted_font(source, "woff2_compress", ".woff2");
    } else if (signature == "wOFF") {
        out = converted_font(source, "sfnt2woff", ".woff");
    } else if (signature == "OTTO") {
        out = read_font(kFreeMonoBoldOblique);
    } else {
        out = read_font(source);
        if (signature == "true" && out.size() >= 4) out.replace(0, 4, "true");
    }
    if (size > out.size()) {
        EXPECT_TRUE(signature != "wOF2" && signature != "wOFF") << "WOFF and WOFF2 give their own length";
        out.resize(size, '\0');
    }
    return out;
}

// The tables of an sfnt face (tag, offset, length), as its directory lists them.
struct FontTable {
    std::string tag;
    std::size_t offset = 0;
    std::size_t length = 0;
};
inline std::map<std::string, FontTable> font_tables(const std::string& face) {
    auto be = [&](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | static_cast<unsigned char>(face[at + static_cast<std::size_t>(i)]);
        return v;
    };
    std::map<std::string, FontTable> tables;
    const std::uint32_t count = be(4, 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 12 + 16 * i;
        FontTable t{face.substr(at, 4), be(at + 8, 4), be(at + 12, 4)};
        tables[t.tag] = t;
    }
    return tables;
}

// The face with the named table's bytes replaced, each by `fill(i)`; every
// table when `tag` is empty. The directory still says where every table
// lies, as a face damaged in place does.
template <class Fill>
std::string with_table_replaced(std::string face, const std::string& tag, Fill fill) {
    for (const auto& [name, t] : font_tables(face)) {
        if (!tag.empty() && name != tag) continue;
        for (std::size_t i = 0; i < t.length && t.offset + i < face.size(); ++i) face[t.offset + i] = fill(i);
    }
    return face;
}

}  // namespace korvanel::testing
