// The store's side of the throwing sticker's asset library: the uploaded
// images and meshes in `throwing_assets`. Which assets may be deleted, and
// what an upload must look like, is the library's business; the store only
// keeps the library within its count and size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace korvanel::store {

class Store;

// The blob of the asset, none when no row has this id.
Result<std::optional<std::string>> throwing_asset_bytes(Store& store, std::string_view id);
// One listing entry per row in upload order, without reading the blobs.
Result<std::vector<Json>> list_throwing_assets(Store& store);
// Deleting an id that is not stored is no error.
Status delete_throwing_asset(Store& store, std::string_view id);
// The kind the asset was stored as, none when no row has this id or its kind
// is not text.
Result<std::optional<std::string>> throwing_asset_kind(Store& store, std::string_view id);

namespace throwing_assets {

inline constexpr std::size_t kMaxAssets = 32;
inline constexpr std::int64_t kMaxTotalBytes = 33'554'432;
inline constexpr std::string_view kLibraryFull = "Thư viện đã đầy (32 vật / 32 MB). Xóa vật không dùng rồi thử lại.";

// Counts the library and inserts in one immediate transaction, so two
// uploads at once cannot both take the last place. A full library is the
// error "throwing_asset_library_full" with the sentence above.
Status insert_asset(Store& store, std::string_view id, std::string_view name, std::string_view kind,
                    std::string_view blob);

// {id, name, kind, bytes} of one row of the listing query.
Json list_row_json(std::string id, std::string name, std::string kind, std::int64_t bytes);

}  // namespace throwing_assets

}  // namespace korvanel::store
