// The alert media library: images and short sounds that alert variants
// name. Uploads are listed in the stored document "donation_alert_media.v1";
// portable media are files dropped into the image and audio folders, never
// stored: a scan builds a PortableMediaIndex and every read of the library
// merges it into the stored document.
//
// Media are typed by their content, never by a name or a declared type.
// Everything here is synchronous file work: callers run it off the request
// and io threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alert_media/library_table.h"
#include "core/error.h"

namespace korvanel::alert_media {

struct AlertMediaAsset {
    std::string id;
    std::string name;
    std::string kind;  // "image" or "audio"
    std::string file_name;
    std::string mime_type;
    std::uint64_t size_bytes = 0;
    std::optional<std::uint64_t> duration_ms;  // audio only
    std::string created_at;
    std::string source;  // "upload", "folder", or "" when a stored record had none

    friend bool operator==(const AlertMediaAsset&, const AlertMediaAsset&) = default;
};

// A file of a portable folder that failed the whole-file check: listed with
// its reason so the streamer sees why, and never offered, served or packed.
struct UnusableMedia {
    AlertMediaAsset file;  // id, names, kind, size and time as a usable one would have; no type or length
    std::string code;      // the check's stable code (alert_media/refusals.h)
    std::string message;   // the program's sentence for it

    friend bool operator==(const UnusableMedia&, const UnusableMedia&) = default;
};

struct AlertMediaLibrary {
    std::vector<AlertMediaAsset> assets;
    std::string image_directory;
    std::string audio_directory;
    // The merged view's folder files that failed their check; never stored.
    std::vector<UnusableMedia> unusable;

    friend bool operator==(const AlertMediaLibrary&, const AlertMediaLibrary&) = default;
};

struct PortableMediaIndex {
    std::string fingerprint;  // of the folders just before the scan
    std::vector<AlertMediaAsset> assets;
    std::string image_directory;
    std::string audio_directory;
    std::map<std::string, std::filesystem::path, std::less<>> paths;  // asset id -> file
    std::vector<UnusableMedia> unusable;  // sorted by name, as the assets
};

// The file size limit of a media kind ("image" or "audio"; library_table.h).
std::uint64_t size_limit_for(std::string_view kind);

struct MediaType {
    std::string_view mime_type;
    std::string_view extension;  // canonical: png, gif, jpg, webp, wav, mp3
};
// kind must be exactly "image" or "audio".
std::optional<MediaType> detect_media_type(std::string_view bytes, std::string_view kind);
// Only "audio/mpeg" (Layer III frames) and "audio/wav" can give a length.
std::optional<std::uint64_t> audio_duration_ms(std::string_view bytes, std::string_view mime_type);
// Whether the frame that follows an MP3's last whole frame promises more
// bytes than the data holds: a file cut short, which a decoder plays up to
// the cut without a word.
bool mp3_cut_short(std::string_view bytes);

struct CheckedMedia {
    MediaType type;
    std::optional<std::uint64_t> duration_ms;  // audio only
};
// The whole-file check of a medium of a kind ("image" or "audio"), the one
// the upload, the folder scan, the configuration package and the media
// route all make: the size limit, the type by content, a picture decoded
// whole within the library's limits, a sound's length and its decode from
// the first byte to the last. A refusal's code and sentence are those of
// alert_media/refusals.h. Blocking.
Result<CheckedMedia> check_media(std::string_view bytes, std::string_view kind);

// The folder's entries as full paths, sorted by ASCII-lowercased file name
// (byte order); fails with the I/O error of opening the folder.
Result<std::vector<std::filesystem::path>> list_folder_sorted(const std::filesystem::path& folder);
// Appends one folder's part of the fingerprint to the bytes of the running
// digest: kind, NUL, then per regular file (links not followed) with a UTF-8
// name: name, NUL, size and last-write nanoseconds as 8 bytes little-endian.
Status hash_media_folder(const std::filesystem::path& folder, std::string_view kind, std::string& digest_input);
// 64 lower-case hex digits over both folders (created when missing). Reads
// metadata only: changes when a file is added, removed, renamed, resized or
// rewritten.
Result<std::string> media_roots_fingerprint(const std::filesystem::path& image_folder,
                                            const std::filesystem::path& audio_folder);
// Adds the folder's files: those that pass the whole-file check (and whose
// extension matches their content) as assets, the other regular files with
// a UTF-8 name as unusable with their reason; unreadable entries are skipped.
// Fails only when the folder cannot be listed.
Status index_media_folder(const std::filesystem::path& folder, std::string_view kind, PortableMediaIndex& index);
Result<PortableMediaIndex> scan_media_roots(const std::filesystem::path& image_folder,
                                            const std::filesystem::path& audio_folder);

// The stored uploads with the index merged in (an index asset wins over a
// stored one with its id), sorted by lower-cased name, then id; the index's
// unusable files beside them.
AlertMediaLibrary apply_media_records(const AlertMediaLibrary& library, const PortableMediaIndex& index);
std::optional<AlertMediaAsset> find_audio_asset(const std::vector<AlertMediaAsset>& assets, std::string_view id);

// The folder id of a portable file that is not a starter file: "folder:",
// the kind, ":" and 24 hex digits of SHA-256 over kind, NUL and name.
std::string folder_asset_id(std::string_view kind, std::string_view file_name);

// A regular file read whole, without following a link at its last
// component; its size is tested before reading. Codes: "media_file_missing"
// (absent, a link, not a regular file), "media_file_too_large",
// "media_file_unreadable".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// ---- JSON -----------------------------------------------------------------------

// A stored document or package entry: every key may be absent; an asset
// needs id, name, kind, fileName, mimeType, sizeBytes and createdAt; from
// text a key given twice is refused.
Result<AlertMediaLibrary> read_media_library(std::string_view text);
Result<AlertMediaLibrary> read_media_library_value(const nlohmann::json& value);
std::string to_text(const AlertMediaLibrary& library);               // compact, field order
nlohmann::ordered_json to_ordered_json(const AlertMediaLibrary& library);
nlohmann::json to_json(const AlertMediaLibrary& library);            // sorted keys
nlohmann::ordered_json to_ordered_json(const AlertMediaAsset& asset);
nlohmann::json to_json(const AlertMediaAsset& asset);
// `unusable` is written only when it holds a file: the stored document never does.

}  // namespace korvanel::alert_media
