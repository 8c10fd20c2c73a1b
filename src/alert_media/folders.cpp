// The media folders: listing, fingerprint, the one judgement of each file,
// the scan that builds the index from it and the merge with the stored
// uploads. The fingerprint runs every watch period, so it reads only
// metadata, relative to one open folder handle (no path per entry); the
// judgement reads a file only once its name and metadata passed, and only
// when its stamp changed since it was last judged.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "alert_media/judgement.h"
#include "alert_media/media.h"
#include "alert_media/refusals.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/folder_entry.h"
#include "platform/unique_fd.h"
#include "starter_art/starter_art.h"

namespace korvanel::alert_media {

namespace {

namespace fs = std::filesystem;

// Turns the image, sound and upload folders into a sorted index of usable and refused files, and
// merges that index with the stored library. media_roots_fingerprint condenses names and metadata
// into one digest, and scan_media_roots takes it before judging the folders. judge_media_folder
// gives each file a verdict, reusing the remembered one while the file's stamp is unchanged.
// Uploads stay a separate list in the index until apply_media_records, since they can only be
// settled against the stored records. A folder that cannot be opened or listed fails the whole
// call, while a bad file only becomes an entry with its reason.
Error io_error(std::string_view what, const fs::path& path, const std::string& why) {
    return Error("media_folder_unavailable", std::string(what) + " " + path.string() + ": " + why);
}

// A folder that already exists is a success, so this can run before every fingerprint.
Status ensure_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error("media_folder_unavailable", "cannot create " + folder.string() + ": " + ec.message());
    return ok_status();
}

Result<platform::UniqueFd> open_folder(const fs::path& folder) {
    platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return io_error("cannot list", folder, std::strerror(errno));
    return dir;
}

// The folder's entry names, sorted as the listing sorts them: by the name
// lower-cased in ASCII, byte by byte, equal ones in byte order.
Result<std::vector<std::string>> sorted_names(const fs::path& folder, int dir_fd) {
    auto names = platform::entry_names(dir_fd);
    if (!names.ok()) return io_error("cannot list", folder, names.error().message());
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names->size());
    // The lowered key is a finished string before the pair's constructor moves the name out, so
    // the order of the two arguments does no harm.
    for (auto& name : *names) keyed.emplace_back(text::ascii_lower(name), std::move(name));
    // Only the lowered names are compared. Being stable, the sort leaves names that differ only in
    // case in the order platform::entry_names gave them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.second));
    return out;
}

// Eight bytes whatever the value, lowest first: 258 becomes 2, 1 and six zeros. The fixed width
// lets numbers follow each other in the digest input without separators.
void put_le64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Cuts at the last dot: "a.b.png" gives "a.b", and a name without a dot stays whole.
std::string stem_of(std::string_view name) {
    const auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// These two overloads let one sort serve both the usable assets and the refused files.
const std::string& name_of(const AlertMediaAsset& a) { return a.name; }
const std::string& name_of(const UnusableMedia& u) { return u.file.name; }

template <typename Assets>
void sort_by_lower_name(Assets& assets) {
    // Each name is lowered once, not at every comparison. This uses the full lower-casing, where
    // the folder listing uses only the ASCII one, so the two orders can differ for other letters.
    std::vector<std::pair<std::string, typename Assets::value_type>> keyed;
    keyed.reserve(assets.size());
    for (auto& a : assets) keyed.emplace_back(text::to_lower_full(name_of(a)), std::move(a));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    assets.clear();
    for (auto& k : keyed) assets.push_back(std::move(k.second));
}

// Decides whether a folder file keeps a "starter:" id or gets one of its own. A picture must match
// the catalogue in both name and digest, so an edited starter picture becomes an ordinary folder
// file. A sound is matched by its name alone.
std::string asset_id_for(std::string_view kind, std::string_view name, std::string_view digest) {
    if (kind == "image") {
        const starter_art::Catalog& catalog = starter_art::load_catalog();
        const std::string* catalogued = nullptr;
        for (const auto& image : catalog.images) {
            if (image.file_name == name) {
                catalogued = &image.sha256;
                break;
            }
        }
        // Retired pictures are searched only when no current one has the name; if both lists hold
        // it, the current digest decides.
        if (catalogued == nullptr) {
            for (const auto& entry : catalog.retired) {
                if (entry.file_name == name) {
                    catalogued = &entry.sha256;
                    break;
                }
            }
        }
        if (catalogued != nullptr && *catalogued == digest) return "starter:" + stem_of(name);
    } else {
        std::string id = "starter:" + stem_of(name);
        if (starter_art::find_starter_sound(id)) return id;
    }
    return folder_asset_id(kind, name);
}

}  // namespace

