/*
 * Draws an impact burst in software and encodes it as a transparent GIF. render_burst derives a
 * seed from the variant, makes the particles, paints one canvas per frame and passes the canvases
 * to the encoder; finished GIFs stay in a small cache behind one mutex. Shapes use coordinates
 * from -1 to 1 with y pointing down. Blending works with partial alpha until the end of a frame,
 * when dithering leaves pixels fully opaque or fully clear, as the encoder needs them. A text hash
 * and a picker of outermost mesh vertices stand apart from this path.
 */
#include "throwing_sticker/impact_effect/art.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <compare>
#include <deque>
#include <limits>
#include <mutex>
#include <numbers>

#include <gif_lib.h>

#include "core/text.h"
#include "throwing_sticker/settings/validate.h"

namespace korvanel::throwing_sticker {

// FNV-1a in 32 bits, fed with UTF-16 code units decoded from the UTF-8 input instead of bytes.
// Plain ASCII gives the same value as the byte-wise form, and empty text gives the starting
// constant.
std::uint32_t impact_effect::seed_hash(std::string_view text) {
    std::uint32_t h = 2166136261u;
    auto unit = [&](std::uint32_t u) { h = (h ^ u) * 16777619u; };
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
        std::uint32_t cp = 0xfffd;
        bool whole = len > 0 && i + len <= text.size();
        if (whole) {
            cp = len == 1 ? b : b & (0x7f >> len);
            for (std::size_t k = 1; k < len; ++k) {
                const auto c = static_cast<unsigned char>(text[i + k]);
                if ((c & 0xc0) != 0x80) whole = false;
                cp = (cp << 6) | (c & 0x3f);
            }
        }
        // A broken sequence counts as one replacement character, as a
        // browser decoding the same bytes would show it.
        if (!whole) {
            cp = 0xfffd;
            i += 1;
        } else {
            i += len;
        }
        // Code points above 0xffff are hashed as a surrogate pair: 0x1f600 becomes 0xd83d, then
        // 0xde00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xd800 + (cp >> 10));
            unit(0xdc00 + (cp & 0x3ff));
        } else {
            unit(cp);
        }
    }
    return h;
}

namespace impact_effect::art {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// Frame f shows progress f / 18, so 19 frames run from 0 to exactly 1.
constexpr int kFrames = 19;
constexpr int kGifSide = 400;
constexpr std::size_t kGifLimit = 1'048'576;
constexpr std::size_t kCacheLimit = 16;

double frac(std::uint32_t l, std::uint32_t a, std::uint32_t b) {
    return static_cast<double>(static_cast<std::uint32_t>(l * a + b)) / 4294967296.0;
}

// Converting NaN or an out-of-range double to an integer is undefined in C++, so NaN becomes 0 and
// the rest is pinned to the limits first.
std::int32_t saturated_floor(double v) {
    if (std::isnan(v)) return 0;
    const double f = std::floor(v);
    if (f <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(f);
}

double hash(std::uint32_t v) {
    v = (v ^ (v >> 13)) * 1274126177u;
    return static_cast<double>(v ^ (v >> 16)) / 4294967295.0;
}

double smooth(double n) { return n * n * (3 - 2 * n); }

Colour mix(Colour from, Colour to, double k) {
    auto one = [&](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(a + (b - a) * k), 0L, 255L));
    };
    return {one(from.r, to.r), one(from.g, to.g), one(from.b, to.b)};
}

Colour scaled(Colour c, double k) { return mix(Colour{}, c, k); }

double centre(int index) { return (index + 0.5) / 100 - 1; }
int pixel_of(double coordinate) { return static_cast<int>(std::floor(100 * (coordinate + 1))); }
int clamp_pixel(int p) { return std::clamp(p, 0, Canvas::kSide - 1); }

