// A strict, streaming tar reader over a zstd or gzip stream, for the packs
// and archives the AI voice installer unpacks. It reads each entry once, in
// order, with bounded buffers: nothing is unpacked to a temporary copy.
// Headers: ustar, GNU ("././@LongLink" names) and pax ("path" record).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::tts::installer {

enum class Compression { zstd, gzip };

enum class TarEntryType { file, directory, symlink, hardlink, other };

struct TarEntry {
    std::string path;  // as the archive names it, before any checking
    TarEntryType type = TarEntryType::other;
    std::uint64_t size = 0;  // the size in the entry's header
    std::uint32_t mode = 0;  // permission bits of the header (0 when unreadable)
};

// Errors: "tar_open_failed" (I/O), "tar_archive_invalid" (a damaged or
// truncated stream or header).
class TarReader {
public:
    static Result<std::unique_ptr<TarReader>> open(const std::filesystem::path& archive, Compression compression);
    ~TarReader();
    TarReader(const TarReader&) = delete;
    TarReader& operator=(const TarReader&) = delete;

    // The next entry, or nullopt at the end of the archive. Whatever the
    // caller left unread of the previous entry's data is skipped.
    Result<std::optional<TarEntry>> next();
    // Up to `size` bytes of the current entry's data; 0 at its end.
    Result<std::size_t> read(char* out, std::size_t size);

    struct Impl;

private:
    explicit TarReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The checked components of an entry or asset path, split on "/" and "\"
// alike: empty and "." components are skipped; "..", a root, a drive prefix,
// a NUL byte or text that is not UTF-8 refuse the whole path (nullopt). An
// empty list means the path names nothing (such as "./").
std::optional<std::vector<std::string>> pack_path_components(std::string_view path);

// The components joined with "/": the form manifests are matched against.
std::string normalized_pack_path(const std::vector<std::string>& components);

}  // namespace korvanel::tts::installer