// The id depends on the kind and the name, not on the content: replacing a file keeps its id,
// renaming it gives a new one. The zero byte keeps the two parts apart, so that "ab" with "c" and
// "a" with "bc" hash differently.
std::string folder_asset_id(std::string_view kind, std::string_view file_name) {
    std::string input(kind);
    input.push_back('\0');
    input.append(file_name);
    return "folder:" + std::string(kind) + ":" + crypto::sha256_hex(input).substr(0, 24);
}

// Returns every entry, subfolders and system litter included; the filtering is done by the
// judgement and the fingerprint.
Result<std::vector<fs::path>> list_folder_sorted(const fs::path& folder) {
    KV_TRY(auto dir, open_folder(folder));
    KV_TRY(auto names, sorted_names(folder, dir.get()));
    std::vector<fs::path> out;
    out.reserve(names.size());
    for (const auto& name : names) out.push_back(folder / name);
    return out;
}

// A first guess from the name alone: "Song.MP3" is audio, and anything else, even a name without a
// dot, counts as an image. The guess picks the size limit and the content check, which then
// refuses a file that is not of that kind.
std::string_view upload_kind(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    const std::string extension =
        dot == std::string_view::npos ? std::string() : text::ascii_lower(file_name.substr(dot + 1));
    return extension == "wav" || extension == "mp3" ? "audio" : "image";
}