// Even-odd rule: counts the edges crossed by a ray towards larger x. The one-sided comparison with
// y skips level edges, which would divide by zero, and counts a vertex where the outline passes
// through the ray just once.
bool inside(double x, double y, const std::vector<std::pair<double, double>>& polygon) {
    bool in = false;
    const std::size_t n = polygon.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto [x1, y1] = polygon[i];
        const auto [x2, y2] = polygon[(i + 1) % n];
        if ((y1 > y) != (y2 > y) && x < x1 + (y - y1) * (x2 - x1) / (y2 - y1)) in = !in;
    }
    return in;
}

// Stamps one 96 by 96 cloud tile as a turned rectangle with half sides a and b. It walks a box
// that holds the rectangle at any angle, turns each pixel centre back into tile coordinates u and
// v, and skips what falls outside. A box wholly off the canvas collapses onto border pixels, which
// the same test discards.
void draw_sprite(Canvas& canvas, double cx, double cy, double length, double width, double turn, std::uint64_t sprite,
                 Colour colour, double opacity, bool smoke) {
    const double a = 0.65 * length, b = 0.65 * width;
    if (!(a > 0) || !(b > 0)) return;
    const double half = std::hypot(a, b);
    const auto& texture = cloud_texture();
    const double c = std::cos(turn), s = std::sin(turn);
    const int x0 = clamp_pixel(pixel_of(cx - half)), x1 = clamp_pixel(pixel_of(cx + half));
    const int y0 = clamp_pixel(pixel_of(cy - half)), y1 = clamp_pixel(pixel_of(cy + half));
    for (int row = y0; row <= y1; ++row) {
        for (int column = x0; column <= x1; ++column) {
            const double dx = centre(column) - cx, dy = centre(row) - cy;
            const double u = (dx * c + dy * s) / a, v = (dy * c - dx * s) / b;
            if (!(std::abs(u) < 1 && std::abs(v) < 1)) continue;
            const int tc = std::min(static_cast<int>(std::floor(48 * (1 + u))), 95);
            const int tr = std::min(static_cast<int>(std::floor(48 * (1 + v))), 95);
            const auto& texel = texture[static_cast<std::size_t>(sprite % 4) * 9216 + static_cast<std::size_t>(tr) * 96 +
                                        static_cast<std::size_t>(tc)];
            const double brightness = smoke ? texel.shade : 0.65 + 0.35 * texel.shade;
            blend_pixel(canvas, column, row, scaled(colour, brightness), texel.density * opacity);
        }
    }
}

