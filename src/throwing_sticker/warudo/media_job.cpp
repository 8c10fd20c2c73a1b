#include "throwing_sticker/warudo/media_job.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/json.h"
#include "throwing_sticker/contact/outline.h"
#include "throwing_sticker/impact_effect/art.h"
#include "throwing_sticker/media/image.h"
#include "throwing_sticker/warudo/bridge_client.h"

namespace korvanel::throwing_sticker::warudo {

namespace {

constexpr std::uint32_t kBridgeSide = 512;
constexpr std::uint32_t kOutlineSide = 96;
constexpr std::size_t kOutlineDirections = 32;
constexpr std::uint8_t kOpaque = 32;
constexpr std::size_t kMaxPositions = 180'000;


// One axis of a separable resampling: for each output index, the source
// indices and their weights (summing to 1).
struct MediaTaps {
    std::vector<std::size_t> first;
    std::vector<std::vector<double>> weights;
};

// Triangle (linear) filter, widened by the scale when shrinking so every
// source pixel counts.
MediaTaps triangle_taps(std::uint32_t from, std::uint32_t to) {
    MediaTaps t;
    const double scale = static_cast<double>(from) / to;
    const double support = std::max(1.0, scale);
    for (std::uint32_t o = 0; o < to; ++o) {
        const double centre = (o + 0.5) * scale;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
        const std::size_t start = static_cast<std::size_t>(std::max<std::int64_t>(0, lo));
        const std::size_t end = static_cast<std::size_t>(std::min<std::int64_t>(from, hi));
        std::vector<double> w;
        double sum = 0;
        for (std::size_t i = start; i < end; ++i) {
            const double d = std::abs((i + 0.5 - centre) / support);
            const double v = std::max(0.0, 1.0 - d);
            w.push_back(v);
            sum += v;
        }
        if (sum <= 0) {
            w.assign(end - start, 0);
            if (!w.empty()) w[std::min(w.size() - 1, static_cast<std::size_t>(centre) - start)] = 1;
            sum = 1;
        }
        for (auto& v : w) v /= sum;
        t.first.push_back(start);
        t.weights.push_back(std::move(w));
    }
    return t;
}

// Area averaging: each output pixel is the mean of the source area it covers.
MediaTaps area_taps(std::uint32_t from, std::uint32_t to) {
    MediaTaps t;
    const double scale = static_cast<double>(from) / to;
    for (std::uint32_t o = 0; o < to; ++o) {
        const double a = o * scale, b = (o + 1) * scale;
        const auto start = static_cast<std::size_t>(std::floor(a));
        const auto end = std::min<std::size_t>(from, static_cast<std::size_t>(std::ceil(b)));
        std::vector<double> w;
        double sum = 0;
        for (std::size_t i = start; i < end; ++i) {
            const double v = std::min<double>(b, i + 1.0) - std::max<double>(a, static_cast<double>(i));
            w.push_back(std::max(0.0, v));
            sum += std::max(0.0, v);
        }
        for (auto& v : w) v /= sum > 0 ? sum : 1;
        t.first.push_back(start);
        t.weights.push_back(std::move(w));
    }
    return t;
}

media::Rgba resample(const media::Rgba& in, std::uint32_t w, std::uint32_t h, MediaTaps (*taps)(std::uint32_t, std::uint32_t)) {
    const MediaTaps tx = taps(in.width, w), ty = taps(in.height, h);
    std::vector<double> mid(static_cast<std::size_t>(w) * in.height * 4, 0.0);
    for (std::uint32_t y = 0; y < in.height; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (std::size_t k = 0; k < tx.weights[x].size(); ++k) {
                const std::size_t sx = tx.first[x] + k;
                const double wt = tx.weights[x][k];
                const std::size_t s = (static_cast<std::size_t>(y) * in.width + sx) * 4;
                const std::size_t d = (static_cast<std::size_t>(y) * w + x) * 4;
                for (int c = 0; c < 4; ++c) mid[d + c] += wt * in.pixels[s + c];
            }
        }
    }
    media::Rgba out;
    out.width = w;
    out.height = h;
    out.pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            double acc[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < ty.weights[y].size(); ++k) {
                const std::size_t sy = ty.first[y] + k;
                const double wt = ty.weights[y][k];
                const std::size_t s = (sy * w + x) * 4;
                for (int c = 0; c < 4; ++c) acc[c] += wt * mid[s + c];
            }
            const std::size_t d = (static_cast<std::size_t>(y) * w + x) * 4;
            for (int c = 0; c < 4; ++c) out.pixels[d + c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
        }
    }
    return out;
}

Result<PreparedThrowMedia> bridge_image(std::string_view bytes) {
    media::DecodeLimits limits;
    limits.max_side = 2048;
    limits.max_decoded_bytes = 33'554'432;
    auto decoded = media::decode_rgba(bytes, limits);
    if (!decoded.ok()) return decoded.error();
    media::Rgba image = std::move(*decoded);
    const std::uint32_t longer = std::max(image.width, image.height);
    if (longer > kBridgeSide) {
        const auto side = [&](std::uint32_t v) {
            return static_cast<std::uint32_t>(std::max<long>(1, std::lround(static_cast<double>(v) * kBridgeSide / longer)));
        };
        image = resample(image, side(image.width), side(image.height), &triangle_taps);
    }
    auto png = media::encode_png(image);
    if (!png.ok()) return png.error();
    return PreparedThrowMedia{std::move(*png), contact::default_flat_profile()};
}