Result<std::vector<JudgedFile>> judge_media_folder(const fs::path& folder, const MediaFolder& which) {
    KV_TRY(auto dir, open_folder(folder));
    KV_TRY(auto names, sorted_names(folder, dir.get()));
    // An empty kind marks the upload folder, where each file's kind is guessed from its name and
    // the ids are formed under the package name.
    const bool uploads = which.kind.empty();
    const std::string key = folder_files::folder_key(folder);
    std::vector<JudgedFile> judged;
    std::set<std::string> lowered;  // the names so far, lower-cased as a package compares them
    std::set<std::string> present;
    for (const auto& raw : names) {
        if (folder_files::is_system_litter(raw)) continue;
        auto look = platform::look_at(dir.get(), raw);
        // Subfolders are passed over in silence. An entry that could not be looked at goes on, to
        // be listed as unreadable below.
        if (look.ok() && look->kind == platform::EntryKind::folder) continue;
        // Noted before any refusal, so a file refused this time does not lose its remembered
        // verdict at the end.
        present.insert(raw);
        JudgedFile f;
        f.raw_name = raw;
        f.path = folder / raw;
        AlertMediaAsset& a = f.file;
        a.name = a.file_name = text::to_utf8_lossy(raw);
        a.kind = std::string(uploads ? upload_kind(raw) : which.kind);
        // A provisional id, so that refused files have one too. Usable files of the image and
        // sound folders get their final id once the digest is known.
        a.id = folder_asset_id(uploads ? which.package_name : std::string_view(a.kind), raw);
        a.source = uploads ? "upload" : "folder";
        if (look.ok()) {
            f.stamp = look->stamp;
            a.size_bytes = f.stamp.size;
            // The creation time shown is the file's modification time.
            a.created_at =
                time::format_rfc3339_shortest(time::PreciseTime(std::chrono::nanoseconds(f.stamp.modified_ns)));
        }
        // Moves f away, and a refers into f, so every call must be followed at once by continue.
        auto refuse = [&](Error why) {
            f.unusable = std::move(why);
            judged.push_back(std::move(f));
        };
        const bool readable_name = text::is_valid_utf8(raw);
        // The name is claimed before the other tests, so even a refused file holds it: if
        // "Cat.png" is a link and comes first, "cat.png" is still refused as a duplicate. A name
        // that is not valid UTF-8 is entered by its raw bytes, as it cannot be lowered as text.
        const bool first_of_its_name = lowered.insert(readable_name ? text::to_lower_full(raw) : raw).second;
        if (!readable_name) {
            refuse(document::refused(folder_files::kNameEncoding));
            continue;
        }
        if (!look.ok() || look->kind == platform::EntryKind::other) {
            refuse(document::refused(folder_files::kUnreadable));
            continue;
        }
        if (look->kind == platform::EntryKind::link) {
            refuse(document::refused(folder_files::kLinked));
            continue;
        }
        // The path is tested as it would stand inside a package, with the package's folder name in
        // front.
        if (!folder_files::is_portable_path(std::string(which.package_name) + "/" + raw)) {
            refuse(document::refused(folder_files::kNameUnsafe));
            continue;
        }
        if (!first_of_its_name) {
            refuse(document::refused(folder_files::kNameDuplicate));
            continue;
        }
        // The size is tested on the metadata, before anything is read.
        if (f.stamp.size == 0 || f.stamp.size > size_limit_for(a.kind)) {
            refuse(Error(std::string(refusals::kSize.code), std::string(refusals::kSize.sentence)));
            continue;
        }
        // A file unchanged since it was last judged is not opened again.
        auto known = judgement::remembered(key, raw, f.stamp, a.kind);
        // The error is only a placeholder for a file not yet judged; the block below either
        // replaces it or leaves the turn.
        Result<judgement::Content> content = known ? Result<judgement::Content>(std::move(*known))
                                                   : Result<judgement::Content>(Error("media_unjudged", ""));
        if (!known) {
            auto opened = platform::open_entry(dir.get(), raw);
            if (!opened.ok() || opened->look.kind != platform::EntryKind::file) {
                const bool linked = !opened.ok() && opened.error().code() == "entry_linked";
                refuse(document::refused(linked ? folder_files::kLinked : folder_files::kUnreadable));
                continue;
            }
            // What is judged is what is open: the file may have been replaced since it was looked at.
            f.stamp = opened->look.stamp;
            a.size_bytes = f.stamp.size;
            // The size is tested again because the stamp is now that of the open file.
            // judge_open_file compares the bytes it reads with this same stamp.
            if (f.stamp.size == 0 || f.stamp.size > size_limit_for(a.kind)) {
                refuse(Error(std::string(refusals::kSize.code), std::string(refusals::kSize.sentence)));
                continue;
            }
            // The final false says that the bytes are not wanted; only the verdict and the digest
            // are used here.
            content = judgement::judge_open_file(opened->fd.get(), f.stamp, key, raw, a.kind, false);
        }
        // An error here means the file could not be read or changed meanwhile. Nothing is
        // remembered in that case, so the next scan tries again. A failed verdict, tested next,
        // means the file was read and found unusable.
        if (!content.ok()) {
            refuse(document::refused(folder_files::kUnreadable));
            continue;
        }
        if (!content->verdict.ok()) {
            refuse(std::move(content->verdict.error()));
            continue;
        }
        if (!uploads) a.id = asset_id_for(a.kind, raw, content->digest);
        a.mime_type = std::string(content->verdict->type.mime_type);
        a.duration_ms = content->verdict->duration_ms;
        judged.push_back(std::move(f));
    }
    // Drops the memory of files that have left the folder, which would otherwise grow with every
    // name ever seen.
    judgement::forget_all_but(key, present);
    return judged;
}

// A record without a source counts as an upload; a starter id rules it out whatever the source
// says.
bool is_stored_upload(const AlertMediaAsset& asset) {
    return !asset.id.starts_with("starter:") && (asset.source == "upload" || asset.source.empty());
}

