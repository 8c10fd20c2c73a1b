// Extraction of a downloaded engine archive. The archive comes from the
// network, so every entry is checked before a byte is written: an enclosed
// relative name, no link, device or FIFO, bounded sizes, and files created
// without following a link that might already sit at the name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <zip.h>

#include "core/descriptor_io.h"
#include "donation_music/engine/engine.h"

namespace korvanel::donation_music::engine {

namespace {

// An archive with exactly 4096 entries still passes; the count is checked before the first entry
// is looked at.
constexpr zip_int64_t kMaxEntries = 4096;
// Limits the sum of the sizes the entries declare. A sum of exactly this value is accepted.
constexpr std::uint64_t kMaxDeclaredTotal = 367001600;  // 350 MiB
// Limits the bytes one entry really yields, counted while copying, because the declared size is
// only the archive's own claim.
constexpr std::uint64_t kMaxEntryRead = 367001601;

Error refused() { return Error("music_engine_install_failed", "music_engine_install_failed"); }

// Discarding closes the archive without writing anything back and also releases the source it was
// opened from.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The entry's path components when the name stays inside the destination
// and every component is a plain name; none otherwise.
std::optional<std::vector<std::string>> enclosed_components(std::string_view name, bool& is_directory) {
    // Set before any refusal. The trailing slash is dropped further down, so "bin/" gives the
    // single part "bin" instead of ending in an empty one.
    is_directory = name.ends_with('/');
    if (name.empty() || name.front() == '/') return std::nullopt;
    if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::string_view rest = is_directory ? name.substr(0, name.size() - 1) : name;
    // "bin/deno" gives "bin", then "deno", where no slash is left and the loop ends. "a//b" stops
    // at its empty second part and "a/../b" at "..", so joining the parts can't climb out of the
    // destination.
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return parts;
}

// True means refuse, also when the attributes can't be read. For entries made on Unix the upper 16
// bits hold the file mode: 0x81A40000 gives 0100644, a regular file, while 0xA1FF0000 gives
// 0120777, a symbolic link, and is refused.
bool mode_refused(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return true;
    if (opsys != ZIP_OPSYS_UNIX) return false;
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    const mode_t type = mode & S_IFMT;
    // No type bits: an archiver that wrote permissions only.
    return type != 0 && type != S_IFREG && type != S_IFDIR;
}

Status make_directories(const std::filesystem::path& destination, const std::vector<std::string>& parts,
                        std::size_t count) {
    // Folders are made one level at a time so that each existing level can be checked with lstat.
    // A single recursive create would accept a link to a folder and carry on behind it.
    std::filesystem::path current = destination;
    for (std::size_t i = 0; i < count; ++i) {
        current /= parts[i];
        if (::mkdir(current.c_str(), 0755) == 0) continue;
        if (errno != EEXIST) return refused();
        struct stat st {};
        // An existing component must be a real folder, never a link to one.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refused();
    }
    return ok_status();
}

Status copy_entry(zip_t* archive, zip_uint64_t index, const std::filesystem::path& target) {
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
    if (!file) return refused();
    // O_NOFOLLOW covers only the last component, so the parent folders must have gone through
    // make_directories first. With O_TRUNC a later entry of the same name replaces the earlier
    // one. The mode is 0644 whatever the archive records.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return refused();
    std::vector<char> buffer(64 * 1024);
    std::uint64_t copied = 0;
    Status result = ok_status();
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            result = refused();
            break;
        }
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
        if (copied > kMaxEntryRead) {
            result = refused();
            break;
        }
        if (descriptor_io::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))).failed()) {
            result = refused();
            break;
        }
    }
    // Closing can report a write error that came late, so it counts as a failure too. The
    // descriptor is closed on every path out of the loop, and a partly written file stays.
    if (::close(fd) != 0 && result.ok()) result = refused();
    return result;
}

}  // namespace

Status extract_engine_archive(std::string_view bytes, const std::filesystem::path& destination) {
    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    if (ec) return refused();
    zip_error_t error;
    zip_error_init(&error);
    // The zero means the library neither copies nor frees the buffer, so `bytes` has to stay valid
    // until the archive is closed at the end of this call.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return refused();
    }
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    // A successful open hands the source to the archive; after a failed one it still belongs to
    // this function and must be freed here.
    if (!archive) {
        zip_source_free(source);
        return refused();
    }
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    if (entries < 0 || entries > kMaxEntries) return refused();
    std::uint64_t declared_total = 0;
    // Entries are checked and written one after another, so a refusal at a later entry leaves the
    // earlier ones on disk.
    for (zip_int64_t i = 0; i < entries; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
            (st.valid & ZIP_STAT_SIZE) == 0) {
            return refused();
        }
        bool is_directory = false;
        const auto parts = enclosed_components(st.name, is_directory);
        if (!parts || mode_refused(archive.get(), index)) return refused();
        // The sum sticks at the maximum instead of wrapping. With 100 already declared, an entry
        // claiming UINT64_MAX - 50 would wrap to 49 and slip under the limit.
        declared_total = st.size > UINT64_MAX - declared_total ? UINT64_MAX : declared_total + st.size;
        if (declared_total > kMaxDeclaredTotal) return refused();
        if (is_directory) {
            KV_TRY_STATUS(make_directories(destination, *parts, parts->size()));
            continue;
        }
        // Leaves out the last part, which is the file itself. A file at the top level gives a
        // count of 0 and creates no folder.
        KV_TRY_STATUS(make_directories(destination, *parts, parts->size() - 1));
        std::filesystem::path target = destination;
        for (const auto& part : *parts) target /= part;
        KV_TRY_STATUS(copy_entry(archive.get(), index, target));
    }
    return ok_status();
}

}  // namespace korvanel::donation_music::engine