// Paints one moment h, from 0 to 1, of the burst. The order matters: later shapes cover earlier
// ones, and the dithering at the end destroys the partial alpha that blending needs. The particle
// list must not be empty, as its first entry also shapes the ring and the flash.
void draw_frame(Canvas& canvas, double h, const std::vector<BurstParticle>& particles, double drift, Colour colour) {
    const double j = particles[0].angle;
    // Ring.
    const double r0 = (1 - std::pow(1 - h, 3)) * 0.94 + 0.08;
    // The ring reaches full strength by h = 0.025 at the earliest and is gone at 0.62, so it shows
    // in frames 1 to 11 (11 / 18 is about 0.61).
    const double strength = std::pow(std::max(1 - h / 0.62, 0.0), 1.35) * std::min(h / 0.025, 1.0);
    if (strength > 0) {
        const int lo = clamp_pixel(static_cast<int>(std::floor(100 * (1 - r0 - 0.1))));
        const int hi = clamp_pixel(static_cast<int>(std::floor(100 * (1 + r0 + 0.1))));
        const double phi = 0.25 * j, q = 0.68 + 0.2 * particles[0].shade;
        const struct {
            double width, opacity;
            Colour colour;
        } layers[] = {{0.12, 0.1, colour}, {0.048, 0.3, colour}, {0.016, 0.38, Colour{255, 228, 173}}};
        for (int row = lo; row <= hi; ++row) {
            for (int column = lo; column <= hi; ++column) {
                const double x = centre(column), y = centre(row);
                const double X = x * std::cos(phi) + y * std::sin(phi);
                const double Y = (y * std::cos(phi) - x * std::sin(phi)) / q;
                const double theta = std::atan2(Y, X), d = std::hypot(X, Y);
                // The waves multiply the angle by whole numbers, so the outline closes without a
                // seam where atan2 jumps from pi to -pi.
                const double a = std::sin(3 * theta + j);
                const double n = smooth(std::clamp(
                    (0.52 * a + 0.31 * std::sin(7 * theta - 1.7 * j) + 0.17 * std::sin(11 * theta + 2 * j) + 0.12) / 0.6,
                    0.0, 1.0));
                const double radius =
                    r0 * (1 + 0.065 * a + 0.032 * std::sin(9 * theta - 2 * j) + 0.014 * std::sin(15 * theta + j));
                const double k = 0.65 + 0.35 * std::pow(std::sin(5 * theta + j), 2);
                for (const auto& layer : layers) {
                    const double hw = (1 - 0.7 * h) * layer.width * k * 0.5;
                    // Distance to the band's edge in canvas pixels, for a soft edge one pixel
                    // wide: 0.5 on the edge itself, 1 from half a pixel inside.
                    const double coverage = std::clamp(0.5 + 100 * (hw - std::abs(d - radius)), 0.0, 1.0);
                    blend_pixel(canvas, column, row, layer.colour, layer.opacity * strength * coverage * n);
                }
            }
        }
    }
    // Particles.
    const Colour hot = mix(colour, Colour{255, 248, 216}, 0.83);
    // At h = 1 the ring and the flash have faded too, so nothing is drawn into the last frame.
    if (h < 1) {
        for (std::size_t i = 0; i < particles.size(); ++i) {
            const auto& p = particles[i];
            if (h < p.delay) continue;
            const double t = std::max(h - p.delay, 0.0);
            const double tau = std::clamp(t / p.life, 0.0, 1.0);
            if (tau >= 1) continue;
            const bool spark = p.kind == 2;
            // e is the share of speed left after drag, so the outward path levels off at p.speed.
            // A positive g pulls kind 2 down; the negative one lets the other kinds rise.
            const double e = std::exp(-(spark ? 3.4 : 4.5) * t);
            const double g = spark ? 0.28 : -0.23;
            const double x = p.speed * std::cos(p.angle) * (1 - e) + drift * t * t;
            const double y = p.speed * std::sin(p.angle) * (1 - e) + g * t * t;
            const double cx = 0.65 * x, cy = 0.65 * y;
            const bool smoke = p.kind == 0;
            const double opacity = std::pow(1 - tau, smoke ? 0.65 : 1.3) * std::min(t / 0.045, 1.0) * (smoke ? 0.78 : 1.0);
            // Particles from index 35 are kind 2 and move like sparks, but are drawn as tumbling
            // chips. This test must stay ahead of the spark branch, which would otherwise take
            // them.
            if (i >= 35) {
                constexpr std::array<std::pair<double, double>, 4> kCorners{{{1, -0.3}, {0.2, 0.75}, {-0.65, 0.5}, {-0.7, -0.65}}};
                const double turn = 5.7 * p.spin * t + p.angle, c = std::cos(turn), s = std::sin(turn);
                std::vector<std::pair<double, double>> quad;
                for (const auto& [qx, qy] : kCorners) {
                    const double sx = qx * 1.15 * p.size, sy = qy * 1.15 * p.size;
                    quad.emplace_back(cx + sx * c - sy * s, cy + sx * s + sy * c);
                }
                fill_polygon(canvas, quad, p.shade > 0.5 ? colour : Colour{113, 81, 58}, opacity);
                fill_polygon(canvas, {quad.front(), quad.back(), {cx, cy}}, Colour{255, 225, 163}, 0.7 * opacity);
            } else if (spark) {
                const double length = p.size * (7 * (1 - tau) + 2.5);
                const double ex = std::exp(-3.4 * t);
                // The streak points along the velocity, the derivative of x and y above: 3.4
                // repeats the spark's drag and 0.56 is twice its g of 0.28. Change them together.
                const double turn = std::atan2(3.4 * p.speed * std::sin(p.angle) * ex + 0.56 * t,
                                               3.4 * p.speed * std::cos(p.angle) * ex + 2 * drift * t);
                draw_sprite(canvas, cx, cy, length, 0.65 * p.size, turn, p.sprite, hot, opacity, false);
            } else {
                const double length = p.size * (1.6 * (1 - e) + 0.55);
                Colour tint = smoke ? (p.shade > 0.45 ? mix(colour, Colour{116, 103, 91}, 0.8)
                                                      : mix(colour, Colour{46, 43, 49}, 0.94))
                                    : (tau >= 0.35 ? colour : hot);
                draw_sprite(canvas, cx, cy, length, length * p.aspect, p.spin * t + p.angle, p.sprite, tint, opacity, smoke);
            }
        }
    }
    // Flash.
    const double s = 0.1 + 0.09 * std::sin(std::min(h / 0.3, 1.0) * std::numbers::pi);
    // The flash swells from a scale of 0.1 to 0.19 at h = 0.15 and has faded out at 0.3.
    fill_polygon(canvas, blob_outline(s, j, 0, 24), Colour{255, 249, 233}, std::max(1 - h / 0.3, 0.0));
    // Ordered dithering: GIF has no partial transparency.
    constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    for (int row = 0; row < Canvas::kSide; ++row) {
        for (int column = 0; column < Canvas::kSide; ++column) {
            auto* px = &canvas.rgba[(static_cast<std::size_t>(row) * Canvas::kSide + column) * 4];
            // Thresholds run from about 0.03 to 0.97, so alpha 0 is always dropped and 255 always
            // kept. An alpha of 128 keeps the cells with m up to 7, half of each 4 by 4 block.
            const double m = kBayer[row % 4][column % 4];
            if (px[3] / 255.0 < (m + 0.5) / 16) px[0] = px[1] = px[2] = px[3] = 0;
            else px[3] = 255;
        }
    }
}