// Matches stored upload records with the files of the upload folder by file name, in both
// directions. A record needs a usable file of its own kind, and a file needs a record; whatever
// lacks its partner is listed as unusable. The maps hold views into both arguments and copy no
// names.
UploadsJudged judge_uploads(const std::vector<AlertMediaAsset>& stored, const std::vector<JudgedFile>& folder) {
    std::map<std::string_view, const JudgedFile*> by_name;
    for (const auto& f : folder) by_name.emplace(f.raw_name, &f);
    std::set<std::string_view> named;
    UploadsJudged out;
    for (const auto& asset : stored) {
        if (!is_stored_upload(asset)) continue;
        // Noted even when the record is refused below, so its file is not reported a second time
        // as absent from the library.
        named.insert(asset.file_name);
        const auto found = by_name.find(asset.file_name);
        auto refuse = [&](const Error& why) { out.unusable.push_back({asset, why.code(), why.message()}); };
        if (found == by_name.end()) {
            refuse(Error(std::string(refusals::kMissing.code), std::string(refusals::kMissing.sentence)));
            continue;
        }
        const JudgedFile& file = *found->second;
        if (file.unusable) {
            refuse(*file.unusable);
        } else if (file.file.kind != asset.kind) {
            // The refusal names what the record expected: an audio record whose file is now judged
            // an image gets the audio refusal.
            const auto& why = asset.kind == "audio" ? refusals::kNotAudio : refusals::kNotImage;
            refuse(Error(std::string(why.code), std::string(why.sentence)));
        } else {
            // The stored record is passed on, not the one built from the file, so its id and
            // details stay as they were.
            out.usable.push_back(asset);
        }
    }
    for (const auto& f : folder) {
        // A file without a record gets this one reason, even if the judgement had refused it for
        // another.
        if (named.contains(f.raw_name)) continue;
        out.unusable.push_back(
            {f.file, std::string(refusals::kNotInLibrary.code), std::string(refusals::kNotInLibrary.sentence)});
    }
    return out;
}

Status hash_media_folder(const fs::path& folder, std::string_view kind, std::string& digest_input) {
    KV_TRY(auto dir, open_folder(folder));
    KV_TRY(auto names, sorted_names(folder, dir.get()));
    // The kind opens each folder's part, so moving a file from one folder to another changes the
    // digest.
    digest_input.append(kind);
    digest_input.push_back('\0');
    for (const auto& name : names) {
        if (folder_files::is_system_litter(name)) continue;
        auto look = platform::look_at(dir.get(), name);
        if (!look.ok() || look->kind == platform::EntryKind::folder) continue;
        digest_input.append(name);
        digest_input.push_back('\0');
        // Kind, size, both times and inode follow the name. The inode and change time reveal a
        // file swapped for another of equal size and modification time.
        digest_input.push_back(static_cast<char>(look->kind));
        put_le64(digest_input, look->stamp.size);
        put_le64(digest_input, static_cast<std::uint64_t>(look->stamp.modified_ns));
        put_le64(digest_input, look->stamp.inode);
        put_le64(digest_input, static_cast<std::uint64_t>(look->stamp.changed_ns));
    }
    return ok_status();
}

Result<std::string> media_roots_fingerprint(const fs::path& image_folder, const fs::path& audio_folder,
                                            const fs::path& upload_folder) {
    // Missing folders are created first, so a fresh installation yields the digest of empty
    // folders and not an error.
    KV_TRY_STATUS(ensure_folder(image_folder));
    KV_TRY_STATUS(ensure_folder(audio_folder));
    if (!upload_folder.empty()) KV_TRY_STATUS(ensure_folder(upload_folder));
    std::string input;
    KV_TRY_STATUS(hash_media_folder(image_folder, "image", input));
    KV_TRY_STATUS(hash_media_folder(audio_folder, "audio", input));
    if (!upload_folder.empty()) KV_TRY_STATUS(hash_media_folder(upload_folder, "upload", input));
    return crypto::sha256_hex(input);
}

