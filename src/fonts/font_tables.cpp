// A font's tables read as a browser reads them before it draws with the
// face: the tables its sanitizer requires, consistent with each other, and
// every glyph as the font reader (FreeType) loads it. A font that fails here
// would be dropped by the browser without a word, which would then draw the
// text in another face.
// FreeType's own header first, then its parts by name rather than through
// its macros, so that every include here names its file.
#include <ft2build.h>
#include <freetype/freetype.h>
#include <freetype/tttables.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fonts/font_tables.h"
#include "fonts/fonts.h"

namespace korvanel::fonts {

namespace {

Error damaged(std::string_view what) {
    return Error(std::string(kFontDamaged.code), std::string(kFontDamaged.sentence))
        .with_detail("fault", std::string(what));
}

constexpr FT_ULong tag(const char (&t)[5]) {
    return (static_cast<FT_ULong>(static_cast<unsigned char>(t[0])) << 24) |
           (static_cast<FT_ULong>(static_cast<unsigned char>(t[1])) << 16) |
           (static_cast<FT_ULong>(static_cast<unsigned char>(t[2])) << 8) | static_cast<unsigned char>(t[3]);
}

// A table as the face holds it (decompressed for WOFF and WOFF2); none when absent.
std::optional<std::vector<unsigned char>> table(FT_Face face, FT_ULong which) {
    FT_ULong length = 0;
    if (FT_Load_Sfnt_Table(face, which, 0, nullptr, &length) != 0) return std::nullopt;
    std::vector<unsigned char> bytes(length);
    if (length > 0 && FT_Load_Sfnt_Table(face, which, 0, bytes.data(), &length) != 0) return std::nullopt;
    return bytes;
}

std::uint32_t be(const std::vector<unsigned char>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

struct Library {
    FT_Library handle = nullptr;
    ~Library() {
        if (handle != nullptr) FT_Done_FreeType(handle);
    }
};

struct Face {
    FT_Face handle = nullptr;
    ~Face() {
        if (handle != nullptr) FT_Done_Face(handle);
    }
};

// `rebuilt`: a WOFF2 face, whose glyf and loca the reader rebuilds from their
// transformed form: its loca is made to fit the glyf it makes, whose length
// the table directory does not give (FreeType keeps the original one).
Status check_metrics(FT_Face face, bool rebuilt, std::uint32_t& glyphs) {
    const auto head = table(face, tag("head"));
    if (!head || head->size() < 54) return damaged("head");
    if (be(*head, 12, 4) != 0x5F0F3CF5) return damaged("head magic");
    const std::uint32_t units = be(*head, 18, 2);
    if (units < 16 || units > 16384) return damaged("units per em");
    const auto maxp = table(face, tag("maxp"));
    if (!maxp || maxp->size() < 6) return damaged("maxp");
    glyphs = be(*maxp, 4, 2);
    if (glyphs == 0) return damaged("no glyphs");
    const auto hhea = table(face, tag("hhea"));
    if (!hhea || hhea->size() < 36) return damaged("hhea");
    const std::uint32_t metrics = be(*hhea, 34, 2);
    if (metrics == 0 || metrics > glyphs) return damaged("hhea metrics");
    const auto hmtx = table(face, tag("hmtx"));
    if (!hmtx || hmtx->size() < 4ull * metrics + 2ull * (glyphs - metrics)) return damaged("hmtx");
    const auto loca = table(face, tag("loca"));
    if (loca) {
        const auto glyf = table(face, tag("glyf"));
        if (!glyf) return damaged("glyf");
        const std::uint32_t format = be(*head, 50, 2);
        if (format > 1) return damaged("loca format");
        const std::size_t width = format == 0 ? 2 : 4;
        if (loca->size() < width * (glyphs + 1ull)) return damaged("loca");
        std::uint64_t previous = 0;
        for (std::uint32_t i = 0; i <= glyphs; ++i) {
            const std::uint64_t offset = format == 0 ? 2ull * be(*loca, 2 * i, 2) : be(*loca, 4 * i, 4);
            if (offset < previous || (!rebuilt && offset > glyf->size())) return damaged("loca offsets");
            previous = offset;
        }
        return ok_status();
    }
    const bool outlines = table(face, tag("CFF ")) || table(face, tag("CFF2"));
    const bool bitmaps = (table(face, tag("CBDT")) && table(face, tag("CBLC"))) || table(face, tag("sbix"));
    if (!outlines && !bitmaps) return damaged("no outlines");
    return ok_status();
}

Status check_characters(FT_Face face) {
    const auto cmap = table(face, tag("cmap"));
    if (!cmap || cmap->size() < 4 || be(*cmap, 0, 2) != 0 || be(*cmap, 2, 2) == 0) return damaged("cmap");
    const std::uint32_t count = be(*cmap, 2, 2);
    if (cmap->size() < 4 + 8ull * count) return damaged("cmap records");
    for (std::uint32_t i = 0; i < count; ++i) {
        if (be(*cmap, 4 + 8 * i + 4, 4) + 4ull > cmap->size()) return damaged("cmap subtable");
    }
    // The reader drops a subtable that does not validate; a face left with
    // none of its own (only one made up from glyph names) maps no text.
    for (int i = 0; i < face->num_charmaps; ++i) {
        if (FT_Get_CMap_Format(face->charmaps[i]) >= 0) return ok_status();
    }
    return damaged("no character map");
}

}  // namespace

Status check_font_tables(std::string_view bytes) {
    Library library;
    if (FT_Init_FreeType(&library.handle) != 0) return damaged("the font reader did not start");
    Face face;
    if (FT_New_Memory_Face(library.handle, reinterpret_cast<const FT_Byte*>(bytes.data()),
                           static_cast<FT_Long>(bytes.size()), 0, &face.handle) != 0) {
        return damaged("the font reader refused it");
    }
    if (!FT_IS_SFNT(face.handle)) return damaged("not an OpenType face");
    std::uint32_t glyphs = 0;
    KV_TRY_STATUS(check_metrics(face.handle, bytes.starts_with("wOF2"), glyphs));
    KV_TRY_STATUS(check_characters(face.handle));
    if (!FT_IS_SCALABLE(face.handle)) return ok_status();
    for (std::uint32_t i = 0; i < glyphs; ++i) {
        if (FT_Load_Glyph(face.handle, i, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
            return damaged("glyph " + std::to_string(i));
        }
    }
    return ok_status();
}

}  // namespace korvanel::fonts
