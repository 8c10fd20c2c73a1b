#include "system/update_archive.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "core/descriptor_io.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/atomic_file.h"
#include "platform/unique_fd.h"
#include "system/semver.h"
#include "system/zip_reader.h"

namespace korvanel::system {

namespace fs = std::filesystem;

namespace {


Error archive_os_error(const std::string& what, int err) {
    return Error("system_error", what + ": " + std::strerror(err));
}

constexpr std::string_view kRuntimeDataNames[] = {".codex-local", "data", "logs", ".env", ".git"};
constexpr std::string_view kManagedRuntimeFolders[] = {"youtube-web-session", "music-recognition"};
constexpr std::string_view kRequiredEntries[] = {kProgramFileName, "LICENSE", "release.json"};
constexpr std::size_t kMaxIdentityBytes = 64 * 1024;

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, out, &len);
        return hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
    }

private:
    EVP_MD_CTX* ctx_;
};

// The entry name split by the archive rules: plain components only.
Result<std::vector<std::string>> relative_components(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) {
        return Error::coded("update_archive_path_invalid");
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    bool first = true;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        const std::string part = name.substr(start, slash - start);
        start = slash + 1;
        if (part.empty()) continue;
        if (part == ".") {
            // A leading "." is its own kind of component; one inside is dropped.
            if (first) return Error::coded("update_archive_path_invalid");
            continue;
        }
        if (part == "..") return Error::coded("update_archive_path_invalid");
        // A drive prefix ("C:", "C:x") only counts at the start.
        if (first && part.size() >= 2 && part[1] == ':' &&
            ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'))) {
            return Error::coded("update_archive_path_invalid");
        }
        first = false;
        parts.push_back(part);
    }
    if (parts.empty()) return Error::coded("update_archive_path_invalid");
    return parts;
}

Status write_entry(const zip::Archive& archive, const zip::Entry& entry, const fs::path& out, unsigned mode,
                   std::string& digest) {
    KV_TRY(auto file, platform::AtomicFileWriter::open(out, {.mode = mode}));
    Sha256 sha;
    auto sink = [&](std::string_view bytes) -> Status {
        sha.update(bytes);
        return file.write(bytes);
    };
    KV_TRY_STATUS(archive.extract(entry, sink));
    KV_TRY_STATUS(file.commit());
    digest = sha.hex();
    return ok_status();
}

std::string trim_dots_and_blanks(std::string s) {
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

bool is_runtime_data_name(std::string_view first_component) {
    const std::string lower = text::ascii_lower(first_component);
    for (auto name : kRuntimeDataNames) {
        if (lower == name) return true;
    }
    return false;
}

bool is_managed_runtime_path(const fs::path& path) {
    for (const fs::path& part : path) {
        const std::string name = text::ascii_lower(trim_dots_and_blanks(part.string()));
        for (auto managed : kManagedRuntimeFolders) {
            if (name == managed) return true;
        }
    }
    return false;
}

Status resolve_managed_path(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return Error("system_error", "cannot resolve " + root.string() + ": " + ec.message());
    fs::path current = path;
    std::vector<fs::path> remembered;
    for (;;) {
        if (fs::exists(current, ec)) break;
        const fs::path last = current.filename();
        if (last.empty() || last == "." || last == ".." || !current.has_parent_path() ||
            current.parent_path() == current) {
            return Error::coded("managed_path_escape");
        }
        remembered.push_back(last);
        current = current.parent_path();
    }
    fs::path resolved = fs::canonical(current, ec);
    if (ec) return Error("system_error", "cannot resolve " + current.string() + ": " + ec.message());
    for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) resolved /= *it;

    auto r = resolved.begin();
    for (auto c = canonical_root.begin(); c != canonical_root.end(); ++c, ++r) {
        if (r == resolved.end() || *r != *c) return Error::coded("managed_path_escape");
    }
    if (r == resolved.end()) return Error::coded("managed_path_escape");  // the root itself
    return ok_status();
}

Status check_release_identity(const fs::path& file, std::string_view version, std::string_view channel) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("system_error", "cannot read " + file.string());
    std::string text(kMaxIdentityBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return Error("system_error", "cannot read " + file.string());
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxIdentityBytes) return Error("release_identity_too_large", "release.json is too large");
    KV_TRY(JsonDocument doc, parse_json_document(text));
    KV_TRY(JsonReader r, JsonReader::open(doc, "struct ReleaseIdentity"));
    std::uint64_t schema = 0;
    std::string product, found_version, found_channel;
    KV_TRY_STATUS(r.required("schemaVersion", schema));
    KV_TRY_STATUS(r.required("product", product));
    KV_TRY_STATUS(r.required("version", found_version));
    KV_TRY_STATUS(r.required("channel", found_channel));
    KV_TRY_STATUS(r.finish());
    if (schema != 1 || product != "korvanel" || found_version != version || found_channel != channel) {
        return Error::coded("update_release_identity_mismatch");
    }
    return ok_status();
}

