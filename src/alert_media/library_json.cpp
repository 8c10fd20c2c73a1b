/*
 * Turns the media library and its single assets into JSON and reads a library back from text or an
 * already parsed value. Both reading entry points open a reader on the document and share one
 * routine, which reads the assets first and then the two directories. Writing goes through
 * templates over the JSON type, so the ordered and the sorted form get the same keys and values
 * from one piece of code. Nothing here keeps state between calls.
 */
#include "alert_media/media.h"
#include "core/json.h"

namespace korvanel::alert_media {

namespace {

Result<AlertMediaAsset> read_asset(JsonReader& r) {
    AlertMediaAsset a;
    KV_TRY_STATUS(r.required("id", a.id));
    KV_TRY_STATUS(r.required("name", a.name));
    KV_TRY_STATUS(r.required("kind", a.kind));
    KV_TRY_STATUS(r.required("fileName", a.file_name));
    KV_TRY_STATUS(r.required("mimeType", a.mime_type));
    KV_TRY_STATUS(r.required("sizeBytes", a.size_bytes));
    KV_TRY_STATUS(r.optional("durationMs", a.duration_ms));
    KV_TRY_STATUS(r.required("createdAt", a.created_at));
    KV_TRY_STATUS(r.optional("source", a.source));
    KV_TRY_STATUS(r.finish());
    return a;
}

// The first asset that fails ends the read with its error, so a caller gets the whole list in
// document order or no library at all.
Result<AlertMediaLibrary> read_library(JsonReader& r) {
    AlertMediaLibrary library;
    KV_TRY(auto assets, r.record_list("assets", "AlertMediaAsset", false));
    for (auto& asset : assets) {
        KV_TRY(auto a, read_asset(asset));
        library.assets.push_back(std::move(a));
    }
    KV_TRY_STATUS(r.optional("imageDirectory", library.image_directory));
    KV_TRY_STATUS(r.optional("audioDirectory", library.audio_directory));
    KV_TRY_STATUS(r.finish());
    return library;
}

// The order of these assignments is the key order in an OrderedJson and so in to_text; Json sorts
// its keys whatever the order here.
template <typename J>
J asset_json(const AlertMediaAsset& a) {
    J o = J::object();
    o["id"] = a.id;
    o["name"] = a.name;
    o["kind"] = a.kind;
    o["fileName"] = a.file_name;
    o["mimeType"] = a.mime_type;
    o["sizeBytes"] = a.size_bytes;
    // Left out rather than written as null when there is no length; read_asset takes the key as
    // optional to match.
    if (a.duration_ms) o["durationMs"] = *a.duration_ms;
    o["createdAt"] = a.created_at;
    o["source"] = a.source;
    return o;
}

template <typename J>
J unusable_json(const UnusableMedia& u) {
    J o = J::object();
    o["id"] = u.file.id;
    o["name"] = u.file.name;
    o["kind"] = u.file.kind;
    o["fileName"] = u.file.file_name;
    o["sizeBytes"] = u.file.size_bytes;
    o["createdAt"] = u.file.created_at;
    o["source"] = u.file.source;
    // Both inner lists are pairs that start with a string, so the library builds an object with
    // two keys, not an array of arrays.
    o["reason"] = J{{"code", u.code}, {"message", u.message}};
    return o;
}

template <typename J>
J library_json(const AlertMediaLibrary& library) {
    J assets = J::array();
    for (const auto& a : library.assets) assets.push_back(asset_json<J>(a));
    J o = J::object();
    o["assets"] = std::move(assets);
    o["imageDirectory"] = library.image_directory;
    o["audioDirectory"] = library.audio_directory;
    // read_library asks for no such key, so these entries are output only.
    if (!library.unusable.empty()) {
        J unusable = J::array();
        for (const auto& u : library.unusable) unusable.push_back(unusable_json<J>(u));
        o["unusable"] = std::move(unusable);
    }
    return o;
}

}  // namespace

Result<AlertMediaLibrary> read_media_library(std::string_view text) {
    KV_TRY(auto doc, parse_json_document(text, 128));
    KV_TRY(auto r, JsonReader::open(doc, "AlertMediaLibrary"));
    return read_library(r);
}

Result<AlertMediaLibrary> read_media_library_value(const Json& value) {
    KV_TRY(auto r, JsonReader::open(value, "AlertMediaLibrary"));
    return read_library(r);
}

std::string to_text(const AlertMediaLibrary& library) { return write_ordered(library_json<OrderedJson>(library)); }
OrderedJson to_ordered_json(const AlertMediaLibrary& library) { return library_json<OrderedJson>(library); }
Json to_json(const AlertMediaLibrary& library) { return library_json<Json>(library); }
OrderedJson to_ordered_json(const AlertMediaAsset& asset) { return asset_json<OrderedJson>(asset); }
Json to_json(const AlertMediaAsset& asset) { return asset_json<Json>(asset); }

}  // namespace korvanel::alert_media