Status index_media_folder(const fs::path& folder, std::string_view kind, PortableMediaIndex& index) {
    KV_TRY(auto judged, judge_media_folder(folder, kind == "image" ? kImageFolder : kSoundFolder));
    for (auto& f : judged) {
        if (f.unusable) {
            index.unusable.push_back({std::move(f.file), f.unusable->code(), f.unusable->message()});
            continue;
        }
        // The path is stored first because the next line moves the record, and its id with it.
        index.paths.insert_or_assign(f.file.id, f.path);
        index.assets.push_back(std::move(f.file));
    }
    return ok_status();
}

Result<PortableMediaIndex> scan_media_roots(const fs::path& image_folder, const fs::path& audio_folder,
                                            const fs::path& upload_folder) {
    // Taken before the judgement on purpose: a file that changes during the scan makes the next
    // fingerprint differ from the stored one. Taken afterwards, it would cover a change the index
    // never saw.
    KV_TRY(auto fingerprint, media_roots_fingerprint(image_folder, audio_folder, upload_folder));
    PortableMediaIndex index;
    index.fingerprint = std::move(fingerprint);
    index.image_directory = text::to_utf8_lossy(image_folder.string());
    index.audio_directory = text::to_utf8_lossy(audio_folder.string());
    KV_TRY_STATUS(index_media_folder(image_folder, "image", index));
    KV_TRY_STATUS(index_media_folder(audio_folder, "audio", index));
    if (!upload_folder.empty()) {
        // Without an upload folder index.uploads stays unset, which differs from an empty list:
        // empty means that every stored upload has lost its file.
        KV_TRY(auto uploads, judge_media_folder(upload_folder, kUploadFolder));
        index.uploads = std::move(uploads);
    }
    sort_by_lower_name(index.assets);
    sort_by_lower_name(index.unusable);
    return index;
}

// Builds the merged list by id, with later sources replacing earlier ones: stored records first,
// then usable uploads, then the files just scanned. An upload that failed leaves the assets and
// appears among the unusable instead.
AlertMediaLibrary apply_media_records(const AlertMediaLibrary& library, const PortableMediaIndex& index) {
    std::map<std::string, AlertMediaAsset, std::less<>> by_id;
    std::vector<UnusableMedia> unusable = index.unusable;
    if (index.uploads) {
        // The uploads as their files are now; the rest of the stored list as stored.
        UploadsJudged uploads = judge_uploads(library.assets, *index.uploads);
        for (const auto& a : library.assets) {
            if (!is_stored_upload(a)) by_id.insert_or_assign(a.id, a);
        }
        for (auto& a : uploads.usable) by_id.insert_or_assign(a.id, std::move(a));
        for (auto& u : uploads.unusable) unusable.push_back(std::move(u));
        // The scan's list was already sorted, but the refused uploads were appended behind it.
        sort_by_lower_name(unusable);
    } else {
        // No upload folder was judged, so there is nothing to hold the stored uploads against and
        // they all stay.
        for (const auto& a : library.assets) by_id.insert_or_assign(a.id, a);
    }
    // Folder files come last so that their fresh size, time and length win over a stored record
    // with the same id.
    for (const auto& a : index.assets) by_id.insert_or_assign(a.id, a);
    AlertMediaLibrary merged;
    merged.assets.reserve(by_id.size());
    for (auto& [id, a] : by_id) merged.assets.push_back(std::move(a));
    // The map yields the assets in id order, and the stable sort keeps that order among equal
    // names, so the result does not depend on the input order.
    sort_by_lower_name(merged.assets);
    merged.image_directory = index.image_directory;
    merged.audio_directory = index.audio_directory;
    merged.unusable = std::move(unusable);
    return merged;
}

// An id that belongs to a picture gives none, just like an unknown one; a hit is returned as a
// copy.
std::optional<AlertMediaAsset> find_audio_asset(const std::vector<AlertMediaAsset>& assets, std::string_view id) {
    for (const auto& a : assets) {
        if (a.id == id && a.kind == "audio") return a;
    }
    return std::nullopt;
}

}  // namespace korvanel::alert_media
