#include "throwing_sticker/assets/obj_mesh.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/text.h"

namespace korvanel::throwing_sticker::assets {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits a line at white space, calling fn for each token until it answers false.
template <class F>
void for_tokens(std::string_view line, F&& fn) {
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i >= line.size()) return;
        std::size_t j = i;
        while (j < line.size() && !is_space(line[j])) ++j;
        if (!fn(line.substr(i, j - i))) return;
        i = j;
    }
}

bool read_coordinate(std::string_view token, float& out) {
    // from_chars takes no leading "+", which exporters do write.
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    if (ec != std::errc() || end != token.data() + token.size()) return false;
    return std::isfinite(out) && std::fabs(out) <= 1'000'000.0F;
}

// A face token's vertex, 0-based; the part after the first "/" is ignored.
Result<std::size_t> read_reference(std::string_view token, std::size_t vertices) {
    token = token.substr(0, token.find('/'));
    bool negative = false;
    if (!token.empty() && (token.front() == '+' || token.front() == '-')) {
        negative = token.front() == '-';
        token.remove_prefix(1);
    }
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
    if (token.empty() || ec != std::errc() || end != token.data() + token.size()) {
        return document::refused(kObjFaceInvalid);
    }
    if (n == 0 || n > vertices) return document::refused(kObjVertexMissing);
    return negative ? static_cast<std::size_t>(vertices - n) : static_cast<std::size_t>(n - 1);
}

}  // namespace

Result<std::vector<float>> parse_obj_triangles(std::string_view text) {
    std::vector<float> vertices;
    std::vector<float> positions;
    std::vector<std::size_t> face;
    std::size_t triangles = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto newline = text.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() > kMaxObjLine) return document::refused(kObjLineTooLong);
        line = line.substr(0, line.find('#'));

        std::string_view keyword;
        for_tokens(line, [&](std::string_view t) {
            keyword = t;
            return false;
        });
        if (keyword == "v") {
            if (vertices.size() / 3 >= kMaxObjVertices) return document::refused(kObjTooManyVertices);
            float xyz[3];
            int index = -1;  // -1 is the keyword itself
            bool bad = false;
            for_tokens(line, [&](std::string_view t) {
                if (index >= 0 && !read_coordinate(t, xyz[index])) bad = true;
                return !bad && ++index < 3;
            });
            if (bad || index < 3) return document::refused(kObjCoordinateInvalid);
            vertices.insert(vertices.end(), xyz, xyz + 3);
        } else if (keyword == "f") {
            face.clear();
            const std::size_t known = vertices.size() / 3;
            std::optional<Error> failure;
            bool first = true;
            for_tokens(line, [&](std::string_view t) {
                if (first) return !(first = false);
                if (face.size() >= kMaxFaceReferences) {
                    failure = document::refused(kObjFaceTooComplex);
                    return false;
                }
                auto ref = read_reference(t, known);
                if (!ref.ok()) {
                    failure = ref.error();
                    return false;
                }
                face.push_back(*ref);
                return true;
            });
            if (failure) return *failure;
            if (face.size() < 3) return document::refused(kObjFaceTooSmall);
            for (std::size_t i = 1; i + 1 < face.size(); ++i) {
                if (triangles >= kMaxTriangles) {
                    return document::refused(kObjTooManyTriangles);
                }
                for (const std::size_t corner : {face[0], face[i], face[i + 1]}) {
                    positions.insert(positions.end(), vertices.begin() + 3 * corner, vertices.begin() + 3 * corner + 3);
                }
                ++triangles;
            }
        }
        if (newline == std::string_view::npos) break;
    }
    if (positions.empty()) return document::refused(kObjNoFaces);
    return positions;
}

float largest_extent(const float (&min)[3], const float (&max)[3]) {
    float largest = 0.0F;
    for (int a = 0; a < 3; ++a) {
        const float extent = max[a] - min[a];
        if (std::isnan(extent)) continue;
        largest = std::max(largest, extent);
    }
    return largest;
}

Status normalize_positions(std::vector<float>& positions) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    float min[3] = {inf, inf, inf};
    float max[3] = {-inf, -inf, -inf};
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const std::size_t a = i % 3;
        min[a] = std::min(min[a], positions[i]);
        max[a] = std::max(max[a], positions[i]);
    }
    const float scale = largest_extent(min, max);
    if (!(scale > 0.000001F)) return document::refused(kObjNoSize);
    float centre[3];
    for (int a = 0; a < 3; ++a) centre[a] = (min[a] + max[a]) / 2.0F;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        positions[i] = (positions[i] - centre[i % 3]) / scale;
    }
    return ok_status();
}

Result<std::string> obj_mesh_document(std::string_view bytes) {
    if (bytes.size() > kMaxObjBytes) return document::refused(kObjTooLarge);
    if (!text::is_valid_utf8(bytes)) return document::refused(kObjNotText);
    KV_TRY(auto positions, parse_obj_triangles(bytes));
    KV_TRY_STATUS(normalize_positions(positions));
    // Written directly: 180,000 numbers through a JSON value cost forty
    // times the parse. Each float is widened to double on purpose, so the
    // text is the shortest one of that double ("0.10000000149011612").
    std::string out = "{\"positions\":[";
    out.reserve(out.size() + positions.size() * 24 + 2);
    char buffer[32];
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (i > 0) out.push_back(',');
        const double value = positions[i] == 0.0F ? 0.0 : static_cast<double>(positions[i]);
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        out.append(buffer, end);
    }
    out += "]}";
    return out;
}

}  // namespace korvanel::throwing_sticker::assets
