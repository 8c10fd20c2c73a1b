/*
 * Judges file names and paths, and spells folder keys, from their text alone, without asking the
 * file system.
 */
#include "core/folder_files.h"

#include "core/text.h"

namespace korvanel::folder_files {

namespace {

constexpr std::string_view kLitter[] = {".DS_Store", "Thumbs.db", "desktop.ini"};

// Windows opens these names as devices, whatever extension follows.
bool is_device_name(std::string_view segment) {
    // Cutting at the first dot makes "con.tar.gz" give "con"; without a dot the whole segment is
    // the stem.
    const std::string stem = text::ascii_lower(segment.substr(0, segment.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    // The size test comes first so that stem[3] exists; "com1" matches, "com10" does not.
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && text::is_ascii_digit(stem[3]);
}

}  // namespace

// The length bound keeps ".tmp" and "..tmp" from passing as temporaries, while ".a.tmp" does.
bool is_system_litter(std::string_view name) {
    for (const auto litter : kLitter) {
        if (text::ascii_iequals(name, litter)) return true;
    }
    // platform::write_file_atomically's temporaries: "." + target + "." + random + ".tmp".
    return name.size() > 5 && name.front() == '.' && name.ends_with(".tmp");
}

std::string folder_key(const std::filesystem::path& folder) {
    // Normalizing keeps a trailing slash, so "a/b/" and "a/b" would differ without the loop below;
    // a lone "/" stays.
    std::string key = folder.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

bool is_portable_path(std::string_view path) {
    if (path.empty() || path.size() > kPortablePathBytes) return false;
    if (path.find_first_of("\\:<>\"|?*") != std::string_view::npos || text::has_control_character(path)) return false;
    std::size_t segments = 0;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        const auto segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (++segments > kPortableSegments) return false;
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (segment.back() == ' ' || segment.back() == '.') return false;
        if (is_device_name(segment)) return false;
        if (slash == std::string_view::npos) return true;
        // After a final slash, start equals the path's size, so "a/" yields an empty segment and
        // is refused.
        start = slash + 1;
    }
}

}  // namespace korvanel::folder_files