Result<StagedDigests> validate_update_archive(const fs::path& archive_file, const fs::path& staged,
                                              std::string_view version, std::string_view channel) {
    if (!version_matches_channel(channel, version)) return Error::coded("update_version_channel_invalid");
    std::error_code ec;
    fs::create_directories(staged, ec);
    if (ec) return Error("system_error", "cannot create " + staged.string() + ": " + ec.message());

    KV_TRY(zip::Archive archive, zip::Archive::open(archive_file));
    if (archive.entry_count() > kMaxArchiveEntries) return Error::coded("update_archive_too_many_files");
    KV_TRY(std::vector<zip::Entry> entries, archive.entries());

    StagedDigests digests;
    std::set<std::string> keys;
    std::uint64_t total = 0;
    for (const zip::Entry& entry : entries) {
        if (auto mode = entry.unix_mode(); mode && (*mode & 0120000) == 0120000) {
            return Error::coded("update_archive_link_forbidden");
        }
        if (entry.uncompressed_size > kMaxArchiveExpandedBytes - total) return Error::coded("update_archive_too_large");
        total += entry.uncompressed_size;

        std::string name = zip::decode_name(entry.raw_name);
        const bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        std::replace(name.begin(), name.end(), '\\', '/');
        KV_TRY(std::vector<std::string> parts, relative_components(name));
        fs::path relative;
        std::string key;
        for (const auto& p : parts) {
            relative /= p;
            key += (key.empty() ? "" : "/") + p;
        }
        if (is_managed_runtime_path(relative) || is_runtime_data_name(parts.front())) {
            return Error::coded("update_archive_contains_runtime_data");
        }
        if (!keys.insert(text::ascii_lower(key)).second) return Error::coded("update_archive_duplicate_path");

        const fs::path out = staged / relative;
        if (is_folder) {
            fs::create_directories(out, ec);
            if (ec) return Error("system_error", "cannot create " + out.string() + ": " + ec.message());
            continue;
        }
        fs::create_directories(out.parent_path(), ec);
        if (ec) return Error("system_error", "cannot create " + out.parent_path().string() + ": " + ec.message());
        // Execute bits travel with the entry; the owner can always read and
        // replace what it extracted.
        const auto mode = entry.unix_mode();
        const unsigned perms = mode ? ((*mode & 0755u) | 0600u) : 0644u;
        std::string digest;
        KV_TRY_STATUS(write_entry(archive, entry, out, perms, digest));
        digests[key] = std::move(digest);
    }

    for (auto required : kRequiredEntries) {
        if (!fs::exists(staged / required, ec)) return Error::coded("update_archive_missing_" + std::string(required));
    }
    KV_TRY_STATUS(check_release_identity(staged / "release.json", version, channel));
    return digests;
}

fs::path staged_digests_path(const fs::path& staged) {
    fs::path p = staged;
    p += ".sha256.json";
    return p;
}

std::string staged_digests_json(const StagedDigests& digests) {
    Json files = Json::object();
    for (const auto& [path, digest] : digests) files[path] = digest;
    return write_sorted(Json{{"files", files}, {"schemaVersion", 1}});
}

Result<StagedDigests> read_staged_digests(const fs::path& staged) {
    const fs::path file = staged_digests_path(staged);
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error("update_staging_digests_missing", "update_staging_digests_missing");
    std::stringstream bytes;
    bytes << in.rdbuf();
    KV_TRY(Json doc, parse_json(bytes.str()));
    if (!doc.is_object() || doc.value("schemaVersion", 0) != 1 || !doc.contains("files") || !doc["files"].is_object()) {
        return Error("update_staging_digests_invalid", "update_staging_digests_invalid");
    }
    StagedDigests out;
    for (const auto& [path, digest] : doc["files"].items()) {
        if (!digest.is_string()) return Error("update_staging_digests_invalid", "update_staging_digests_invalid");
        out[path] = digest.get<std::string>();
    }
    return out;
}

Result<std::string> file_sha256(const fs::path& file) {
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return archive_os_error("cannot open " + file.string(), errno);
    Sha256 sha;
    std::array<char, 64 * 1024> buf{};
    for (;;) {
        const long n = descriptor_io::read_some(fd.get(), buf.data(), buf.size());
        if (n < 0) return archive_os_error("cannot read " + file.string(), errno);
        if (n == 0) break;
        sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    return sha.hex();
}

}  // namespace korvanel::system