// The output callback of giflib: UserData is the string given to EGifOpen. Returning anything but
// n would count as a write error.
int gif_write(GifFileType* gif, const GifByteType* data, int n) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return n;
}

// A palette of at most 255 colours by popularity over 4-bit buckets; index 0
// is transparent.
struct Palette {
    std::array<GifColorType, 256> colours{};
    std::array<std::uint8_t, 4096> index{};
};

// Groups visible pixels by the top four bits of each channel, so (255, 228, 173) falls into bucket
// 0xfea. The 255 fullest buckets get an entry with the average of their pixels; any others borrow
// the nearest entry. encode_gif must build its key the same way.
Palette palette_for(const Canvas& canvas) {
    std::array<std::uint32_t, 4096> count{};
    std::array<std::array<std::uint64_t, 3>, 4096> sum{};
    for (std::size_t i = 0; i < canvas.rgba.size(); i += 4) {
        if (canvas.rgba[i + 3] == 0) continue;
        const unsigned key = (canvas.rgba[i] >> 4) << 8 | (canvas.rgba[i + 1] >> 4) << 4 | (canvas.rgba[i + 2] >> 4);
        ++count[key];
        for (int c = 0; c < 3; ++c) sum[key][c] += canvas.rgba[i + c];
    }
    std::vector<unsigned> used;
    for (unsigned k = 0; k < 4096; ++k) {
        if (count[k] > 0) used.push_back(k);
    }
    // Stable, so equally full buckets stay in numeric order and the same canvas gives the same
    // palette.
    std::stable_sort(used.begin(), used.end(), [&](unsigned a, unsigned b) { return count[a] > count[b]; });
    Palette p;
    const std::size_t kept = std::min<std::size_t>(used.size(), 255);
    for (std::size_t i = 0; i < kept; ++i) {
        const unsigned k = used[i];
        p.colours[i + 1] = GifColorType{static_cast<GifByteType>(sum[k][0] / count[k]),
                                        static_cast<GifByteType>(sum[k][1] / count[k]),
                                        static_cast<GifByteType>(sum[k][2] / count[k])};
        p.index[k] = static_cast<std::uint8_t>(i + 1);
    }
    for (std::size_t i = kept; i < used.size(); ++i) {
        const unsigned k = used[i];
        const double r = double(sum[k][0]) / count[k], g = double(sum[k][1]) / count[k], b = double(sum[k][2]) / count[k];
        double best = std::numeric_limits<double>::max();
        for (std::size_t e = 1; e <= kept; ++e) {
            const auto& c = p.colours[e];
            const double d = (c.Red - r) * (c.Red - r) + (c.Green - g) * (c.Green - g) + (c.Blue - b) * (c.Blue - b);
            if (d < best) best = d, p.index[k] = static_cast<std::uint8_t>(e);
        }
    }
    return p;
}

