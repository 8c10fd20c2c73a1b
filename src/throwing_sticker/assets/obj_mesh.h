// Text OBJ models as the asset library keeps them: the faces fanned into
// triangles, centred on the origin and scaled so that the longest side
// measures 1, all in single precision. Only vertex and face lines count;
// everything else an exporter writes (normals, texture coordinates, groups,
// materials) is skipped. Every refusal is a sentence for the streamer.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::throwing_sticker::assets {

inline constexpr std::size_t kMaxObjBytes = 2'097'152;
inline constexpr std::size_t kMaxObjLine = 8192;
inline constexpr std::size_t kMaxObjVertices = 30'000;
inline constexpr std::size_t kMaxFaceReferences = 16;
inline constexpr std::size_t kMaxTriangles = 20'000;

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
