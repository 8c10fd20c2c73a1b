// The asset library: OBJ models read, fanned and normalised; upload names;
// the library's count and size limits; which assets may be deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "state_fixture.h"
#include "store/throwing_assets.h"
#include "throwing_sticker/assets/asset_library.h"
#include "throwing_sticker/assets/obj_mesh.h"
#include "throwing_sticker/media/image.h"

namespace korvanel::throwing_sticker::testing {
namespace {

// Feeds OBJ text and image bytes straight to the asset functions, without HTTP. The ObjMesh tests
// need no store: parse_obj_triangles yields the raw corner floats, and obj_mesh_document goes on
// to centre, scale and write them as JSON. The AssetLibraryTest cases share the fixture's store,
// where an upload accepted by validate_upload is then seen by list_assets, get_asset and
// delete_asset; deleting also depends on the chat commands in the fixture's state. This helper
// turns success into an empty string, so one comparison covers both outcomes.
std::string message_of(const Result<std::vector<float>>& r) { return r.ok() ? "" : r.error().message(); }

// Three vertices and deliberately no face, so each case can append its own. The closing newline is
// needed for that.
constexpr std::string_view kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

TEST(ObjMesh, RefusalsNameTheFault) {
    // A comment line of 8193 bytes, one over the limit. Being a comment, its content cannot be
    // refused, only its length.
    const std::string long_line = "# " + std::string(8191, 'x');
    struct Case {
        std::string text;
        std::string_view message;
    };
    // With three vertices read, 1 to 3 and -3 to -1 are the valid references, so 0, 4 and -4 are
    // refused. Reference 4 fails even when a fourth vertex follows, because it is resolved at the
    // face line. The long face has 17 corners. In the last case the vertices span 1 by 1, but the
    // only face uses vertex 1 three times, so the size is measured over face corners and comes out
    // as zero.
    const Case cases[] = {
        {"v 0 0 0\nv 1 0 0\n", "OBJ chưa có mặt lưới để hiển thị."},
        {std::string(kTriangle) + "vn 0 0 1\nvt 0 0\ng a\nusemtl m\n", "OBJ chưa có mặt lưới để hiển thị."},
        {"v 0 0\n", "Tọa độ OBJ không hợp lệ."},
        {"v 0 0 nan\n", "Tọa độ OBJ không hợp lệ."},
        {"v 0 0 1000001\n", "Tọa độ OBJ không hợp lệ."},
        {"v 0 0 1e2x\n", "Tọa độ OBJ không hợp lệ."},
        {std::string(kTriangle) + "f 1 2 0\n", "OBJ tham chiếu đỉnh không tồn tại."},
        {std::string(kTriangle) + "f 1 2 4\nv 1 1 1\n", "OBJ tham chiếu đỉnh không tồn tại."},
        {std::string(kTriangle) + "f 1 2 -4\n", "OBJ tham chiếu đỉnh không tồn tại."},
        {std::string(kTriangle) + "f 1 2 x\n", "Mặt OBJ không hợp lệ."},
        {std::string(kTriangle) + "f 1 2 +\n", "Mặt OBJ không hợp lệ."},
        {std::string(kTriangle) + "f 1 2 /3\n", "Mặt OBJ không hợp lệ."},
        {std::string(kTriangle) + "f 1 2 99999999999999999999999\n", "Mặt OBJ không hợp lệ."},
        {std::string(kTriangle) + "f 1 2\n", "Mặt OBJ cần ít nhất 3 đỉnh."},
        {std::string(kTriangle) + "f 1 2 3 1 2 3 1 2 3 1 2 3 1 2 3 1 2\n",
         "Mặt OBJ quá phức tạp. Hãy triangulate trước khi xuất."},
        {"x" + long_line + "\n", "Dòng OBJ quá dài."},
        {std::string(kTriangle) + "v 0 0 0\nf 1 1 1\n", "Model không có kích thước hợp lệ."},
    };
    // Each fault is answered under the code its sentence is listed under, by which the page words it.
    const auto listed = [](const Error& e) {
        return std::ranges::any_of(assets::kObjRefusals,
                                   [&](const auto& r) { return r.code == e.code() && r.sentence == e.message(); });
    };
    for (const auto& c : cases) {
        auto doc = assets::obj_mesh_document(c.text);
        ASSERT_FALSE(doc.ok()) << c.text;
        EXPECT_EQ(doc.error().message(), c.message) << c.text;
        EXPECT_TRUE(listed(doc.error())) << doc.error().code();
    }
    // A line of exactly 8192 bytes is still read.
    EXPECT_EQ(message_of(assets::parse_obj_triangles(long_line.substr(0, 8192) + "\n" + std::string(kTriangle) +
                                                       "f 1 2 3\n")),
              "");
    // One byte over 2 * 1,048,576. Spaces alone would otherwise be refused for having no face, so
    // the sentence shows that the size is checked first.
    EXPECT_EQ(assets::obj_mesh_document(std::string(2'097'153, ' ')).error().message(), "Model OBJ tối đa 2 MB.");
    // The bytes 0xff and 0xfe never occur in UTF-8, so this cannot be a text file.
    EXPECT_EQ(assets::obj_mesh_document("glTF\xff\xfe").error().message(),
              "Chọn model .obj dạng văn bản, không phải GLB/FBX.");
}

TEST(ObjMesh, FacesFanAndReferencesResolveAsWritten) {
    // A quad fans into (1,2,3) and (1,3,4); texture and normal indices are
    // ignored; negative references count back from the last vertex so far;
    // a fourth coordinate and comments are ignored.
    const std::string text =
        "v 0 0 0 1\nv 1 0 0\nv 1 1 0 # corner\nv 0 1 0\n"
        "f 1/2/3 2//5 3/7 4\n"
        "f -3 -2 -1\n";
    auto tri = assets::parse_obj_triangles(text);
    ASSERT_TRUE(tri.ok()) << tri.error().message();
    // Nine floats per triangle. The first two come from the quad; with four vertices read, -3 -2
    // -1 means vertices 2, 3 and 4, which gives the third.
    const std::vector<float> expected = {0, 0, 0, 1, 0, 0, 1, 1, 0,  0, 0, 0, 1, 1, 0, 0, 1, 0,
                                         1, 0, 0, 1, 1, 0, 0, 1, 0};
    EXPECT_EQ(*tri, expected);
}

TEST(ObjMesh, TriangleAndVertexLimitsHoldAtTheirEdge) {
    std::string text = std::string(kTriangle);
    std::string faces;
    // The limit counts triangles as written, so repeating one face is enough to reach it.
    for (int i = 0; i < 20'000; ++i) faces += "f 1 2 3\n";
    EXPECT_TRUE(assets::parse_obj_triangles(text + faces).ok());
    EXPECT_EQ(message_of(assets::parse_obj_triangles(text + faces + "f 1 2 3\n")),
              "Model vượt 20.000 tam giác. Hãy giảm polygon trước khi tải.");
    std::string vertices;
    for (int i = 0; i < 30'000; ++i) vertices += "v 0 0 0\n";
    // All these vertices coincide, yet parsing accepts them: the check for a usable size belongs
    // to obj_mesh_document.
    EXPECT_EQ(message_of(assets::parse_obj_triangles(vertices + "f 1 2 3\n")), "");
    // The vertex limit is reported although there is no face either, so it is applied while the
    // vertices are read.
    EXPECT_EQ(message_of(assets::parse_obj_triangles(vertices + "v 0 0 0\n")), "Model vượt 30.000 đỉnh.");
}

TEST(ObjMesh, NormalisationCentresAndScalesInSinglePrecision) {
    // A flat model is fine while one axis has an extent.
    auto doc = assets::obj_mesh_document("v 1 1 5\nv 3 1 5\nv 1 2 5\nf 1 2 3\n");
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    auto parsed = Json::parse(*doc);
    // The x range 1 to 3 has centre 2 and is the largest extent, 2; y has centre 1.5. The first
    // corner becomes (1 - 2) / 2 = -0.5 and (1 - 1.5) / 2 = -0.25, and the flat z axis becomes 0.
    const std::vector<double> expected = {-0.5, -0.25, 0, 0.5, -0.25, 0, -0.5, 0.25, 0};
    EXPECT_EQ(parsed["positions"].get<std::vector<double>>(), expected);
    // Coordinates are the float values written as doubles.
    auto tenth = assets::obj_mesh_document("v -5 0 0\nv 5 0 0\nv 1 1 0\nf 1 2 3\n");
    ASSERT_TRUE(tenth.ok());
    EXPECT_NE(tenth->find("0.10000000149011612"), std::string::npos) << *tenth;
    const float nan = std::nanf("");
    const float mins[3] = {0, nan, 0};
    const float maxs[3] = {2, 1, 0.5F};
    // The extents are 2, NaN and 0.5. The NaN must be passed over rather than win or spoil the
    // comparison.
    EXPECT_EQ(assets::largest_extent(mins, maxs), 2.0F);
}

class AssetLibraryTest : public StateTest {
protected:
    std::string png() {
        media::Rgba image{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 200)};
        return **media::encode_png(image);
    }
};

TEST_F(AssetLibraryTest, NamesAreTrimmedAndCountedInCharacters) {
    // Sixty letters plus three more, so adding one character gives the allowed 64 and adding two
    // gives 65. The accented letter takes several bytes, so a limit counted in bytes would refuse
    // the first case.
    const std::string sixty_four = std::string(60, 'a') + "ống";  // 63 characters, several bytes
    struct Case {
        std::string name;
        bool accepted;
    };
    // The control characters U+0001 and U+0085 are refused inside a name. Their literals are split
    // after the escape because the letter b is a hex digit and would otherwise be read as part of
    // it.
    const Case cases[] = {{"  " + sixty_four + "x  ", true},
                          {sixty_four + "xy", false},
                          {" \t ", false},
                          {"a\x01" "b", false},
                          {"a\xc2\x85" "b", false}};
    for (const auto& c : cases) {
        auto r = assets::validate_upload(*store_, c.name, "image", png());
        EXPECT_EQ(r.ok(), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(r.error().message(), "Tên vật cần 1–64 ký tự.");
        }
    }
    // The bytes are a valid PNG, so only the unknown kind can be the reason for the refusal.
    auto other = assets::validate_upload(*store_, "a", "video", png());
    EXPECT_EQ(other.error().message(), "Chỉ hỗ trợ PNG, WebP, JPG, GIF hoặc model OBJ.");
    auto bad = assets::validate_upload(*store_, "a", "image", "not a picture");
    EXPECT_EQ(bad.error().message(), "image_format_invalid");
}

TEST_F(AssetLibraryTest, ListsSamplesFirstThenUploadsAndServesTheirBytes) {
    auto mesh = assets::validate_upload(*store_, "Hộp.obj", "mesh", std::string(kTriangle) + "f 1 2 3\n");
    ASSERT_TRUE(mesh.ok()) << mesh.error().message();
    auto image = assets::validate_upload(*store_, "a.png", "image", png());
    ASSERT_TRUE(image.ok());
    auto list = assets::list_assets(*store_);
    ASSERT_TRUE(list.ok());
    // Four samples at indexes 0 to 3, then the two uploads in the order they were made.
    ASSERT_EQ(list->size(), 6u);
    EXPECT_EQ((*list)[0], (Json{{"id", "ball"}, {"name", "Bóng"}, {"kind", "mesh"}, {"builtin", true}}));
    EXPECT_EQ((*list)[3]["id"], "spark");
    EXPECT_EQ((*list)[4], *mesh);
    EXPECT_EQ((*list)[5], *image);

    auto bytes = assets::get_asset(*store_, (*mesh)["id"].get<std::string>());
    ASSERT_TRUE(bytes.ok());
    // One triangle of three corners with three coordinates each.
    EXPECT_EQ(Json::parse(**bytes)["positions"].size(), 9u);
    // A mesh sample is served as a small JSON document naming its preset, while spark is served as
    // image bytes.
    EXPECT_EQ(**assets::get_asset(*store_, "pipe"), R"({"preset":"pipe"})");
    EXPECT_TRUE(assets::is_image_blob(**assets::get_asset(*store_, "spark")));
    EXPECT_EQ(assets::get_asset(*store_, "3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c").error().message(),
              "Vật không tồn tại.");
}

TEST_F(AssetLibraryTest, TheLibraryStopsAtThirtyTwoItemsOrThirtyTwoMebibytes) {
    const std::string mib(1'048'576, 'x');
    for (int i = 0; i < 30; ++i) {
        // Rows are inserted beneath validate_upload, so the filler bytes need not be a real
        // picture.
        ASSERT_TRUE(store::throwing_assets::insert_asset(*store_, "id" + std::to_string(i), "n", "image", mib).ok());
    }
    // 30 items of 1 MiB: a 3 MiB item would pass 32 MiB, a 2 MiB one fits.
    auto over = store::throwing_assets::insert_asset(*store_, "big", "n", "image", std::string(3 * 1'048'576, 'x'));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), store::throwing_assets::kLibraryFull);
    ASSERT_TRUE(store::throwing_assets::insert_asset(*store_, "fits", "n", "image", std::string(2 * 1'048'576 - 1, 'x')).ok());
    // 30 MiB, then 2 MiB less one byte, then this one byte make exactly 32 MiB in 32 items, so
    // both limits include their edge value.
    ASSERT_TRUE(store::throwing_assets::insert_asset(*store_, "small", "n", "image", "x").ok());
    auto count = store::throwing_assets::insert_asset(*store_, "33rd", "n", "image", "x");
    EXPECT_EQ(count.error().message(), store::throwing_assets::kLibraryFull);
    EXPECT_EQ(store::list_throwing_assets(*store_)->size(), 32u);
}

TEST_F(AssetLibraryTest, DeleteRefusesSamplesAndAssetsThatACommandThrows) {
    auto image = assets::validate_upload(*store_, "a.png", "image", png());
    const std::string id = (*image)["id"];
    {
        auto d = state_->lock();
        d->settings.chat.commands.back().asset = id;
        // A disabled command still counts as using its asset, because it could be switched on
        // again.
        d->settings.chat.commands.back().enabled = false;
    }
    // An empty or malformed id gets the same answer as a sample.
    for (const std::string_view sample : {"spark", "ball", "pipe", "bomb", "", "not-a-uuid"}) {
        EXPECT_EQ(assets::delete_asset(*state_, sample).error().message(), "Không thể xóa vật mẫu.") << sample;
    }
    EXPECT_EQ(assets::delete_asset(*state_, id).error().message(),
              "Vật đang được dùng trong lệnh chat. Đổi hoặc xóa lệnh trước.");
    // The refused delete must have left the stored bytes in place.
    EXPECT_TRUE(assets::get_asset(*store_, id).ok());
    state_->lock()->settings.chat.commands.back().asset = "bomb";
    EXPECT_TRUE(assets::delete_asset(*state_, id).ok());
    EXPECT_FALSE(assets::get_asset(*store_, id).ok());
    // A well-formed id that is not stored is still answered with success, so repeating a delete
    // does no harm.
    EXPECT_TRUE(assets::delete_asset(*state_, "3f2b8c1e-9a4d-4e7b-8c21-0d5e6f7a8b9c").ok());
}

}  // namespace
}  // namespace korvanel::throwing_sticker::testing
