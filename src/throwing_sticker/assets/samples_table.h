// The four samples a throw can carry without an upload, in the library's
// order: the listing, a throw's bytes, an asset's kind and the chat
// commands' check of an asset all read this one table, and the dashboard's
// copy of the ids (which it names in the page's language) is generated from
// it. The names are the listing's, in the program's own Vietnamese.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace korvanel::throwing_sticker::assets {

struct Sample {
    std::string_view id;
    std::string_view name;
    // "mesh": a preset shape sent as {"preset": id}; "image": the star picture.
    std::string_view kind;
};

inline constexpr std::array<Sample, 4> kSamples{{
    {"ball", "Bóng", "mesh"},
    {"pipe", "Ống", "mesh"},
    {"bomb", "Bom đồ chơi", "mesh"},
    {"spark", "Ngôi sao", "image"},
}};

// The sample with this id, or nullptr for any other id.
constexpr const Sample* find_sample(std::string_view id) {
    const auto* it = std::find_if(kSamples.begin(), kSamples.end(), [&](const Sample& s) { return s.id == id; });
    return it == kSamples.end() ? nullptr : it;
}

}  // namespace korvanel::throwing_sticker::assets
