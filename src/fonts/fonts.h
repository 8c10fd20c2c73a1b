// The custom font index: one face per accepted file of the font folder,
// grouped by family, plus the count of files it refused. The same folder
// contents give the same ids, revisions and version on every build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace korvanel::fonts {

inline constexpr std::size_t kMaxFaces = 500;
inline constexpr std::uint64_t kMinFileBytes = 5;
inline constexpr std::uint64_t kMaxFileBytes = 52'428'800;
// A file directly in the folder has depth 1.
inline constexpr int kMaxDepth = 9;

struct FontFace {
    std::string id;  // 24 hex digits of the lower-cased relative path's SHA-256
    std::string family;
    std::string style;   // "italic" or "normal"
    std::string weight;  // "100".."900" or "100 900"
    std::string format;  // "woff2", "woff", "truetype", "opentype"
    std::string url;     // "/api/fonts/file/<id>?v=<revision>"
    std::string revision;
};

struct FontFamily {
    std::string family;
    std::vector<FontFace> faces;
};

struct FontFile {
    std::filesystem::path path;  // canonical
    std::string media_type;
};

struct FontIndex {
    std::string version;
    std::vector<FontFamily> fonts;
    std::uint64_t rejected_files = 0;
    // Not published: the file behind each face id.
    std::map<std::string, FontFile, std::less<>> files;
};

// How much of a font file the whole-file check reads: its header and table
// directory, which say where every table lies.
inline constexpr std::size_t kFontHeadBytes = 65'536;
// The whole-file check of a font the browser would load, from its first
// kFontHeadBytes (or the whole file, when smaller) and its size: a face's
// signature ("OTTO", 00 01 00 00, "true", "typ1", "wOFF", "wOF2") and a
// header and table directory whose every table lies within the file, so a
// font cut short is refused (codes "font_signature", "font_damaged"). The
// folder index and the configuration package both take it.
Status check_font_file(std::string_view head, std::uint64_t file_size);

// Creates the folder when missing, then walks it (blocking).
Result<FontIndex> index_font_folder(const std::filesystem::path& folder);

struct WeightStyle {
    std::string weight;
    std::string style;
};
WeightStyle weight_from_name(std::string_view relative_path);
std::string normalize_style_tokens(std::string_view text);
std::string family_name_for(std::string_view relative_path);

// Compact text in the records' key order (the form hashed for `version`).
std::string to_text(const FontIndex& index);
std::string families_text(const std::vector<FontFamily>& families);
// A JSON value, keys in byte order.
nlohmann::json to_json(const FontIndex& index);

}  // namespace korvanel::fonts
