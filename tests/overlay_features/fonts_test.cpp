// The custom font index built from a real folder on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/crypto.h"
#include "fonts/fonts.h"
#include "harness/font_files.h"
#include "harness/temp_root.h"

namespace korvanel::fonts {
namespace {

// A whole TrueType face: its signature and one table within the file.
const std::string kTrueType = testing::font_file(std::string_view("\x00\x01\x00\x00", 4));

// The weight is text rather than a number because a variable face has a range, as in "100 900".
struct NameCase {
    const char* path;
    const char* family;
    const char* weight;
    const char* style;
};

TEST(FontNames, FamilyWeightAndStyleComeFromThePath) {
    // The rows fix how words split. "SemiBold" in one piece gives 700, while "Semi_Bold" gives 600
    // and leaves "Semi" in the family. "Variable-Font" gives the range and stays in the family,
    // but "VariableFont" is dropped from it and gives 400. A folder name takes the place of the
    // file name as family, less its weight word, so "Display Black/Face.ttf" is "Display" at 900.
    // When nothing but a weight is left, as in "Bold.otf", the family is "Custom Font".
    const NameCase cases[] = {
        {"Roboto-Bold.ttf", "Roboto", "700", "normal"},
        {"Open Sans/OpenSans-SemiBoldItalic.ttf", "Open Sans", "700", "italic"},
        {"Inter-Italic[wght].woff2", "Inter", "400", "italic"},
        {"Bold.otf", "Custom Font", "700", "normal"},
        {"My_Font-Light.OTF", "My Font", "300", "normal"},
        {"Sans-Semi_Bold.ttf", "Sans Semi", "600", "normal"},
        {"Mono-ExtraBold.ttf", "Mono", "700", "normal"},
        {"Recursive-Variable-Font.ttf", "Recursive Variable Font", "100 900", "normal"},
        {"Recursive-VariableFont.ttf", "Recursive", "400", "normal"},
        {"Serif-Oblique-Thin.woff", "Serif", "100", "italic"},
        {"Display Black/Face.ttf", "Display", "900", "normal"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(family_name_for(c.path), c.family) << c.path;
        const auto ws = weight_from_name(c.path);
        EXPECT_EQ(ws.weight, c.weight) << c.path;
        EXPECT_EQ(ws.style, c.style) << c.path;
    }
    // The limit is 100 bytes, counted after the extension is taken off.
    EXPECT_EQ(family_name_for(std::string(120, 'a') + ".ttf"), std::string(100, 'a'));
    // A three-byte letter that would straddle byte 100 goes whole.
    EXPECT_EQ(family_name_for(std::string(99, 'a') + "\xE1\xBA\xA1" + ".ttf"), std::string(99, 'a'));
    // A control byte is dropped, not turned into a space.
    EXPECT_EQ(family_name_for("Tab\x01Name.ttf"), "TabName");
}

class FontFolderTest : public ::testing::Test {
protected:
    // One level below the temporary root, so a test can put files beside the font folder, and
    // absent until put() or index() makes it.
    std::filesystem::path folder() const { return root_.path() / "fonts"; }
    void put(const std::string& relative, const std::string& bytes) const { root_.write("fonts/" + relative, bytes); }
    // Builds afresh from the disk on each call. A failure is recorded with EXPECT, since ASSERT
    // can't be used in a function that returns a value, and the empty index returned then lets the
    // test run on.
    FontIndex index() const {
        auto built = index_font_folder(folder());
        EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().full_text());
        return built.ok() ? *built : FontIndex{};
    }
    // Points into the index passed in, so that index must be a named object that outlives the
    // pointer. Gives null for a family that is absent or has no faces.
    static const FontFace* face(const FontIndex& index, std::string_view family) {
        for (const auto& f : index.fonts) {
            if (f.family == family && !f.faces.empty()) return &f.faces.front();
        }
        return nullptr;
    }
    testing::TempRoot root_;
};

TEST_F(FontFolderTest, AMissingFolderIsCreatedAndIndexedEmpty) {
    // Must come before the directory check, because indexing is what creates the folder.
    const FontIndex empty = index();
    EXPECT_TRUE(std::filesystem::is_directory(folder()));
    EXPECT_TRUE(empty.fonts.empty());
    EXPECT_EQ(empty.rejected_files, 0u);
    // Even an empty index has a version: the first 16 hex digits of a SHA-256.
    EXPECT_EQ(empty.version, crypto::sha256_hex("[[],0]").substr(0, 16));
    EXPECT_EQ(to_text(empty), R"({"version":")" + empty.version + R"(","directoryName":"fonts","fonts":[],"rejectedFiles":0})");
}

TEST_F(FontFolderTest, FilesAreCheckedBySignatureSizeAndExtension) {
    put("Roboto-Bold.ttf", kTrueType);
    put("Inter-Italic[wght].woff2", testing::font_file("wOF2"));
    put("Wrong.otf", kTrueType);              // wrong signature: rejected
    // The signature is a good one, so the length alone decides the refusal.
    put("Tiny.ttf", std::string("true", 4));  // 4 bytes: rejected
    put("notes.txt", "hello world");          // other extension: ignored
    // The size limit is inclusive: a file of exactly kMaxFileBytes is offered, one byte more is
    // refused.
    put("Largest.ttf", testing::font_file("true", kMaxFileBytes));
    put("TooLarge.ttf", testing::font_file("true", kMaxFileBytes + 1));
    // Whole in its signature, but its table lies past the end: cut short.
    put("Cut.ttf", testing::font_file("true").substr(0, 30));
    put("Cut.woff2", testing::font_file("wOF2", 100).substr(0, 90));
    const FontIndex built = index();
    // Wrong, Tiny and TooLarge, and the two cut short, each named with its reason.
    EXPECT_EQ(built.rejected_files, 5u);
    // Path and code are joined so that one comparison checks the files, their reasons and their
    // order. The order is by bytes of the path, not the order of writing, and notes.txt must not
    // appear at all.
    std::vector<std::string> refused;
    for (const auto& r : built.refused) refused.push_back(r.relative + ":" + r.code);
    EXPECT_EQ(refused, (std::vector<std::string>{"Cut.ttf:font_damaged", "Cut.woff2:font_damaged", "Tiny.ttf:font_size",
                                                 "TooLarge.ttf:font_size", "Wrong.otf:font_signature"}));
    const FontFace* roboto = face(built, "Roboto");
    ASSERT_NE(roboto, nullptr);
    EXPECT_EQ(roboto->weight, "700");
    EXPECT_EQ(roboto->format, "truetype");
    // The id is hashed from the lower-cased relative path, not from the contents, so it survives
    // an edit of the file.
    EXPECT_EQ(roboto->id, crypto::sha256_hex("roboto-bold.ttf").substr(0, 24));
    // The revision is part of the address, so a changed file gets a new URL and a cached copy of
    // the old one isn't reused.
    EXPECT_EQ(roboto->url, "/api/fonts/file/" + roboto->id + "?v=" + roboto->revision);
    EXPECT_EQ(built.files.at(roboto->id).media_type, "font/ttf");
    EXPECT_NE(face(built, "Inter"), nullptr);
    EXPECT_NE(face(built, "Largest"), nullptr);
    // Families in byte order of their names.
    ASSERT_EQ(built.fonts.size(), 3u);
    EXPECT_EQ(built.fonts[0].family, "Inter");
    EXPECT_EQ(built.fonts[2].family, "Roboto");
}

// A link is never followed, whatever it names: it is refused as a link.
TEST_F(FontFolderTest, LinksAreRefusedUnfollowedAndDepthIsBounded) {
    root_.write("outside/Secret.ttf", kTrueType);
    // Needed before the links are made: create_symlink doesn't create missing parent folders.
    std::filesystem::create_directories(folder());
    std::filesystem::create_symlink(root_.path() / "outside" / "Secret.ttf", folder() / "Linked.ttf");
    std::filesystem::create_directory_symlink(root_.path() / "outside", folder() / "linked-dir");
    // eight becomes "d0/d1/.../d7/", the deepest level still searched; nine adds "d8/" and is one
    // too deep.
    std::string eight, nine;
    for (int i = 0; i < 8; ++i) eight += "d" + std::to_string(i) + "/";
    nine = eight + "d8/";
    put(eight + "Deep.ttf", kTrueType);
    put(nine + "Deeper.ttf", kTrueType);
    const FontIndex built = index();
    // The two links only. Deeper.ttf is passed over without being counted as rejected.
    EXPECT_EQ(built.rejected_files, 2u);
    std::vector<std::string> refused;
    for (const auto& r : built.refused) refused.push_back(r.relative + ":" + r.code);
    // The linked folder is refused as one entry, so Secret.ttf inside it is never listed. Capital
    // "L" sorts before small "l".
    EXPECT_EQ(refused, (std::vector<std::string>{"Linked.ttf:file_linked", "linked-dir:file_linked"}));
    ASSERT_EQ(built.fonts.size(), 1u);
    EXPECT_EQ(built.fonts[0].faces.size(), 1u);
    EXPECT_EQ(built.files.begin()->second.path.filename(), "Deep.ttf");
}

// Real faces from Debian stay faces; copies of them damaged the ways a
// browser's font sanitizer refuses are refused, though each still has its
// signature and a table directory whose every table lies within the file.
TEST_F(FontFolderTest, RealFacesAreOfferedAndTheirDamagedCopiesRefused) {
    // A fixed seed makes the damage the same on every run.
    std::uint32_t seed = 2024;
    // The state is captured by reference, so each damaged case continues the sequence where the
    // last one stopped. The shift takes higher bits, as the low bits of such a generator repeat
    // quickly.
    auto noise = [&seed](std::size_t) { return static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16); };
    auto zero = [](std::size_t) { return '\0'; };
    const std::string dejavu = testing::read_font(testing::kDejaVuSans);
    // Kept once and used both whole and damaged, so the two cases differ only in the replaced
    // table.
    const std::string otf = testing::font_file("OTTO");
    const struct {
        std::string name;
        std::string bytes;
        bool offered;
    } cases[] = {
        {"DejaVuSans.ttf", dejavu, true},
        {"NotoSansMono-Bold.ttf", testing::read_font(testing::kNotoSansMonoBold), true},
        {"FreeMonoBoldOblique.otf", otf, true},
        {"NotoMono-Regular.woff2", testing::font_file("wOF2"), true},
        {"NotoMono-Regular.woff", testing::font_file("wOFF"), true},
        {"Glyphs-Random.ttf", testing::with_table_replaced(dejavu, "glyf", noise), false},
        {"Tables-Zeroed.ttf", testing::with_table_replaced(dejavu, "", zero), false},
        {"Loca-Random.ttf", testing::with_table_replaced(dejavu, "loca", noise), false},
        {"Cmap-Zeroed.ttf", testing::with_table_replaced(dejavu, "cmap", zero), false},
        {"Maxp-Zeroed.ttf", testing::with_table_replaced(dejavu, "maxp", zero), false},
        {"Hhea-Zeroed.ttf", testing::with_table_replaced(dejavu, "hhea", zero), false},
        {"Cff-Random.otf", testing::with_table_replaced(otf, "CFF ", noise), false},
    };
    for (const auto& c : cases) put(c.name, c.bytes);
    const FontIndex built = index();
    std::set<std::string> offered;
    for (const auto& [id, file] : built.files) offered.insert(file.relative);
    std::map<std::string, std::string> refused;
    // Keyed by path so each case can look up its own code. A path that wasn't refused yields an
    // empty string below, which fails the comparison instead of throwing.
    for (const auto& r : built.refused) refused[r.relative] = r.code;
    for (const auto& c : cases) {
        EXPECT_EQ(offered.contains(c.name), c.offered) << c.name;
        if (!c.offered) { EXPECT_EQ(refused[c.name], "font_damaged") << c.name; }
    }
}

// What was said of a face stands only while its file is the same: damaged
// in place, its size and last write time kept, it is judged again.
TEST_F(FontFolderTest, AFaceDamagedInPlaceIsJudgedAgain) {
    const std::string dejavu = testing::read_font(testing::kDejaVuSans);
    put("DejaVuSans.ttf", dejavu);
    // This first pass has to accept the good file, so that there is an earlier verdict which the
    // second pass must not reuse.
    ASSERT_EQ(index().files.size(), 1u);
    const auto file = folder() / "DejaVuSans.ttf";
    // Taken before the overwrite and put back after it, since writing would move the time and give
    // the change away.
    const auto written = std::filesystem::last_write_time(file);
    put("DejaVuSans.ttf", testing::with_table_replaced(dejavu, "", [](std::size_t) { return '\0'; }));
    std::filesystem::last_write_time(file, written);
    const FontIndex after = index();
    EXPECT_TRUE(after.files.empty());
    // Two results are kept apart here: the read itself succeeds, and the verdict on the font is
    // carried in unusable.
    auto read = read_usable_font(after.folder, "DejaVuSans.ttf");
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->unusable);
    EXPECT_EQ(read->unusable->code(), "font_damaged");
}

