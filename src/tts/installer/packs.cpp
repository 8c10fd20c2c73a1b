/*
 * Unpacks the installer's tar archives in one forward pass each and moves the result into place
 * only once its checks have passed. The two pack walks share one pattern: take a header, check
 * count, type, path and size, and only then write below the staging folder. The public functions
 * own that folder around a walk: they empty it first, remove it when the walk fails and swap it in
 * at the end. The uv extraction differs: it skips entries it does not want and goes through one
 * temporary file.
 */
#include "tts/installer/packs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "core/crypto.h"
#include "core/numbers.h"
#include "core/text.h"
#include "platform/atomic_file.h"

namespace korvanel::tts::installer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t copy_buffer_size = 1024 * 1024;

Error code(std::string c) {
    std::string message = c;
    return Error(std::move(c), std::move(message));
}

Error io_error(const std::string& what, const fs::path& path, const std::error_code& ec) {
    return Error("pack_io_failed", what + " " + path.string() + ": " + ec.message()).with_os_code(ec.value());
}

Status remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return io_error("cannot remove", path, ec);
    return ok_status();
}

// The staged tree takes the place of the installed one in one step: a
// cut-off leaves the old tree or the new one, never neither.
Status put_in_place(const fs::path& staging, const fs::path& installed) {
    if (auto swapped = platform::replace_folder(staging, installed); !swapped.ok()) {
        return Error("pack_io_failed", "cannot move into place " + staging.string()).with_cause(swapped.error());
    }
    return ok_status();
}

// Files left by a cut-off run would otherwise be swapped in with the new tree. The link itself is
// looked at, not its target, so a dangling link is found too.
Status fresh_folder(const fs::path& path) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) KV_TRY_STATUS(remove_tree(path));
    fs::create_directories(path, ec);
    if (ec) return io_error("cannot create", path, ec);
    return ok_status();
}

Status make_folders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return io_error("cannot create", path, ec);
    return ok_status();
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
    fs::path out = root;
    for (const auto& part : parts) out /= part;
    return out;
}

// Owns one stdio stream; writing and closing need a successful open first. The destructor covers
// early returns and drops the result of its close, so a writer must call close itself to learn
// that buffered data failed to reach the disk.
class OutFile {
public:
    ~OutFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    Status open(const fs::path& path) {
        path_ = path;
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) return errno_error("cannot create");
        return ok_status();
    }
    Status write(const char* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file_) != size) return errno_error("cannot write");
        return ok_status();
    }
    Status close() {
        // Cleared before fclose, which ends the stream even when it fails; the destructor would
        // otherwise close it a second time.
        std::FILE* f = file_;
        file_ = nullptr;
        if (std::fclose(f) != 0) return errno_error("cannot write");
        return ok_status();
    }

private:
    Error errno_error(const std::string& what) const {
        // Taken first, since building the message may change errno.
        const int err = errno;
        return Error("pack_io_failed", what + " " + path_.string() + ": " + std::strerror(err)).with_os_code(err);
    }
    fs::path path_;
    std::FILE* file_ = nullptr;
};

