// The custom font index: one face per accepted file of the font folder,
// grouped by family, plus the count of files it refused. The same folder
// contents give the same ids, revisions and version on every build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/document_table.h"
#include "core/error.h"
#include "core/folder_files.h"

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
    std::string relative;           // below the font folder, "/" between folders
    folder_files::FileStamp stamp;  // as judged
};

// A file of the font folder that the index refused, as the streamer finds it
// there (its path below the folder, U+FFFD for a byte that is not UTF-8),
// with the judgement's code and sentence.
struct RefusedFont {
    std::string relative;
    std::string code;
    std::string message;
};

struct FontIndex {
    std::string version;
    std::vector<FontFamily> fonts;
    std::uint64_t rejected_files = 0;
    // Not published: the file behind each face id, and the font files
    // refused (what `rejected_files` counts, but for the other files counted
    // past the face limit), in walk order.
    std::map<std::string, FontFile, std::less<>> files;
    std::vector<RefusedFont> refused;
    std::filesystem::path folder;  // canonical: where `relative` paths start
};

// Why a font file is refused, beside folder_files' reasons for any file.
inline constexpr document::Refusal kFontSize{"font_size", "Font rỗng, quá nhỏ hoặc lớn hơn 50 MB."};
static_assert(document::names(kFontSize.sentence, "lớn hơn ", kMaxFileBytes / 1'048'576, " MB"));
inline constexpr document::Refusal kNotFont{
    "font_signature", "Không phải font WOFF2, WOFF, TTF hay OTF, hoặc đuôi tên file không khớp với loại font."};
inline constexpr document::Refusal kFontDamaged{"font_damaged",
                                                "Font bị hỏng hoặc không trọn vẹn nên trình duyệt không dùng được."};
inline constexpr document::Refusal kFaceLimit{"font_limit", "Thư mục font đã có 500 font; font này không được dùng."};
static_assert(document::names(kFaceLimit.sentence, "đã có ", kMaxFaces, " font"));

// The content half of the font judgement, the one the index, the font
// route and the configuration package take: a size within the bounds, the
// signature its extension names ("woff2" "wOF2", "woff" "wOFF", "ttf"
// 00 01 00 00 or "true", "otf" "OTTO"), and tables a browser loads as its
// font sanitizer reads them: head, hhea, maxp, hmtx and cmap present and
// consistent with each other, outlines (glyf with a loca that stays within
// it, CFF, or colour bitmaps), and every glyph read by the font reader.
// Codes: "font_size", "font_signature", "font_damaged".
Status check_font_bytes(std::string_view file_name, std::string_view bytes);

// A face's file at the moment of use (served, packed): `relative` below the
// canonical `folder`, opened folder by folder without following a link, and
// judged again only when its stamp changed since it was last judged. An
// error ("font_unreadable") when it cannot be opened or read; otherwise its
// bytes, or the judgement's refusal.
struct FontRead {
    std::string bytes;
    std::optional<Error> unusable;
};
Result<FontRead> read_usable_font(const std::filesystem::path& folder, std::string_view relative);

// Creates the folder when missing, then walks it (blocking). Each file's
// content is judged once per stamp.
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
