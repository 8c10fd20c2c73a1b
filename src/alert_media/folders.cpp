// The portable folders: listing, fingerprint, scan and the merge with the
// stored uploads. The fingerprint runs every watch period, so it reads only
// metadata, relative to one open folder handle (no path per entry); the scan
// reads a file only once its metadata passed the size test.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "alert_media/media.h"
#include "alert_media/refusals.h"
#include "core/crypto.h"
#include "core/descriptor_io.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/unique_fd.h"
#include "starter_art/starter_art.h"

namespace korvanel::alert_media {

namespace {

namespace fs = std::filesystem;

Error io_error(std::string_view what, const fs::path& path, int err) {
    return Error("media_folder_unavailable", std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

Status ensure_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error("media_folder_unavailable", "cannot create " + folder.string() + ": " + ec.message());
    return ok_status();
}

struct Entry {
    std::string lower;
    std::string name;
};

// The folder's entry names (without "." and ".."), sorted as the listing
// sorts them. `dir_fd` receives an open handle of the folder.
Result<std::vector<Entry>> sorted_names(const fs::path& folder, int& dir_fd) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return io_error("cannot list", folder, errno);
    std::vector<Entry> entries;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        entries.push_back({text::ascii_lower(name), std::string(name)});
    }
    dir_fd = ::dup(::dirfd(dir));
    ::closedir(dir);
    if (dir_fd < 0) return io_error("cannot list", folder, errno);
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.lower < b.lower; });
    return entries;
}

void put_le64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::int64_t mtime_nanos(const struct stat& st) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t sec = st.st_mtim.tv_sec;
    if (sec > kMax / 1'000'000'000 || sec < -(kMax / 1'000'000'000)) return 0;
    return sec * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string stem_of(std::string_view name) {
    const auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// The text after the last dot; none when there is no dot or the dot starts the name.
std::optional<std::string> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return text::ascii_lower(name.substr(dot + 1));
}

std::string path_text(const fs::path& p) {
    const std::string s = p.string();
    if (text::is_valid_utf8(s)) return s;
    // Invalid bytes become U+FFFD, as the folder texts are shown to people.
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0xF0) len = 4; else if (c >= 0xE0) len = 3; else if (c >= 0xC0) len = 2;
        if (i + len <= s.size() && text::is_valid_utf8(std::string_view(s).substr(i, len))) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += 1;
        }
    }
    return out;
}

const std::string& name_of(const AlertMediaAsset& a) { return a.name; }
const std::string& name_of(const UnusableMedia& u) { return u.file.name; }

template <typename Assets>
void sort_by_lower_name(Assets& assets) {
    std::vector<std::pair<std::string, typename Assets::value_type>> keyed;
    keyed.reserve(assets.size());
    for (auto& a : assets) keyed.emplace_back(text::to_lower_full(name_of(a)), std::move(a));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    assets.clear();
    for (auto& k : keyed) assets.push_back(std::move(k.second));
}

std::string asset_id_for(std::string_view kind, std::string_view name, std::string_view bytes) {
    if (kind == "image") {
        const starter_art::Catalog& catalog = starter_art::load_catalog();
        const std::string* digest = nullptr;
        for (const auto& image : catalog.images) {
            if (image.file_name == name) {
                digest = &image.sha256;
                break;
            }
        }
        if (digest == nullptr) {
            for (const auto& entry : catalog.retired) {
                if (entry.file_name == name) {
                    digest = &entry.sha256;
                    break;
                }
            }
        }
        if (digest != nullptr && *digest == crypto::sha256_hex(bytes)) return "starter:" + stem_of(name);
    } else {
        std::string id = "starter:" + stem_of(name);
        if (starter_art::find_starter_sound(id)) return id;
    }
    return folder_asset_id(kind, name);
}

}  // namespace

std::string folder_asset_id(std::string_view kind, std::string_view file_name) {
    std::string input(kind);
    input.push_back('\0');
    input.append(file_name);
    return "folder:" + std::string(kind) + ":" + crypto::sha256_hex(input).substr(0, 24);
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
    // O_NONBLOCK: a FIFO swapped in after the caller's look must not hang the read.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return Error("media_file_missing", "cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return Error("media_file_unreadable", "cannot read metadata of " + path.string() + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return Error("media_file_missing", "not a regular file: " + path.string());
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return Error("media_file_too_large", "file too large: " + path.string());
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    const auto read = descriptor_io::read_full(fd.get(), bytes.data(), bytes.size());
    if (read.failed()) return Error("media_file_unreadable", "cannot read " + path.string() + ": " + std::strerror(read.error));
    bytes.resize(read.bytes);
    return bytes;
}

Result<std::vector<fs::path>> list_folder_sorted(const fs::path& folder) {
    int dir_fd = -1;
    KV_TRY(auto names, sorted_names(folder, dir_fd));
    ::close(dir_fd);
    std::vector<fs::path> out;
    out.reserve(names.size());
    for (const auto& e : names) out.push_back(folder / e.name);
    return out;
}