struct Copied {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Copies the current entry's data into `path`, hashing on the way when asked.
Result<Copied> copy_entry(TarReader& reader, const fs::path& path, std::vector<char>& buffer, bool hash) {
    OutFile out;
    KV_TRY_STATUS(out.open(path));
    std::optional<crypto::Sha256> digest;
    if (hash) digest.emplace();
    Copied copied;
    // A read of zero bytes ends the entry. With the 1 MiB buffer an entry of 2,500,000 bytes takes
    // at least three rounds: twice 1,048,576 and then 402,848.
    for (;;) {
        KV_TRY(const std::size_t got, reader.read(buffer.data(), buffer.size()));
        if (got == 0) break;
        KV_TRY_STATUS(out.write(buffer.data(), got));
        if (digest) digest->update(std::string_view(buffer.data(), got));
        copied.bytes += got;
    }
    KV_TRY_STATUS(out.close());
    if (digest) copied.sha256 = digest->finish_hex();
    return copied;
}


// `ours` is lower-case hexadecimal; a listing may use either case.
bool packs_same_digest(std::string_view ours, std::string_view listed) {
    // Without the length test two empty digests would compare equal, and a copy made without
    // hashing would pass.
    if (ours.size() != 64 || listed.size() != ours.size()) return false;
    return text::ascii_lower(listed) == ours;
}

// Links and other special entries fail both pack walks. A link written into staging could lead a
// later entry's file to a place outside it.
bool is_file_or_folder(TarEntryType type) { return type == TarEntryType::file || type == TarEntryType::directory; }

Result<std::uint64_t> walk_runtime_pack(const fs::path& archive, const fs::path& staging,
                                        const std::function<void(std::uint64_t)>& progress) {
    KV_TRY(auto reader, TarReader::open(archive, Compression::zstd));
    std::vector<char> buffer(copy_buffer_size);
    std::size_t entries = 0;
    std::uint64_t total = 0;
    for (;;) {
        KV_TRY(auto entry, reader->next());
        if (!entry) break;
        // Tested before counting, so 12,000 entries pass and the next one fails. Folders and
        // entries that name the root count too.
        if (entries == runtime_pack_max_entries) return code("vieneu_runtime_pack_file_count_invalid");
        ++entries;
        if (!is_file_or_folder(entry->type)) return code("vieneu_runtime_pack_special_entry_forbidden");
        const auto parts = pack_path_components(entry->path);
        if (!parts) return code("vieneu_runtime_pack_path_invalid");
        if (parts->empty()) continue;
        const fs::path target = join(staging, *parts);
        if (entry->type == TarEntryType::directory) {
            KV_TRY_STATUS(make_folders(target));
            continue;
        }
        // The declared size is added before the copy, so the file that crosses the limit is not
        // written. A total of exactly 734,003,200 is still accepted. Saturating addition keeps a
        // huge declared size from wrapping round to a small total.
        total = add_saturating(total, entry->size);
        if (total > runtime_pack_max_bytes) return code("vieneu_runtime_pack_uncompressed_size_invalid");
        KV_TRY_STATUS(make_folders(target.parent_path()));
        KV_TRY(const Copied copied, copy_entry(*reader, target, buffer, false));
        (void)copied;
        // A runtime holds programs (the interpreters): an entry marked
        // executable stays so, as 0755; every other file stays 0644.
        if ((entry->mode & 0111) != 0) {
            // Any one execute bit is enough: 0700 & 0111 leaves 0100, so the file becomes 0755,
            // while 0644 & 0111 is 0 and does not get here.
            std::error_code ec;
            fs::permissions(target, fs::perms(0755), fs::perm_options::replace, ec);
            if (ec) return Error("pack_io_failed", "cannot mark " + target.string() + " executable: " + ec.message());
        }
        if (progress) progress(total);
    }
    // Reached by an empty archive and by one holding only folders or empty files.
    if (total == 0) return code("vieneu_runtime_pack_empty");
    return total;
}

// State of one voice pack walk. The manifest is set only after its check has passed. The index
// starts as the full asset list and loses an entry for each asset met, so what remains at the end
// is what the archive lacks.
struct VoiceWalk {
    std::optional<std::string> manifest;
    PackAssetIndex index;
};

Status walk_voice_pack(const fs::path& archive, const fs::path& staging, const VoicePackManifestCheck& check,
                       VoiceWalk& walk) {
    KV_TRY(auto reader, TarReader::open(archive, Compression::zstd));
    std::vector<char> buffer(copy_buffer_size);
    std::size_t entries = 0;
    std::uint64_t listed_total = 0;
    for (;;) {
        KV_TRY(auto entry, reader->next());
        if (!entry) break;
        if (entries == voice_pack_max_entries) return code("rvc_pack_file_count_invalid");
        ++entries;
        if (!is_file_or_folder(entry->type)) return code("rvc_pack_special_entry_forbidden");
        const auto parts = pack_path_components(entry->path);
        if (!parts) return code("rvc_pack_path_invalid");
        if (parts->empty()) continue;
        const fs::path target = join(staging, *parts);
        if (entry->type == TarEntryType::directory) {
            KV_TRY_STATUS(make_folders(target));
            continue;
        }
        const std::string normalized = normalized_pack_path(*parts);
        if (normalized == "manifest.json") {
            // Refuses a second manifest, and tests the size before that much memory is set aside.
            if (walk.manifest || entry->size > voice_pack_manifest_max_bytes) return code("rvc_pack_manifest_invalid");
            std::string text(static_cast<std::size_t>(entry->size), '\0');
            std::size_t filled = 0;
            // One read may give less than was asked for. If the data ends early the text is cut to
            // what came, so the check sees no padding zeros.
            while (filled < text.size()) {
                KV_TRY(const std::size_t got, reader->read(text.data() + filled, text.size() - filled));
                if (got == 0) break;
                filled += got;
            }
            text.resize(filled);
            // The check runs before the text is moved, as it reads from that text. The manifest
            // stays in memory until the last asset has passed.
            KV_TRY(walk.index, check(text));
            walk.manifest = std::move(text);
            continue;
        }
        if (!walk.manifest) return code("rvc_pack_manifest_must_be_first");
        const auto listed = walk.index.find(normalized);
        // A repeated asset ends here too, because its first copy took it out of the index. An
        // index that names manifest.json itself cannot be met: that path does not reach this
        // lookup.
        if (listed == walk.index.end()) return code("rvc_pack_unlisted_asset:" + normalized);
        const PackAsset asset = listed->second;
        walk.index.erase(listed);
        if (entry->size != asset.bytes) return code("rvc_pack_asset_size_invalid");
        listed_total = add_saturating(listed_total, asset.bytes);
        if (listed_total > voice_pack_max_bytes) return code("rvc_pack_uncompressed_size_invalid");
        KV_TRY_STATUS(make_folders(target.parent_path()));
        KV_TRY(const Copied copied, copy_entry(*reader, target, buffer, true));
        // The header's size was compared earlier; this compares what was really read, along with
        // its digest.
        if (copied.bytes != asset.bytes || !packs_same_digest(copied.sha256, asset.sha256)) {
            return code("rvc_pack_asset_checksum_invalid");
        }
    }
    if (!walk.manifest) return code("rvc_pack_manifest_missing");
    if (!walk.index.empty()) return code("rvc_pack_asset_missing");
    OutFile out;
    KV_TRY_STATUS(out.open(staging / "manifest.json"));
    KV_TRY_STATUS(out.write(walk.manifest->data(), walk.manifest->size()));
    KV_TRY_STATUS(out.close());
    return ok_status();
}

}  // namespace

