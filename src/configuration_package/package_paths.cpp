// Package paths and their mapping onto this PC's folders. A package comes
// from elsewhere, so its names are held to a narrow grammar (folder, depth,
// characters, device names, file kind) and every target is checked against
// the program's own files and for links on the whole way down.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "configuration_package/configuration_package.h"
#include "core/app_config.h"
#include "core/descriptor_io.h"
#include "core/folder_files.h"
#include "core/ids.h"
#include "core/text.h"
#include "fonts/fonts.h"

namespace korvanel::configuration_package {

namespace {

constexpr std::string_view kLinkedText = "Không hỗ trợ thư mục/tài nguyên liên kết. Hãy dùng file local thực.";

// Segment counts include the folder itself: "alerts" with 2 and 2 takes "alerts/a.png" and refuses
// "alerts/x/a.png". Extensions are lower case without the dot, and unused slots stay empty.
struct FolderRule {
    std::string_view first;
    std::size_t min_segments;
    std::size_t max_segments;
    std::array<std::string_view, 8> extensions;
};

// "fonts/" and a face as deep as the font index looks: every face it offers travels.
constexpr std::size_t kFontSegments = 1 + fonts::kMaxDepth;
// is_allowed_package_path applies folder_files' portable check before its folder rules, so a font
// rule deeper than that bound would promise paths the first check turns away.
static_assert(kFontSegments <= folder_files::kPortableSegments);

// An empty extension list means the folder has its own rule below.
constexpr FolderRule kFolderRules[] = {
    {"fonts", 2, kFontSegments, {"woff2", "woff", "ttf", "otf"}},
    {"voices", 2, 9, {"json"}},
    {"alerts", 2, 2, {"webp", "jpeg", "png", "jpg", "gif", "mp3", "wav", "ogg"}},
    {"stickers", 2, 2, {"webp", "jpeg", "png", "jpg", "gif"}},
    {"sounds", 2, 2, {"mp3", "wav", "ogg"}},
    {"throwing", 2, 2, {}},
    {"connections", 2, 2, {}},
};

// Text for comparing paths, not for opening them: "/Data/./Korvanel.db" becomes
// "/data/korvanel.db" without a look at the disk. Where the file system tells case apart, two
// different files can compare equal, which errs towards refusing.
std::string normalised(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().string();
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text::to_lower_full(text);
}

std::string absolute_text(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return normalised(ec ? path : absolute);
}

}  // namespace

// Each name is the first segment of a package path. "throwing" and "connections" have no root
// here: the first goes into the database, the second is one fixed file that resolve_asset_path
// maps itself.
std::vector<AssetRoot> asset_roots(const AppConfig& config) {
    return {{"alerts", config.alert_media_root},
            {"stickers", config.sticker_media_dir},
            {"sounds", config.sound_media_dir},
            {"fonts", config.font_root},
            {"voices", config.voices_dir}};
}

// Looks at characters alone: empty text passes, and so does "..". A caller that needs more of a
// name has to test for it.
bool is_safe_name(std::string_view text) {
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The first segment picks one rule and that rule decides; an unlisted folder is refused. The
// folder must match in exact case, while the extension is lowered first, so "alerts/a.PNG" passes
// and "Alerts/a.png" does not.
bool is_allowed_package_path(std::string_view path) {
    // A name any PC can hold, the one rule the folders' own judgements take too.
    if (!folder_files::is_portable_path(path)) return false;
    std::vector<std::string_view> segments;
    for (std::size_t start = 0;;) {
        const auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (segments.size() < 2) return false;
    // The last dot of the whole path, not of the last segment. For "voices/v1.json/x" the
    // extension comes out as "json/x", which matches no rule, so a folder's dot cannot lend its
    // extension to the file.
    const auto dot = path.rfind('.');
    const std::string extension = dot == std::string_view::npos ? std::string() : text::ascii_lower(path.substr(dot + 1));
    for (const auto& rule : kFolderRules) {
        if (segments[0] != rule.first) continue;
        if (segments.size() < rule.min_segments || segments.size() > rule.max_segments) return false;
        // The file name is the asset's id itself, with no extension; commit_database looks the
        // bytes up under "throwing/" plus that id.
        if (rule.first == "throwing") return is_canonical_uuid(segments[1]);
        if (rule.first == "connections") return path == "connections/google.dpapi";
        for (const auto allowed : rule.extensions) {
            // Without the empty test a name with no extension would equal an unused slot of the
            // array and be let in.
            if (!allowed.empty() && extension == allowed) return true;
        }
        return false;
    }
    return false;
}

// Climbs from the path to the root and asks lstat about each step, so a linked folder above the
// file is found as well as a linked file.
Status reject_links(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path current = std::filesystem::absolute(path, ec);
    if (ec) current = path;
    current = current.lexically_normal();
    while (true) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            // A step that does not exist yet is no obstacle, as a restore may create it; its
            // parents are still looked at. Other errors, such as a denied folder, refuse the path
            // because a link could not be ruled out.
            if (errno != ENOENT && errno != ENOTDIR) {
                return Error("configuration_asset_unreadable", current.string() + ": " + std::strerror(errno));
            }
        } else if (S_ISLNK(st.st_mode)) {
            return Error(std::string(kLinkedCode), std::string(kLinkedText));
        }
        if (!current.has_relative_path()) break;
        auto parent = current.parent_path();
        if (parent == current) break;
        current = parent;
    }
    return ok_status();
}

// A file longer than the limit is refused whole rather than cut short.
Result<std::string> read_bounded_file(const std::filesystem::path& path, std::uint64_t limit) {
    KV_TRY_STATUS(reject_links(path));
    // O_NOFOLLOW makes the open fail if the last name has become a link since the check above.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Error("configuration_asset_unreadable", path.string() + ": " + std::strerror(errno));
    auto all = descriptor_io::read_to_end(fd, static_cast<std::size_t>(limit));
    ::close(fd);
    if (all.error != 0) return Error("configuration_asset_unreadable", path.string() + ": " + std::strerror(all.error));
    if (all.too_large) return Error("configuration_asset_too_large", "file too large");
    return std::move(all.bytes);
}

// Maps the first segment to its root and appends the rest: with alerts at "/media/al",
// "alerts/a.png" becomes "/media/al/a.png". The result is then held against the program's own
// files and folders, and the link check comes last. The file itself need not exist.
Result<std::filesystem::path> resolve_asset_path(const AppConfig& config, std::string_view package_path) {
    if (!is_allowed_package_path(package_path)) return Error(std::string(kInvalidCode), "unsafe asset path");
    std::filesystem::path target;
    if (package_path == "connections/google.dpapi") {
        target = config.youtube_token_path;
    } else {
        const auto slash = package_path.find('/');
        if (slash == std::string_view::npos) return Error(std::string(kInvalidCode), "invalid path");
        const auto first = package_path.substr(0, slash);
        bool found = false;
        for (const auto& root : asset_roots(config)) {
            if (root.name != first) continue;
            target = root.folder / std::string(package_path.substr(slash + 1));
            found = true;
        }
        if (!found) return Error(std::string(kInvalidCode), "not a filesystem asset");
    }
    // A relative root would point somewhere else whenever the working directory changed.
    if (!target.is_absolute()) return Error(std::string(kInvalidCode), "asset root must be absolute");
    const std::string normal = normalised(target);
    for (const auto* file : {&config.sqlite_path, &config.token_encryption_key_file, &config.instance_path,
                             &config.lock_path}) {
        if (normal == absolute_text(*file)) {
            return Error(std::string(kInvalidCode), "Tài nguyên trùng đường dẫn dữ liệu hệ thống.");
        }
    }
    const std::filesystem::path folders[] = {config.data_root / "configuration-restore", config.tts_engine_dir,
                                             config.tts_cache_dir, config.log_root};
    for (const auto& folder : folders) {
        // Ending the prefix in exactly one slash keeps the match to whole folder names:
        // "/data/log" covers "/data/log/a.png" but not "/data/logs/a.png".
        std::string prefix = absolute_text(folder);
        while (prefix.ends_with('/')) prefix.pop_back();
        prefix += '/';
        if (normal.starts_with(prefix)) {
            return Error(std::string(kInvalidCode), "Thư mục tài nguyên trùng thư mục hệ thống/cache.");
        }
    }
    KV_TRY_STATUS(reject_links(target));
    return target;
}

}  // namespace korvanel::configuration_package