// The bytes gather in out through gif_write, and are complete only once EGifCloseFile has written
// the trailer. No looping extension is written, so the animation plays once. A failed step closes
// the handle to release it before the error is returned.
Result<std::string> encode_gif(const std::vector<Canvas>& frames) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gif_write, &error);
    if (!gif) return Error("gif_encode_failed", GifErrorString(error));
    auto fail = [&](const char* what) -> Result<std::string> {
        int ignored = 0;
        EGifCloseFile(gif, &ignored);
        return Error("gif_encode_failed", what);
    };
    EGifSetGifVersion(gif, true);
    if (EGifPutScreenDesc(gif, kGifSide, kGifSide, 8, 0, nullptr) == GIF_ERROR) return fail("screen");
    std::vector<GifPixelType> line(kGifSide);
    for (const auto& frame : frames) {
        const Palette palette = palette_for(frame);
        GraphicsControlBlock gcb{};
        // Clears the frame before the next one; otherwise its pixels would show through where the
        // next frame is transparent.
        gcb.DisposalMode = DISPOSE_BACKGROUND;
        gcb.UserInputFlag = false;
        gcb.DelayTime = 25 / 10;  // milliseconds to hundredths, rounded down
        gcb.TransparentColor = 0;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR) return fail("extension");
        // giflib accepts only a power of two here, so the full table is passed even when few
        // entries are used. EGifPutImageDesc makes its own copy, so the map can be freed at once,
        // ahead of the error check.
        ColorMapObject* map = GifMakeMapObject(256, palette.colours.data());
        if (!map) return fail("colour map");
        const bool described = EGifPutImageDesc(gif, 0, 0, kGifSide, kGifSide, false, map) != GIF_ERROR;
        GifFreeMapObject(map);
        if (!described) return fail("image");
        for (int row = 0; row < kGifSide; ++row) {
            for (int column = 0; column < kGifSide; ++column) {
                // Halving the indexes doubles the picture: output column 7, row 5 reads canvas
                // column 3, row 2.
                const auto* px = &frame.rgba[(static_cast<std::size_t>(row / 2) * Canvas::kSide + column / 2) * 4];
                line[static_cast<std::size_t>(column)] =
                    px[3] == 0 ? 0 : palette.index[(px[0] >> 4) << 8 | (px[1] >> 4) << 4 | (px[2] >> 4)];
            }
            if (EGifPutLine(gif, line.data(), kGifSide) == GIF_ERROR) return fail("line");
        }
    }
    if (EGifCloseFile(gif, &error) == GIF_ERROR) return Error("gif_encode_failed", GifErrorString(error));
    return out;
}

struct CacheEntry {
    std::string colour;
    std::uint32_t variant = 0;
    std::shared_ptr<const std::string> gif;
};
std::mutex cache_mutex;
std::deque<CacheEntry> cache;

}  // namespace