TEST_F(FontFolderTest, TouchingAFileChangesItsRevisionNotItsId) {
    put("Roboto-Bold.ttf", kTrueType);
    const FontIndex before = index();
    // Indexing an untouched folder again must give the same version.
    EXPECT_EQ(index().version, before.version);
    const auto file = folder() / "Roboto-Bold.ttf";
    // Only the time moves, by an explicit five seconds, so the test depends neither on the clock's
    // resolution nor on changed contents.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
    const FontIndex after = index();
    ASSERT_EQ(after.fonts.size(), 1u);
    EXPECT_EQ(after.fonts[0].faces[0].id, before.fonts[0].faces[0].id);
    EXPECT_NE(after.fonts[0].faces[0].revision, before.fonts[0].faces[0].revision);
    EXPECT_NE(after.version, before.version);
}

// Both paths lower-case to "roboto-bold.ttf" and so share one id, which can stand for only one
// file. The test needs a file system that tells letter case apart.
TEST_F(FontFolderTest, PathsEqualButForLetterCaseKeepTheFirstFace) {
    put("Roboto-Bold.ttf", kTrueType);
    put("roboto-bold.ttf", kTrueType);
    const FontIndex built = index();
    EXPECT_EQ(built.rejected_files, 1u);
    ASSERT_EQ(built.files.size(), 1u);
    EXPECT_EQ(built.files.begin()->second.path.filename(), "Roboto-Bold.ttf");
}

TEST_F(FontFolderTest, TheFaceLimitCountsEveryLaterFile) {
    // Counting from 1000 keeps every number at four digits, so byte order matches number order and
    // f1500.woff comes last of the fonts.
    for (int i = 0; i < 501; ++i) put("f" + std::to_string(1000 + i) + ".woff", testing::font_file("wOFF"));
    put("zz.txt", "not a font");
    const FontIndex built = index();
    EXPECT_EQ(built.files.size(), kMaxFaces);
    // These are f1500.woff and zz.txt. Past the limit even a file with another extension counts,
    // though below it such a file is ignored.
    EXPECT_EQ(built.rejected_files, 2u);
}

}  // namespace
}  // namespace korvanel::fonts
