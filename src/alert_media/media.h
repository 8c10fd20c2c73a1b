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
#include "core/folder_files.h"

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

// The folders media lie in, each with its kind and its name in a
// configuration package: the uploads' folder (its files named by the stored
// library, each file's kind by its extension) and the portable picture and
// sound folders.
struct MediaFolder {
    std::string_view package_name;
    std::string_view kind;  // "image", "audio", or "" for the uploads' folder
};
inline constexpr MediaFolder kUploadFolder{"alerts", ""};
inline constexpr MediaFolder kImageFolder{"stickers", "image"};
inline constexpr MediaFolder kSoundFolder{"sounds", "audio"};

// One file of a media folder as the one judgement saw it.
struct JudgedFile {
    std::string raw_name;  // as the file system spells it
    std::filesystem::path path;
    // As the library shows it: the name (UTF-8, a byte that is not becomes
    // U+FFFD), kind, size, last-write time, source and id; the type and a
    // sound's length when usable.
    AlertMediaAsset file;
    folder_files::FileStamp stamp;
    std::optional<Error> unusable;  // the judgement's code and sentence; none when usable
};

struct PortableMediaIndex {
    std::string fingerprint;  // of the folders just before the scan
    std::vector<AlertMediaAsset> assets;
    std::string image_directory;
    std::string audio_directory;
    std::map<std::string, std::filesystem::path, std::less<>> paths;  // asset id -> file
    std::vector<UnusableMedia> unusable;  // sorted by name, as the assets
    // The uploads' folder as judged, when the scan took it in: the merge
    // pairs it with the stored uploads.
    std::optional<std::vector<JudgedFile>> uploads;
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
// check_media for a file under its name: first an extension that names the
// content's type (a JPEG may also be "jpeg"; "media_extension" otherwise).
// What the folder judgement decides of a file's content, and what a package's
// copy of a folder file must pass.
Result<CheckedMedia> check_named_media(std::string_view file_name, std::string_view bytes, std::string_view kind);

// The folder's entries as full paths, sorted by ASCII-lowercased file name
// (byte order); fails with the I/O error of opening the folder.
Result<std::vector<std::filesystem::path>> list_folder_sorted(const std::filesystem::path& folder);

// An upload's kind by its file's extension (uploads are named with their
// canonical one): "audio" for wav and mp3, "image" for every other.
std::string_view upload_kind(std::string_view file_name);

// The one judgement of every file of a media folder, the one the library,
// the media route and the configuration package all take, in the listing's
// order: usable, or unusable with one reason. Passed over without a word:
// sub-folders and the system's litter (folder_files::is_system_litter).
// In this order: a name that is not UTF-8, a link (never followed) or any
// other thing than a file, a name no PC can share (folder_files), a second
// name equal to an earlier one but for letter case, the size limit, an
// extension that does not name the content's type, and the whole-file
// check. A file's content is judged once per stamp: only what changed is
// decoded again, and what the folder no longer holds is forgotten. Fails
// only when the folder cannot be opened or listed.
Result<std::vector<JudgedFile>> judge_media_folder(const std::filesystem::path& folder, const MediaFolder& which);

// The uploads of a stored library paired with their folder's judgement:
// an upload whose file passed stays usable; one whose file failed, or is
// gone ("media_missing"), is unusable under its own name, id and kind; a file
// of the folder that no upload names is unusable ("media_unlisted").
struct UploadsJudged {
    std::vector<AlertMediaAsset> usable;
    std::vector<UnusableMedia> unusable;
};
// The stored uploads: assets with `source` "upload" or none, not starters.
bool is_stored_upload(const AlertMediaAsset& asset);
UploadsJudged judge_uploads(const std::vector<AlertMediaAsset>& stored, const std::vector<JudgedFile>& folder);

// A medium's file at the moment of use (the media route, the package's
// read of what it packs): opened without following a link and judged again
// only when its stamp changed since it was last judged. An error when it
// cannot be opened or read ("media_file_missing", "media_file_unreadable");
// otherwise its bytes, or the judgement's refusal.
struct UsableRead {
    std::string bytes;
    std::optional<Error> unusable;
};
Result<UsableRead> read_usable_media(const std::filesystem::path& path, std::string_view kind);
// Named test hook: how many files of the folder the judgement remembers.
std::size_t remembered_judgements(const std::filesystem::path& folder);

// Appends one folder's part of the fingerprint to the bytes of the running
// digest: kind, NUL, then per entry the judgement looks at (links and files
// whatever their names, not sub-folders or litter): name, NUL, its type and
// its stamp (size, last write, inode, last change) as 8 bytes little-endian.
Status hash_media_folder(const std::filesystem::path& folder, std::string_view kind, std::string& digest_input);
// 64 lower-case hex digits over the folders (created when missing; the
// uploads' folder only when given). Reads metadata only: changes when a
// file is added, removed, renamed, resized or rewritten.
Result<std::string> media_roots_fingerprint(const std::filesystem::path& image_folder,
                                            const std::filesystem::path& audio_folder,
                                            const std::filesystem::path& upload_folder = {});
// Adds the folder's usable files as assets and the others as unusable.
// Fails only when the folder cannot be listed.
Status index_media_folder(const std::filesystem::path& folder, std::string_view kind, PortableMediaIndex& index);
// Both portable folders, and the uploads' folder when given (for the merge
// to pair with the stored uploads).
Result<PortableMediaIndex> scan_media_roots(const std::filesystem::path& image_folder,
                                            const std::filesystem::path& audio_folder,
                                            const std::filesystem::path& upload_folder = {});

// The stored uploads with the index merged in (an index asset wins over a
// stored one with its id), sorted by lower-cased name, then id; the index's
// unusable files beside them. When the index judged the uploads' folder,
// the uploads are paired with it (judge_uploads).
AlertMediaLibrary apply_media_records(const AlertMediaLibrary& library, const PortableMediaIndex& index);
std::optional<AlertMediaAsset> find_audio_asset(const std::vector<AlertMediaAsset>& assets, std::string_view id);

// The folder id of a portable file that is not a starter file: "folder:",
// the kind, ":" and 24 hex digits of SHA-256 over kind, NUL and name.
std::string folder_asset_id(std::string_view kind, std::string_view file_name);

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