// Blends the hashes of the four lattice points around (x, y) with smoothstep weights. At whole
// coordinates the result is that point's own hash, so neighbouring cells meet without a step.
// Lattice numbers wrap at 32 bits, which lets negative coordinates work too.
double value_noise(double x, double y, std::uint32_t seed) {
    const std::int32_t ix = saturated_floor(x), iy = saturated_floor(y);
    const double fx = x - ix, fy = y - iy;
    const std::uint32_t base =
        static_cast<std::uint32_t>(iy) * 668265263u + static_cast<std::uint32_t>(ix) * 374761393u + seed * 144269u;
    // The offsets are the x factor, the y factor and their sum (374761393 + 668265263 =
    // 1043026656), so adjoining cells compute the same hash for a corner they share.
    const double c00 = hash(base), c10 = hash(base + 374761393u), c01 = hash(base + 668265263u),
                 c11 = hash(base + 1043026656u);
    const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    return c00 + (c10 - c00) * sx + (c01 - c00) * sy + (c11 - c10 - c01 + c00) * sx * sy;
}

// Four tiles of 96 by 96 texels, built on the first call; concurrent first calls wait for it, as
// C++ guarantees for local statics. Entry i belongs to tile i / 9216 and runs row by row, the
// layout draw_sprite indexes.
const std::vector<CloudTexel>& cloud_texture() {
    static const std::vector<CloudTexel> texels = [] {
        std::vector<CloudTexel> out(36864);
        for (std::uint32_t i = 0; i < out.size(); ++i) {
            const std::uint32_t c = i % 96, r = (i / 96) % 96, k = i / 9216, g = 137 * k;
            const double u = ((c + 0.5) / 96) * 2 - 1, v = ((r + 0.5) / 96) * 2 - 1;
            const double p = u + (value_noise(2 * u + 8, 2 * v + 8, g + 17) - 0.5) * 0.3;
            const double q = v + (value_noise(2 * u + 21, 2 * v + 9, g + 20) - 0.5) * 0.3;
            const double b = 0.56 * value_noise(3 * p + 11, 3 * q + 11, g + 17) +
                             0.28 * value_noise(7 * p + 31, 7 * q + 31, g + 18) +
                             0.11 * value_noise(15 * p + 51, 15 * q + 51, g + 19) +
                             0.05 * value_noise(31 * p + 71, 31 * q + 71, g + 20);
            // Stays 1 out to a radius of about 0.63, then falls to 0 at radius 1, which rounds off
            // the cloud.
            const double cc = std::clamp((1 - std::hypot(p, q)) * 2.7, 0.0, 1.0);
            const double d = std::clamp((b - 0.29) * 2.6, 0.0, 1.0);
            out[i] = {d * cc * cc, std::clamp(1.15 * b - 0.18 * v, 0.0, 1.0) * 0.62 + 0.38};
        }
        return out;
    }();
    return texels;
}

// Makes particles first to end - 1. The draws are nine successive steps of one linear congruential
// generator, each computed straight from l with its own factor and offset (389569705 is 1664525
// squared modulo 2^32). The ninth becomes the new state, so two calls over adjoining ranges that
// share the state give the same particles as one call.
std::vector<BurstParticle> burst_particles(std::uint32_t& state, std::uint32_t first, std::uint32_t end) {
    std::vector<BurstParticle> out;
    out.reserve(end > first ? end - first : 0);
    for (std::uint32_t i = first; i < end; ++i) {
        const std::uint32_t l = state;
        BurstParticle p;
        p.kind = i <= 13 ? 0 : i <= 23 ? 1 : 2;
        p.angle = frac(l, 1664525u, 1013904223u) * kTwoPi;
        const double speed = frac(l, 389569705u, 1196435762u);
        p.speed = p.kind == 2 ? 0.5 + 0.48 * speed : 0.12 + 0.38 * speed;
        const double size = frac(l, 0xaf490a95u, 0xd1ccf6e9u);
        p.size = p.kind == 2 ? 0.006 + 0.012 * size : 0.14 + 0.18 * size;
        p.aspect = 0.65 + 0.9 * frac(l, 158984081u, 0xaaf95334u);
        p.spin = (frac(l, 0xaa9d885du, 1649599747u) - 0.5) * 2;
        p.delay = frac(l, 0xbf69fab9u, 0x9f2ec686u) * (p.kind == 0 ? 0.13 : 0.065);
        const double life = frac(l, 0x6e587165u, 0x57fe6c2du);
        p.life = p.kind == 0 ? 0.78 + 0.22 * life : p.kind == 1 ? 0.24 + 0.38 * life : 0.32 + 0.65 * life;
        p.sprite = static_cast<std::uint64_t>(std::floor(4 * frac(l, 0xea890021u, 0xa3d95fa8u)));
        const std::uint32_t next = l * 0x823b27adu + 0x81fdbee7u;
        p.shade = next / 4294967296.0;
        state = next;
        out.push_back(p);
    }
    return out;
}

