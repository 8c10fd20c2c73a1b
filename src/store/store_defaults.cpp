/*
 * Puts the packaged starter files into a profile, once. install() looks for the marker, reads the
 * manifest, takes the entries through path, duplicate, link, size and digest checks, then copies
 * them and writes the marker last. Since the marker comes last, a run that fails part way is
 * repeated by the next call, and files that already arrived are found and kept. Errors are
 * returned at the first failing step.
 */
#include "store/store_defaults.h"

#include <set>
#include <string_view>
#include <vector>

#include "core/app_config.h"
#include "core/crypto.h"
#include "core/json.h"
#include "store/file_ops.h"

namespace korvanel::store::store_defaults {
namespace fs = std::filesystem;
namespace {

// Inclusive: a manifest of 256 entries passes, one of 257 is refused as a whole rather than cut
// short.
constexpr std::size_t kMaxEntries = 256;
// 32 MiB for a single file, inclusive; there is no limit on the sum of the files.
constexpr std::uintmax_t kMaxFileBytes = 33'554'432;
constexpr std::string_view kDefaultsMarker = "data/store-defaults-v1.complete";

// With exact set the whole path must equal text. Otherwise text is a prefix, and its closing slash
// keeps a sibling such as "media/stickers-old/a.png" out.
struct AllowedPrefix {
    std::string_view text;
    bool exact;
};
// Starter files may only land in the media folders and the one voices file;
// anything else in a manifest would let a package write over profile data.
constexpr AllowedPrefix kAllowed[] = {
    {"media/stickers/", false},
    {"media/sounds/", false},
    {"voices/Korvanel-Voices.json", true},
};

Error fail(std::string_view code, std::string_view text) {
    return Error(std::string(code), std::string(text));
}
Error invalid_path() { return fail("store_defaults_invalid_path", "Invalid Store default path"); }

struct Entry {
    std::string path;
    std::string sha256;
};

Result<std::vector<Entry>> read_manifest(const fs::path& file) {
    auto text = file_ops::read_file(file);
    if (!text.ok()) {
        return fail("store_defaults_missing", "Store starter assets are missing").with_cause(text.error());
    }
    KV_TRY(auto doc, parse_json_document(*text));
    KV_TRY(auto r, JsonReader::open(doc, "StarterManifest"));
    std::uint64_t schema_version = 0;
    KV_TRY_STATUS(r.required("schemaVersion", schema_version));
    KV_TRY(auto files, r.record_list("files", "StarterManifestEntry", true));
    KV_TRY_STATUS(r.finish());
    // The count is tested before the loop, so an oversized manifest is refused without reading its
    // entries' fields.
    if (schema_version != 1 || files.size() > kMaxEntries) {
        return fail("store_defaults_manifest_invalid", "Invalid Store defaults manifest");
    }
    std::vector<Entry> out;
    for (auto& f : files) {
        Entry e;
        KV_TRY_STATUS(f.required("path", e.path));
        KV_TRY_STATUS(f.required("sha256", e.sha256));
        KV_TRY_STATUS(f.finish());
        out.push_back(std::move(e));
    }
    return out;
}

// Works on the text alone and never touches the disk. Backslash and colon are refused up front
// because Windows reads them as separators, drives or stream names, which the split at '/' below
// would not see.
bool path_is_allowed(std::string_view path) {
    if (path.empty() || path.find('\\') != std::string_view::npos ||
        path.find(':') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // An empty part means a leading, doubled or trailing slash. Windows drops dots and spaces
        // at the end of a name, so "a.png." could land on "a.png" while looking like a different
        // entry.
        if (part.empty() || part == "." || part == ".." || part.back() == '.' || part.back() == ' ') {
            return false;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Matching is case-sensitive. A bare "media/stickers/" was already refused for its empty last
    // part, so a prefix match here has a name behind the folder.
    for (const auto& a : kAllowed) {
        if (a.exact ? path == a.text : path.starts_with(a.text)) return true;
    }
    return false;
}

Status check_entry(const fs::path& source_root, const fs::path& writable_root, const Entry& e) {
    const fs::path source = source_root / e.path;
    // The parent of source_root is the install folder, so the walk covers the StoreDefaults folder
    // itself too.
    KV_TRY_STATUS(check_no_reparse_points(source, source_root.parent_path()));
    std::error_code ec;
    auto size = fs::file_size(source, ec);
    if (ec) return file_ops::io_error(ec, source);
    // Tested before the read, so an oversized file is never loaded just to be hashed.
    if (size > kMaxFileBytes) return fail("store_defaults_too_large", "Store default too large");
    KV_TRY(auto bytes, file_ops::read_file(source));
    // A plain text comparison: the manifest must spell the digest in the same letter case as
    // sha256_hex does.
    if (crypto::sha256_hex(bytes) != e.sha256) {
        return fail("store_defaults_hash_mismatch", "Store default hash mismatch");
    }
    return check_no_reparse_points(writable_root / e.path, writable_root);
}

Status copy_entry(const fs::path& source_root, const fs::path& writable_root, const Entry& e) {
    const fs::path target = writable_root / e.path;
    std::error_code ec;
    // symlink_status does not follow links, so a link at the target counts as something that is
    // not a regular file and is refused below.
    auto status = fs::symlink_status(target, ec);
    if (!ec && fs::exists(status)) {
        if (fs::is_regular_file(status)) return {};  // the user's copy wins
        return fail("store_defaults_target_not_file", "Store default target is not a file");
    }
    if (!target.has_parent_path()) return fail("store_defaults_no_parent", "Missing asset parent");
    const fs::path parent = target.parent_path();
    fs::create_directories(parent, ec);
    if (ec) return file_ops::io_error(ec, parent);
    KV_TRY(auto bytes, file_ops::read_file(source_root / e.path));
    auto written = file_ops::write_new_file(target, bytes);
    // Someone put a file there meanwhile: theirs is kept.
    if (!written.ok() && written.error().code() == "io_exists") return {};
    return written;
}

}  // namespace

Status check_no_reparse_points(const fs::path& path, const fs::path& stop_at) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return file_ops::io_error(ec, path);
    // Both sides are made absolute and normalized, since the walk ends on a plain comparison of
    // paths.
    const fs::path stop = stop_at.empty() ? fs::path() : fs::absolute(stop_at, ec).lexically_normal();
    p = p.lexically_normal();
    while (true) {
        auto status = fs::symlink_status(p, ec);
        // A missing part is no error: targets and the marker are checked before they exist, and
        // the walk simply goes on to the parent.
        if (ec && ec != std::errc::no_such_file_or_directory) return file_ops::io_error(ec, p);
        if (!ec && fs::is_symlink(status)) {
            return fail("store_defaults_link", "Store defaults cannot use links");
        }
        // Compared after the link test, so stop itself is tested: "/p/data/x" with stop "/p" tests
        // "/p/data/x", "/p/data" and "/p".
        if (!stop.empty() && p == stop) break;
        fs::path parent = p.parent_path();
        // The root folder is its own parent; this ends the walk when no stop was given or it does
        // not lie above the path.
        if (parent == p || parent.empty()) break;
        p = parent;
    }
    return {};
}

Status install(const Locations& loc) {
    if (!loc.packaged) return {};
    const fs::path marker = loc.writable_root / kDefaultsMarker;
    KV_TRY_STATUS(check_no_reparse_points(marker, loc.writable_root));
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(marker, ec))) return {};

    const fs::path source_root = loc.root / "StoreDefaults";
    KV_TRY(auto entries, read_manifest(source_root / "manifest.json"));

    // Everything is checked before anything is written, so a bad package
    // leaves the profile exactly as it was.
    std::set<std::string_view> seen;
    for (const auto& e : entries) {
        // A repeated path has to be refused here, because copy_entry would take the first copy for
        // the user's file and skip the second without a word. The set holds views into entries,
        // which must therefore stay unchanged during the loop.
        if (!path_is_allowed(e.path) || !seen.insert(e.path).second) return invalid_path();
        KV_TRY_STATUS(check_entry(source_root, loc.writable_root, e));
    }
    for (const auto& e : entries) KV_TRY_STATUS(copy_entry(source_root, loc.writable_root, e));

    fs::create_directories(marker.parent_path(), ec);
    if (ec) return file_ops::io_error(ec, marker.parent_path());
    return file_ops::write_new_file(marker, "1\n");
}

Status install(const AppConfig& config) {
    return install(Locations{config.packaged, config.root, config.writable_root});
}

}  // namespace korvanel::store::store_defaults
