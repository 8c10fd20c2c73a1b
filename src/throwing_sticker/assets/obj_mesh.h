// Text OBJ models as the asset library keeps them: the faces fanned into
// triangles, centred on the origin and scaled so that the longest side
// measures 1, all in single precision. Only vertex and face lines count;
// everything else an exporter writes (normals, texture coordinates, groups,
// materials) is skipped.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/document_table.h"
#include "core/error.h"

namespace korvanel::throwing_sticker::assets {

inline constexpr std::size_t kMaxObjBytes = 2'097'152;
inline constexpr std::size_t kMaxObjLine = 8192;
inline constexpr std::size_t kMaxObjVertices = 30'000;
inline constexpr std::size_t kMaxFaceReferences = 16;
inline constexpr std::size_t kMaxTriangles = 20'000;

// What is wrong with a model, each under its own code, by which the page
// finds its words; the sentence is the program's own.
inline constexpr document::Refusal kObjTooLarge{"throwing_asset_obj_too_large", "Model OBJ tối đa 2 MB."};
static_assert(document::names(kObjTooLarge.sentence, "tối đa ", kMaxObjBytes / 1'048'576, " MB"));
inline constexpr document::Refusal kObjNotText{"throwing_asset_obj_not_text",
                                               "Chọn model .obj dạng văn bản, không phải GLB/FBX."};
inline constexpr document::Refusal kObjLineTooLong{"throwing_asset_obj_line_too_long", "Dòng OBJ quá dài."};
inline constexpr document::Refusal kObjCoordinateInvalid{"throwing_asset_obj_coordinate_invalid",
                                                         "Tọa độ OBJ không hợp lệ."};
inline constexpr document::Refusal kObjTooManyVertices{"throwing_asset_obj_too_many_vertices",
                                                       "Model vượt 30.000 đỉnh."};
static_assert(document::names(kObjTooManyVertices.sentence, "vượt ", document::grouped(kMaxObjVertices), " đỉnh"));
inline constexpr document::Refusal kObjFaceInvalid{"throwing_asset_obj_face_invalid", "Mặt OBJ không hợp lệ."};
inline constexpr document::Refusal kObjVertexMissing{"throwing_asset_obj_vertex_missing",
                                                     "OBJ tham chiếu đỉnh không tồn tại."};
inline constexpr document::Refusal kObjFaceTooSmall{"throwing_asset_obj_face_too_small", "Mặt OBJ cần ít nhất 3 đỉnh."};
inline constexpr document::Refusal kObjFaceTooComplex{"throwing_asset_obj_face_too_complex",
                                                      "Mặt OBJ quá phức tạp. Hãy triangulate trước khi xuất."};
inline constexpr document::Refusal kObjTooManyTriangles{"throwing_asset_obj_too_many_triangles",
                                                        "Model vượt 20.000 tam giác. Hãy giảm polygon trước khi tải."};
static_assert(document::names(kObjTooManyTriangles.sentence, "vượt ", document::grouped(kMaxTriangles), " tam giác"));
inline constexpr document::Refusal kObjNoFaces{"throwing_asset_obj_no_faces", "OBJ chưa có mặt lưới để hiển thị."};
inline constexpr document::Refusal kObjNoSize{"throwing_asset_obj_no_size", "Model không có kích thước hợp lệ."};
inline constexpr document::Refusal kObjRefusals[] = {
    kObjTooLarge,      kObjNotText,         kObjLineTooLong,  kObjCoordinateInvalid, kObjTooManyVertices, kObjFaceInvalid,
    kObjVertexMissing, kObjFaceTooSmall,    kObjFaceTooComplex, kObjTooManyTriangles, kObjNoFaces,        kObjNoSize};

// x, y, z of three corners per triangle, in file order.
Result<std::vector<float>> parse_obj_triangles(std::string_view text);

// The longest of the three axis extents; an extent that is not a number is
// skipped, and none at all gives 0.
float largest_extent(const float (&min)[3], const float (&max)[3]);

// Centres and scales the positions in place; refuses a model without a size.
Status normalize_positions(std::vector<float>& positions);

// The whole upload check of an OBJ text: size, UTF-8, parse, normalise;
// answers the compact mesh document {"positions":[...]}.
Result<std::string> obj_mesh_document(std::string_view bytes);

}  // namespace korvanel::throwing_sticker::assets
