// The library of what a throw can carry besides emoji: four built-in samples
// that are never stored and up to 32 uploads (pictures kept as PNG, OBJ
// models kept as normalised triangle lists) in the settings database.
// Refusals are sentences for the streamer, passed on by the routes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::throwing_sticker {
class ThrowingStickerState;
}

namespace korvanel::throwing_sticker::assets {

inline constexpr std::string_view kUnknownAsset = "Vật không tồn tại.";
inline constexpr std::string_view kBuiltinNotDeletable = "Không thể xóa vật mẫu.";
inline constexpr std::string_view kAssetInUse = "Vật đang được dùng trong lệnh chat. Đổi hoặc xóa lệnh trước.";

// The samples (ball, pipe, bomb, spark) and then the uploads in upload order.
Result<Json> list_assets(store::Store& store);

// What a throw of this asset sends: a preset document {"preset":id} for the
// three sample meshes, the star for "spark", the stored blob otherwise.
Result<std::shared_ptr<const std::string>> get_asset(store::Store& store, std::string_view id);

// Refuses ids that are not UUIDs (the samples among them) and assets a chat
// command throws, enabled or not; the check and the delete hold the state
// lock so no command can take the asset up in between.
Status delete_asset(ThrowingStickerState& state, std::string_view id);

// Checks, converts and stores one upload ("image" or "mesh"); answers
// {id, name, kind, bytes}. Blocking: decodes pictures and parses models.
Result<Json> validate_upload(store::Store& store, std::string_view name, std::string_view kind,
                             std::string_view bytes);

// True for a blob stored by the image path (a PNG); the mesh path stores JSON.
bool is_image_blob(std::string_view blob);

}  // namespace korvanel::throwing_sticker::assets
