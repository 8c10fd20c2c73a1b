// The embedded front end: the router's fallback for every path that no route
// claims. Client-side routes (no "." in their last segment) get index.html.
#include <zlib.h>

#include <algorithm>

#include "core/text.h"
#include "server/embedded_assets.h"
#include "server/handlers.h"

namespace korvanel::server {

namespace {

struct MediaType {
    std::string_view extension;
    std::string_view type;
};

// Extensions are written in lower case and without the dot, because media_type_for lower-cases the
// name's ending before it compares. An entry with a capital letter would never match.
constexpr MediaType kMediaTypes[] = {
    {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
    {"mjs", "text/javascript"},   {"css", "text/css"},           {"svg", "image/svg+xml"},
    {"png", "image/png"},         {"webp", "image/webp"},        {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"ico", "image/x-icon"},
    {"txt", "text/plain"},        {"json", "application/json"},  {"map", "application/json"},
    {"woff2", "font/woff2"},      {"woff", "font/woff"},         {"ttf", "font/ttf"},
    {"otf", "font/otf"},          {"wasm", "application/wasm"},  {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},         {"ogg", "audio/ogg"},          {"mp4", "video/mp4"},
    {"webm", "video/webm"},       {"glb", "model/gltf-binary"},  {"gltf", "model/gltf+json"},
};

// Looks only at the last path segment, so a dot in a folder name does not count: "v1.2/readme" has
// no extension and gets application/octet-stream. In "js/App.min.JS" the text after the last dot
// is "JS", which is lowered to "js" and gives text/javascript.
std::string_view media_type_for(std::string_view path) {
    const auto last_slash = path.rfind('/');
    const std::string_view name = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string extension = text::ascii_lower(name.substr(dot + 1));
    for (const auto& m : kMediaTypes) {
        if (m.extension == extension) return m.type;
    }
    return "application/octet-stream";
}

// The key picks both the type and the cache rule. index.html is checked again on each use, so a
// new build is noticed; other files may be kept for 31536000 s (365 days) without asking, so
// changed content needs a new key to reach a browser that holds the old one.
Response asset_response(std::string body, std::string_view key) {
    Response response;
    response.body = std::move(body);
    response.set_header("content-type", std::string(media_type_for(key)));
    response.set_header("cache-control", key == "index.html" ? "no-cache" : "public, max-age=31536000, immutable");
    response.set_header("x-content-type-options", "nosniff");
    return response;
}

}  // namespace

// Window bits of -15 mean raw deflate: no zlib header and no checksum. The caller's size is
// therefore the main check on the result, and it must be exact.
std::optional<std::string> inflate_raw(std::string_view deflated, std::size_t inflated_size) {
    std::string out(inflated_size, '\0');
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    stream.avail_in = static_cast<uInt>(deflated.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // One call is enough because the whole input and the whole output buffer are at hand. Data
    // longer than the buffer does not reach Z_STREAM_END; shorter data does, which is why
    // total_out is compared too.
    const int rc = inflate(&stream, Z_FINISH);
    const bool whole = rc == Z_STREAM_END && stream.total_out == inflated_size;
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return out;
}

// The binary search needs the table sorted by key in byte order; an entry out of place could be
// missed. Matching is case-sensitive, and an entry that fails to inflate looks the same to the
// caller as a missing one.
std::optional<std::string> lookup_embedded_asset(std::string_view path) {
    std::string key(path);
    std::replace(key.begin(), key.end(), '\\', '/');
    const auto table = embedded_asset_table();
    const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                                     [](const EmbeddedAsset& a, const std::string& k) { return a.key < k; });
    if (it == table.entries.end() || it->key != key) return std::nullopt;
    return inflate_raw(std::string_view(reinterpret_cast<const char*>(table.blob) + it->offset, it->size), it->inflated_size);
}

// "/settings/profile?tab=1" becomes "settings/profile"; with no such asset and no dot in
// "profile", it gets index.html. "/assets/gone.js" gets 404 instead, so that a script tag is not
// handed a page with status 200.
Response serve_web_ui_asset(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    while (path.starts_with('/')) path.remove_prefix(1);
    const std::string key = path.empty() ? std::string("index.html") : std::string(path);
    if (auto bytes = lookup_embedded_asset(key)) return asset_response(std::move(*bytes), key);

    // The root itself is a page, not a file, even though it looks up index.html.
    const auto last_slash = path.rfind('/');
    const std::string_view last = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
    if (last.find('.') != std::string_view::npos) return text_response(404, "Asset không tồn tại.");
    if (auto index = lookup_embedded_asset("index.html")) return asset_response(std::move(*index), "index.html");
    return text_response(503, "Web UI chưa được build.");
}

}  // namespace korvanel::server