Result<PreparedThrowMedia> bridge_mesh(std::string_view text) {
    auto parsed = parse_json(text, 128);
    if (!parsed.ok()) return parsed.error();
    Json description = std::move(*parsed);
    if (!description.is_object()) return Error::coded("warudo_invalid_media");
    const auto preset = description.find("preset");
    if (preset == description.end() || preset->is_null()) {
        const auto positions = description.find("positions");
        if (positions == description.end() || !positions->is_array()) return Error::coded("warudo_invalid_media");
        const std::size_t n = positions->size();
        if (n < 9 || n > kMaxPositions || n % 9 != 0) return Error::coded("warudo_invalid_media");
        for (auto& v : *positions) {
            if (!v.is_number()) return Error::coded("warudo_invalid_media");
            const double d = v.get<double>();
            if (!std::isfinite(d) || std::abs(d) > 1) return Error::coded("warudo_invalid_media");
            v = std::round(d * 10'000) / 10'000;
        }
    }
    auto written = std::make_shared<const std::string>(write_sorted(description));
    if (written->size() > kMaxMediaBytes) return Error::coded("warudo_media_too_large");
    return PreparedThrowMedia{std::move(written), contact::default_flat_profile()};
}

// A mesh's own profile, for every output but the bridge: the 64 support
// points of its vertices, which must be whole triangles of coordinates
// within the unit prop (half a unit from the centre, with room for rounding).
// Null for a mesh that is not such a list.
std::shared_ptr<const world::ContactProfile> mesh_profile(const Json& positions) {
    if (!positions.is_array()) return nullptr;
    const std::size_t n = positions.size();
    if (n < 9 || n > kMaxPositions || n % 9 != 0) return nullptr;
    std::vector<world::Vec3> vertices;
    vertices.reserve(n / 3);
    for (std::size_t i = 0; i < n; i += 3) {
        double c[3];
        for (std::size_t k = 0; k < 3; ++k) {
            const Json& v = positions[i + k];
            if (!v.is_number()) return nullptr;
            c[k] = v.get<double>();
            if (!std::isfinite(c[k]) || std::abs(c[k]) > 0.501) return nullptr;
        }
        vertices.push_back({c[0], c[1], c[2]});
    }
    auto profile = std::make_shared<world::ContactProfile>();
    profile->points = contact::support_points(vertices, 0, 64);
    profile->mesh = true;
    return profile;
}

}  // namespace

Result<std::shared_ptr<const world::ContactProfile>> opaque_outline(std::string_view bytes) {
    auto decoded = media::decode_rgba(bytes);
    if (!decoded.ok()) return decoded.error();
    const media::Rgba small = resample(*decoded, kOutlineSide, kOutlineSide, &area_taps);
    struct Kept {
        bool found = false;
        double projection = 0;
        world::Vec3 point;
    };
    std::array<Kept, kOutlineDirections> kept{};
    std::array<std::pair<double, double>, kOutlineDirections> directions{};
    for (std::size_t i = 0; i < kOutlineDirections; ++i) {
        const double a = 2 * std::numbers::pi * static_cast<double>(i) / kOutlineDirections;
        directions[i] = {std::cos(a), std::sin(a)};
    }
    for (std::uint32_t y = 0; y < kOutlineSide; ++y) {
        for (std::uint32_t x = 0; x < kOutlineSide; ++x) {
            if (small.pixels[(static_cast<std::size_t>(y) * kOutlineSide + x) * 4 + 3] < kOpaque) continue;
            const double px = (x + 0.5 - 48) / 96, py = (y + 0.5 - 48) / 96;
            for (std::size_t i = 0; i < kOutlineDirections; ++i) {
                const double p = px * directions[i].first + py * directions[i].second;
                if (!kept[i].found || p > kept[i].projection) kept[i] = {true, p, {px, py, 0}};
            }
        }
    }
    if (!kept[0].found) return Error::coded("image_empty");
    auto profile = std::make_shared<world::ContactProfile>();
    for (const auto& k : kept) profile->points.push_back(k.point);
    profile->mesh = false;
    return std::shared_ptr<const world::ContactProfile>(std::move(profile));
}

MediaJobResult prepare_media_job(std::chrono::steady_clock::time_point queued, std::shared_ptr<const std::string> media,
                                 bool for_warudo, bool is_mesh) {
    MediaJobResult out;
    const auto start = std::chrono::steady_clock::now();
    out.waited = start - queued;
    const std::string_view bytes = media ? std::string_view(*media) : std::string_view();
    if (for_warudo) {
        out.media = is_mesh ? bridge_mesh(bytes) : bridge_image(bytes);
    } else if (is_mesh) {
        auto parsed = parse_json(bytes, 128);
        std::shared_ptr<const world::ContactProfile> profile;
        if (parsed.ok() && parsed->is_object()) {
            const auto preset = parsed->find("preset");
            if (preset != parsed->end() && preset->is_string()) {
                const auto& presets = contact::builtin_profiles();
                if (const auto it = presets.find(preset->get<std::string>()); it != presets.end()) profile = it->second;
            }
            // A preset that is not built in falls back on the mesh's own points.
            if (const auto positions = parsed->find("positions"); !profile && positions != parsed->end())
                profile = mesh_profile(*positions);
        }
        if (profile) out.media = PreparedThrowMedia{media, std::move(profile)};
        else out.media = Error::coded("invalid_mesh");
    } else {
        auto outline = opaque_outline(bytes);
        if (outline.ok()) out.media = PreparedThrowMedia{media, std::move(*outline)};
        else out.media = outline.error();
    }
    out.worked = std::chrono::steady_clock::now() - start;
    return out;
}

}  // namespace korvanel::throwing_sticker::warudo
