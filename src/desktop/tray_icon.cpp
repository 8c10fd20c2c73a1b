#include <cmath>
#include <cstdint>
#include <vector>

#include "desktop/sni_tray.h"

namespace korvanel::desktop {
namespace {

// A clock face: an orange disc with two white hands. Drawn in code so that
// every size a tray host asks for is sharp without shipping image files.
constexpr std::uint8_t kDisc[3] = {0xF0, 0x6A, 0x1C};
constexpr int kSamples = 4;  // per axis, for smooth edges

enum class Ink { none, disc, hand };

Ink ink_at(double x, double y) {
    // Unit square coordinates, centre at (0.5, 0.5).
    const double dx = x - 0.5;
    const double dy = y - 0.5;
    if (dx * dx + dy * dy > 0.46 * 0.46) return Ink::none;
    const double half_width = 0.055;
    const bool minute_hand = std::fabs(dx) <= half_width && dy <= half_width && dy >= -0.34;
    const bool hour_hand = std::fabs(dy) <= half_width && dx >= -half_width && dx <= 0.24;
    return minute_hand || hour_hand ? Ink::hand : Ink::disc;
}

}  // namespace

std::vector<std::uint8_t> tray_icon_argb(int size) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4, 0);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            int disc = 0;
            int hand = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double x = (px + (sx + 0.5) / kSamples) / size;
                    const double y = (py + (sy + 0.5) / kSamples) / size;
                    const Ink ink = ink_at(x, y);
                    disc += ink == Ink::disc;
                    hand += ink == Ink::hand;
                }
            }
            const int total = kSamples * kSamples;
            const int covered = disc + hand;
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(py) * size + px) * 4];
            if (covered == 0) continue;
            // Colour of the covered part, then alpha by coverage.
            p[0] = static_cast<std::uint8_t>(255 * covered / total);
            for (int c = 0; c < 3; ++c) {
                p[1 + c] = static_cast<std::uint8_t>((kDisc[c] * disc + 255 * hand) / covered);
            }
        }
    }
    return pixels;
}

}  // namespace korvanel::desktop
