#include "throwing_sticker/assets/asset_library.h"

#include "core/ids.h"
#include "core/text.h"
#include "store/throwing_assets.h"
#include "throwing_sticker/assets/obj_mesh.h"
#include "throwing_sticker/assets/samples_table.h"
#include "throwing_sticker/media/image.h"
#include "throwing_sticker/settings/validate.h"
#include "throwing_sticker/state.h"

namespace korvanel::throwing_sticker::assets {

namespace {

// Decodes one code point; false for bytes that are not UTF-8.
bool name_is_clean(std::string_view name, std::size_t& count) {
    count = 0;
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        char32_t cp = 0;
        std::size_t len = 1;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead >> 5) == 0x6) {
            cp = lead & 0x1F;
            len = 2;
        } else if ((lead >> 4) == 0xE) {
            cp = lead & 0x0F;
            len = 3;
        } else {
            cp = lead & 0x07;
            len = 4;
        }
        for (std::size_t k = 1; k < len && i + k < name.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
        i += len;
        ++count;
    }
    return true;
}

}  // namespace

bool is_image_blob(std::string_view blob) { return blob.starts_with("\x89PNG\r\n\x1a\n"); }

Result<Json> list_assets(store::Store& store) {
    Json out = Json::array();
    for (const auto& s : kSamples) {
        out.push_back(Json{{"id", s.id}, {"name", s.name}, {"kind", s.kind}, {"builtin", true}});
    }
    KV_TRY(auto rows, store::list_throwing_assets(store));
    for (auto& row : rows) out.push_back(std::move(row));
    return out;
}

Result<std::shared_ptr<const std::string>> get_asset(store::Store& store, std::string_view id) {
    if (const auto* sample = find_sample(id)) {
        if (sample->kind == "image") return media::placeholder_png();
        return std::make_shared<const std::string>(write_sorted(Json{{"preset", id}}));
    }
    KV_TRY(auto bytes, store::throwing_asset_bytes(store, id));
    if (!bytes) return document::refused(kUnknownAsset);
    return std::make_shared<const std::string>(std::move(*bytes));
}

Status delete_asset(ThrowingStickerState& state, std::string_view id) {
    if (!is_uuid_text(id)) return document::refused(kBuiltinNotDeletable);
    auto data = state.lock();
    for (const auto& command : data->settings.chat.commands) {
        if (command.asset == id) return document::refused(kAssetInUse);
    }
    return store::delete_throwing_asset(state.store(), id);
}

Result<Json> validate_upload(store::Store& store, std::string_view name, std::string_view kind,
                             std::string_view bytes) {
    const std::string trimmed = text::trim_unicode(name);
    std::size_t characters = 0;
    if (!text::is_valid_utf8(trimmed) || !name_is_clean(trimmed, characters) || characters < 1 || characters > kNameMaxChars) {
        return document::refused(kNameInvalid);
    }
    std::string blob;
    if (kind == "image") {
        // The throw keeps only the first frame, but a picture damaged past
        // it is refused all the same: what the streamer chose is broken.
        KV_TRY_STATUS(media::check_picture(bytes));
        KV_TRY(auto png, media::decode_image(bytes));
        blob = *png;
    } else if (kind == "mesh") {
        KV_TRY(blob, obj_mesh_document(bytes));
    } else {
        return document::refused(kKindInvalid);
    }
    const std::string id = new_uuid_v4();
    KV_TRY_STATUS(store::throwing_assets::insert_asset(store, id, trimmed, kind, blob));
    return Json{{"id", id}, {"name", trimmed}, {"kind", kind}, {"bytes", blob.size()}};
}

}  // namespace korvanel::throwing_sticker::assets
