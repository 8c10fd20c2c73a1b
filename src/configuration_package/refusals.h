// The sentences a configuration package is refused with when its sizes add
// up beyond what a count holds. The package reader and checks use these
// constants and the front end's translations are generated from the list, so
// a sentence lives once.
#pragma once

#include <string_view>

#include "core/document_table.h"

namespace korvanel::configuration_package::refusals {

inline constexpr std::string_view kAssetSizeOverflow = "asset size overflow";
inline constexpr std::string_view kSizeOverflow = "size overflow";

inline constexpr document::Refusal kOverflow[] = {
    {"assetSizeOverflow", kAssetSizeOverflow},
    {"packageSizeOverflow", kSizeOverflow},
};

}  // namespace korvanel::configuration_package::refusals