Status hash_media_folder(const fs::path& folder, std::string_view kind, std::string& digest_input) {
    int dir_fd = -1;
    KV_TRY(auto names, sorted_names(folder, dir_fd));
    platform::UniqueFd dir(dir_fd);
    digest_input.append(kind);
    digest_input.push_back('\0');
    for (const auto& e : names) {
        struct stat st {};
        if (::fstatat(dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || !text::is_valid_utf8(e.name)) continue;
        digest_input.append(e.name);
        digest_input.push_back('\0');
        put_le64(digest_input, static_cast<std::uint64_t>(st.st_size));
        put_le64(digest_input, static_cast<std::uint64_t>(mtime_nanos(st)));
    }
    return ok_status();
}

Result<std::string> media_roots_fingerprint(const fs::path& image_folder, const fs::path& audio_folder) {
    KV_TRY_STATUS(ensure_folder(image_folder));
    KV_TRY_STATUS(ensure_folder(audio_folder));
    std::string input;
    KV_TRY_STATUS(hash_media_folder(image_folder, "image", input));
    KV_TRY_STATUS(hash_media_folder(audio_folder, "audio", input));
    return crypto::sha256_hex(input);
}

Status index_media_folder(const fs::path& folder, std::string_view kind, PortableMediaIndex& index) {
    KV_TRY(auto entries, list_folder_sorted(folder));
    const std::uint64_t limit = size_limit_for(kind);
    for (const auto& path : entries) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A name that is not UTF-8 cannot be shown, so not listed either.
        const std::string name = path.filename().string();
        if (!text::is_valid_utf8(name)) continue;
        AlertMediaAsset asset;
        asset.name = name;
        asset.kind = std::string(kind);
        asset.file_name = name;
        asset.size_bytes = static_cast<std::uint64_t>(st.st_size);
        asset.created_at = time::format_rfc3339_shortest(time::PreciseTime(
            std::chrono::nanoseconds(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec)));
        asset.source = "folder";
        auto refuse = [&](const Error& why) {
            asset.id = folder_asset_id(kind, name);
            index.unusable.push_back({std::move(asset), why.code(), why.message()});
        };
        // The size is tested on the metadata, before anything is read.
        std::string bytes;
        if (asset.size_bytes != 0 && asset.size_bytes <= limit) {
            auto read = read_regular_file(path, limit);
            if (!read.ok()) continue;
            bytes = std::move(*read);
        }
        // A name that does not match the content is refused before the
        // decode, which costs far more.
        const auto extension = extension_of(name);
        if (const auto type = detect_media_type(bytes, kind);
            type && !(extension && (*extension == type->extension || (type->extension == "jpg" && *extension == "jpeg")))) {
            refuse(Error(std::string(refusals::kWrongExtension.code), std::string(refusals::kWrongExtension.sentence)));
            continue;
        }
        auto checked = check_media(bytes, kind);
        if (!checked.ok()) {
            refuse(checked.error());
            continue;
        }
        asset.id = asset_id_for(kind, name, bytes);
        asset.mime_type = std::string(checked->type.mime_type);
        asset.size_bytes = bytes.size();
        asset.duration_ms = checked->duration_ms;
        index.paths.insert_or_assign(asset.id, path);
        index.assets.push_back(std::move(asset));
    }
    return ok_status();
}

Result<PortableMediaIndex> scan_media_roots(const fs::path& image_folder, const fs::path& audio_folder) {
    KV_TRY(auto fingerprint, media_roots_fingerprint(image_folder, audio_folder));
    PortableMediaIndex index;
    index.fingerprint = std::move(fingerprint);
    index.image_directory = path_text(image_folder);
    index.audio_directory = path_text(audio_folder);
    KV_TRY_STATUS(index_media_folder(image_folder, "image", index));
    KV_TRY_STATUS(index_media_folder(audio_folder, "audio", index));
    sort_by_lower_name(index.assets);
    sort_by_lower_name(index.unusable);
    return index;
}

AlertMediaLibrary apply_media_records(const AlertMediaLibrary& library, const PortableMediaIndex& index) {
    std::map<std::string, AlertMediaAsset, std::less<>> by_id;
    for (const auto& a : library.assets) by_id.insert_or_assign(a.id, a);
    for (const auto& a : index.assets) by_id.insert_or_assign(a.id, a);
    AlertMediaLibrary merged;
    merged.assets.reserve(by_id.size());
    for (auto& [id, a] : by_id) merged.assets.push_back(std::move(a));
    sort_by_lower_name(merged.assets);
    merged.image_directory = index.image_directory;
    merged.audio_directory = index.audio_directory;
    merged.unusable = index.unusable;
    return merged;
}

std::optional<AlertMediaAsset> find_audio_asset(const std::vector<AlertMediaAsset>& assets, std::string_view id) {
    for (const auto& a : assets) {
        if (a.id == id && a.kind == "audio") return a;
    }
    return std::nullopt;
}

}  // namespace korvanel::alert_media