// Points of a wavy circle, 24 to a full turn, with a radius within 17 % of the scale. The range 0
// to 24 gives the closed shape without repeating the first point, since fill_polygon joins the
// last to the first.
std::vector<std::pair<double, double>> blob_outline(double scale, double phase, std::uint32_t first, std::uint32_t end) {
    std::vector<std::pair<double, double>> out;
    out.reserve(end > first ? end - first : 0);
    for (std::uint32_t i = first; i < end; ++i) {
        const double theta = (i / 24.0) * kTwoPi;
        const double r = (1 + 0.1 * std::sin(3 * theta + phase) + 0.07 * std::sin(7 * theta - phase)) * scale;
        out.emplace_back(std::cos(theta) * r, std::sin(theta) * r);
    }
    return out;
}

// Lays a colour of opacity o over the pixel; stored colours are not multiplied by alpha, so at o =
// 0.5 an empty pixel takes the full colour with alpha 128. Column and row are not checked: callers
// must clip to the canvas first.
void blend_pixel(Canvas& canvas, int column, int row, Colour colour, double o) {
    auto* px = &canvas.rgba[(static_cast<std::size_t>(row) * Canvas::kSide + static_cast<std::size_t>(column)) * 4];
    const double ad = px[3] / 255.0;
    const double out = (1 - o) * ad + o;
    // Old and new are both fully clear here, and the division by out below would be 0 / 0.
    if (!(out > 0)) return;
    auto channel = [&](std::uint8_t c, std::uint8_t target) {
        return static_cast<std::uint8_t>(std::clamp(std::lround((c * ad * (1 - o) + target * o) / out), 0L, 255L));
    };
    px[0] = channel(px[0], colour.r);
    px[1] = channel(px[1], colour.g);
    px[2] = channel(px[2], colour.b);
    px[3] = static_cast<std::uint8_t>(std::clamp(std::lround(255 * out), 0L, 255L));
}

