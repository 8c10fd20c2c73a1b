// The library of what a throw can carry besides emoji: four built-in samples
// that are never stored and up to 32 uploads (pictures kept as PNG, OBJ
// models kept as normalised triangle lists) in the settings database.
// Refusals are sentences for the streamer, passed on by the routes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/document_table.h"
#include "core/error.h"
#include "core/json.h"

namespace korvanel::store {
class Store;
}

namespace korvanel::throwing_sticker {
class ThrowingStickerState;
}

namespace korvanel::throwing_sticker::assets {

// The library's refusals, each under its own code, by which the page finds
// its words; the sentence is the program's own.
inline constexpr document::Refusal kUnknownAsset{"throwing_asset_unknown", "Vật không tồn tại."};
inline constexpr document::Refusal kBuiltinNotDeletable{"throwing_asset_builtin", "Không thể xóa vật mẫu."};
inline constexpr document::Refusal kAssetInUse{"throwing_asset_in_use",
                                               "Vật đang được dùng trong lệnh chat. Đổi hoặc xóa lệnh trước."};
// An upload's name in code points, without its outer white space.
inline constexpr std::size_t kNameMaxChars = 64;
inline constexpr document::Refusal kNameInvalid{"throwing_asset_name_invalid", "Tên vật cần 1–64 ký tự."};
static_assert(document::names(kNameInvalid.sentence, "1–", kNameMaxChars, " ký tự"));
inline constexpr document::Refusal kKindInvalid{"throwing_asset_kind_invalid",
                                                "Chỉ hỗ trợ PNG, WebP, JPG, GIF hoặc model OBJ."};
inline constexpr document::Refusal kRefusals[] = {kUnknownAsset, kBuiltinNotDeletable, kAssetInUse, kNameInvalid,
                                                  kKindInvalid};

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