Result<std::uint64_t> unpack_runtime_pack(const fs::path& archive, const fs::path& staging,
                                          const std::function<void(std::uint64_t)>& progress) {
    KV_TRY_STATUS(fresh_folder(staging));
    auto unpacked = walk_runtime_pack(archive, staging, progress);
    // The walk's error is the one worth returning, so a failed removal is ignored. Callers need no
    // cleanup of their own for an unpack error.
    if (!unpacked.ok()) (void)remove_tree(staging);
    return unpacked;
}

// An extension already there is replaced, not added to: both /data/engine and /data/engine.v2 give
// /data/engine.installing.
fs::path runtime_staging_path(const fs::path& engine_root) {
    fs::path staging = engine_root;
    staging.replace_extension("installing");
    return staging;
}

// The callbacks complete_staging, is_complete and settle are called without a test, so each must
// hold a callable; an empty std::function throws. Only progress may be left empty.
Status install_runtime_pack(const fs::path& archive, const fs::path& engine_root,
                            const std::function<Status(const fs::path&)>& complete_staging,
                            const std::function<Status(const fs::path&)>& settle,
                            const std::function<bool(const fs::path&)>& is_complete,
                            const std::function<void(std::uint64_t)>& progress) {
    const fs::path staging = runtime_staging_path(engine_root);
    KV_TRY(const std::uint64_t unpacked, unpack_runtime_pack(archive, staging, progress));
    (void)unpacked;
    if (Status completed = complete_staging(staging); !completed.ok()) {
        (void)remove_tree(staging);
        return completed;
    }
    if (!is_complete(staging)) {
        (void)remove_tree(staging);
        return code("vieneu_runtime_pack_manifest_or_assets_invalid");
    }
    KV_TRY_STATUS(put_in_place(staging, engine_root));
    return settle(engine_root);
}

Result<VoicePackInstalled> install_voice_pack(const fs::path& archive, const fs::path& engine_root,
                                              const VoicePackManifestCheck& check_manifest) {
    const fs::path staging = engine_root / "rvc.installing";
    const fs::path installed = engine_root / "rvc";
    KV_TRY_STATUS(fresh_folder(staging));
    VoiceWalk walk;
    const Status unpacked = walk_voice_pack(archive, staging, check_manifest, walk);
    if (!unpacked.ok()) {
        (void)remove_tree(staging);
        return unpacked.error();
    }
    // The old voices go only now that a complete tree waits in staging.
    KV_TRY_STATUS(put_in_place(staging, installed));
    // A walk that returned ok has set the manifest, so the dereference holds.
    return VoicePackInstalled{std::move(*walk.manifest)};
}

Status extract_uv_executable(const fs::path& archive, const fs::path& tools_folder) {
    const fs::path program = tools_folder / "uv";
    std::error_code ec;
    if (fs::is_regular_file(fs::status(program, ec))) return ok_status();
    const fs::path temporary = tools_folder / "uv.tmp";
    KV_TRY(auto reader, TarReader::open(archive, Compression::gzip));
    std::vector<char> buffer(copy_buffer_size);
    bool taken = false;
    for (;;) {
        KV_TRY(auto entry, reader->next());
        if (!entry) break;
        // Unwanted entries, even ones with a bad path, are skipped rather than refused: entry
        // paths are only compared with two names here, not used to build a target.
        if (entry->type != TarEntryType::file) continue;
        const auto parts = pack_path_components(entry->path);
        if (!parts) continue;
        const std::string name = normalized_pack_path(*parts);
        const bool top = name == "uv";
        // The first release-folder entry is taken and later ones are passed over, but a top-level
        // uv is still copied, over the earlier copy in uv.tmp, and ends the search.
        if (!top && (taken || name != "uv-x86_64-unknown-linux-gnu/uv")) continue;
        // The top-level entry wins over the one in the release folder.
        KV_TRY(const Copied copied, copy_entry(*reader, temporary, buffer, false));
        (void)copied;
        taken = true;
        if (top) break;
    }
    if (!taken) return code("uv_executable_missing_from_archive");
    // These bits make 0755. They are set before the move, since a regular file named uv counts as
    // ready on the next call whatever its mode.
    fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec,
                    ec);
    if (ec) return io_error("cannot make executable", temporary, ec);
    if (auto moved = platform::move_into_place(temporary, program); !moved.ok()) {
        return Error("pack_io_failed", "cannot move into place " + temporary.string()).with_cause(moved.error());
    }
    return ok_status();
}

}  // namespace korvanel::tts::installer