void fill_polygon(Canvas& canvas, const std::vector<std::pair<double, double>>& points, Colour colour, double opacity) {
    if (!(opacity > 0) || points.empty()) return;
    // Starting from the opposite borders leaves the box empty for a shape off to the right or
    // below: min_x stays 1, so x0 is 200, past the last column.
    double min_x = 1, max_x = -1, min_y = 1, max_y = -1;
    for (const auto& [x, y] : points) {
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
    const int x0 = std::max(pixel_of(min_x), 0), x1 = std::min(pixel_of(max_x), Canvas::kSide - 1);
    const int y0 = std::max(pixel_of(min_y), 0), y1 = std::min(pixel_of(max_y), Canvas::kSide - 1);
    for (int row = y0; row <= y1; ++row) {
        for (int column = x0; column <= x1; ++column) {
            if (inside(centre(column), centre(row), points)) blend_pixel(canvas, column, row, colour, opacity);
        }
    }
}

// The picture depends only on the lowercased colour and the variant modulo 4, so equal requests
// share one string, and callers keep theirs after it leaves the cache. A failure is not cached;
// the next request tries again.
Result<std::shared_ptr<const std::string>> render_burst(const ImpactEffect& effect, std::uint32_t variant) {
    KV_TRY_STATUS(impact_effect::validate(effect));
    const std::string lowered = korvanel::text::ascii_lower(effect.color);
    variant %= 4;
    // Held for the whole render: a second request for the same burst waits
    // and then finds it drawn.
    std::lock_guard lock(cache_mutex);
    for (const auto& entry : cache) {
        if (entry.colour == lowered && entry.variant == variant) return entry.gif;
    }
    std::string_view hex = std::string_view(lowered).substr(lowered.empty() ? 0 : 1);
    if (!hex.empty() && hex.front() == '+') hex.remove_prefix(1);
    std::uint32_t rgb = 0;
    const auto parsed = std::from_chars(hex.data(), hex.data() + hex.size(), rgb, 16);
    // from_chars stops quietly at the first character that is no hexadecimal digit, so the end
    // pointer must have reached the end of the text.
    if (hex.empty() || parsed.ec != std::errc() || parsed.ptr != hex.data() + hex.size()) {
        return Error("impact_color_invalid", "the colour is not a hexadecimal number: " + effect.color);
    }
    const Colour colour{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                        static_cast<std::uint8_t>(rgb)};
    const std::uint32_t seed = variant * 296471587u + 1042201148u;
    std::uint32_t state = seed;
    const auto particles = burst_particles(state, 0, 42);
    // Sideways drift between -0.17 and 0.17: variant 0 has the seed 1042201148 and drifts by about
    // -0.087, to the left.
    const double drift = (seed / 4294967296.0 - 0.5) * 0.34;
    std::vector<Canvas> frames(kFrames);
    for (int f = 0; f < kFrames; ++f) draw_frame(frames[static_cast<std::size_t>(f)], f / 18.0, particles, drift, colour);
    KV_TRY(std::string gif, encode_gif(frames));
    if (gif.size() >= kGifLimit) return Error("impact_animation_too_large", "impact_animation_too_large");
    auto shared = std::make_shared<const std::string>(std::move(gif));
    // Drops the entry inserted first, not the one unused longest: a hit does not move its entry.
    if (cache.size() >= kCacheLimit) cache.pop_front();
    cache.push_back({std::move(lowered), variant, shared});
    return shared;
}

std::size_t cached_bursts_for_tests() {
    std::lock_guard lock(cache_mutex);
    return cache.size();
}

}  // namespace impact_effect::art

// For each direction numbered first to end - 1, returns the vertex lying farthest along it, so a
// vertex may appear several times. Directions follow a golden-angle spiral: 0 to 63 cover the
// whole sphere, with y going from 0.984 to -0.984. No vertices give an empty result.
std::vector<world::Vec3> contact::support_points(const std::vector<world::Vec3>& vertices, std::uint32_t first,
                                                 std::uint32_t end) {
    std::vector<world::Vec3> out;
    if (vertices.empty()) return out;
    out.reserve(end > first ? end - first : 0);
    for (std::uint32_t i = first; i < end; ++i) {
        const double y = 1 - (i + 0.5) / 32;
        // From index 64 on y falls below -1, and the max keeps the root from becoming NaN.
        const double rho = std::sqrt(std::max(0.0, 1 - y * y));
        const double theta = i * 2.399963229728653;
        const world::Vec3 d{std::cos(theta) * rho, y, std::sin(theta) * rho};
        std::size_t best = 0;
        double best_dot = -std::numeric_limits<double>::infinity();
        for (std::size_t v = 0; v < vertices.size(); ++v) {
            const double dot = vertices[v].x * d.x + vertices[v].y * d.y + vertices[v].z * d.z;
            // strong_order ranks NaN and signed zeros too, so the choice is always defined; on a
            // tie the later vertex wins.
            if (v == 0 || std::strong_order(dot, best_dot) >= 0) best = v, best_dot = dot;
        }
        out.push_back(vertices[best]);
    }
    return out;
}

}  // namespace korvanel::throwing_sticker
