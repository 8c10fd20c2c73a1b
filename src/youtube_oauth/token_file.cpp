/*
 * Keeps the sign-in's credentials on disk as a small JSON object, sealed by the platform layer
 * before it is written. Writing serializes, seals and places the file with mode 0600; reading
 * unseals and parses it, and refuses anything the parser does not accept. Deleting is guarded by a
 * marker file beside the token file: while the marker exists, both reading and writing fail, so a
 * half-finished logout cannot bring the old sign-in back. Plaintext buffers are wiped once they
 * have been used.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "core/known_secrets.h"
#include "platform/atomic_file.h"
#include "platform/user_secret.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::youtube_oauth {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
constexpr std::string_view kMarkerContent = "korvanel-youtube-account-logout-v1\n";

}  // namespace

// The cleanse must come before clear(), because it covers size() bytes and clear() sets that to
// zero. OPENSSL_cleanse is used since a plain memset on a dying buffer may be optimised away.
void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Both ways of the token file make its tokens known to every redaction.
std::string serialize_credentials(const StoredCredentials& c) {
    known_secrets::remember({c.refresh_token, c.broker_device_proof});
    // The object is put together by hand because Json's default object type would sort the keys;
    // dump() only quotes and escapes each value.
    auto text = [](const std::string& s) { return Json(s).dump(); };
    auto optional = [&](const std::optional<std::string>& s) { return s ? text(*s) : std::string("null"); };
    return "{\"schemaVersion\":" + std::to_string(c.schema_version) + ",\"refreshToken\":" + text(c.refresh_token) +
           ",\"brokerDeviceProof\":" + text(c.broker_device_proof) + ",\"scope\":" + text(c.scope) +
           ",\"channelId\":" + optional(c.channel_id) + ",\"channelTitle\":" + optional(c.channel_title) +
           ",\"createdAt\":" + text(c.created_at) + "}";
}

Result<StoredCredentials> parse_credentials(std::string_view json) {
    const Error invalid = Error::coded("youtube_oauth_token_file_invalid");
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails the next check.
    Json doc = Json::parse(json, nullptr, false);
    if (!doc.is_object()) return invalid;
    StoredCredentials c;
    auto schema = doc.find("schemaVersion");
    // The range is checked before the narrowing cast. -1, 2.0 and 256 stop here; 3 passes and is
    // refused by the version check further down.
    if (schema == doc.end() || !schema->is_number_unsigned() || schema->get<std::uint64_t>() > 255) return invalid;
    c.schema_version = static_cast<int>(schema->get<std::uint64_t>());
    for (auto [key, out] : {std::pair{"refreshToken", &c.refresh_token}, std::pair{"brokerDeviceProof", &c.broker_device_proof},
                            std::pair{"scope", &c.scope}, std::pair{"createdAt", &c.created_at}}) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return invalid;
        *out = it->get<std::string>();
    }
    for (auto [key, out] : {std::pair{"channelId", &c.channel_id}, std::pair{"channelTitle", &c.channel_title}}) {
        auto it = doc.find(key);
        // A missing key and an explicit null both leave the optional empty; serialize_credentials
        // writes null for an empty one.
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_string()) return invalid;
        *out = it->get<std::string>();
    }
    // The parsed document held the secrets too.
    for (auto key : {"refreshToken", "brokerDeviceProof"}) wipe(doc[key].get_ref<std::string&>());
    if (c.schema_version != 2 || c.refresh_token.empty() || c.broker_device_proof.empty() || c.scope != kReadonlyScope) {
        wipe(c.refresh_token);
        wipe(c.broker_device_proof);
        return invalid;
    }
    known_secrets::remember({c.refresh_token, c.broker_device_proof});
    return c;
}

fs::path logout_marker_path(const fs::path& token_path) {
    fs::path marker = token_path;
    // += extends the file name, so "token.bin" gives "token.bin.logout-pending" in the same
    // folder, where / would make a child path.
    marker += ".logout-pending";
    return marker;
}

bool logout_pending(const fs::path& token_path) {
    struct stat st {};
    if (::lstat(logout_marker_path(token_path).c_str(), &st) == 0) return true;
    // Only a definite "no such file" means no logout is pending; another error, such as a denied
    // lookup, counts as pending.
    return errno != ENOENT;
}

Result<StoredCredentials> read_token_file(const fs::path& token_path) {
    std::ifstream in(token_path, std::ios::binary);
    if (!in) return Error::coded("youtube_oauth_token_read_failed");
    // The extra byte reveals an oversized file: 65536 bytes pass, while a longer file yields 65537
    // and is refused below.
    std::string sealed(kTokenFileLimit + 1, '\0');
    in.read(sealed.data(), static_cast<std::streamsize>(sealed.size()));
    if (in.bad()) return Error::coded("youtube_oauth_token_read_failed");
    sealed.resize(static_cast<std::size_t>(in.gcount()));
    // Checked after the read, so a marker placed while the bytes were being read still refuses
    // them.
    if (logout_pending(token_path)) return Error::coded("youtube_oauth_token_delete_failed");
    if (sealed.size() > kTokenFileLimit) return Error::coded("youtube_oauth_token_file_invalid");
    auto opened = platform::user_secret::unprotect(sealed, kTokenDescription);
    if (!opened.ok()) return Error::coded("youtube_oauth_dpapi_unprotect_failed");
    auto parsed = parse_credentials(*opened);
    wipe(*opened);
    return parsed;
}

Status write_token_file(const fs::path& token_path, const StoredCredentials& credentials) {
    if (logout_pending(token_path)) return Error::coded("youtube_oauth_token_delete_failed");
    const fs::path folder = token_path.parent_path();
    if (folder.empty()) return Error::coded("youtube_oauth_token_path_invalid");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error::coded("youtube_oauth_token_directory_failed");
    std::string plain = serialize_credentials(credentials);
    auto sealed = platform::user_secret::protect(plain, kTokenDescription);
    // Wiped before the result is checked, so a failed seal leaves no plaintext here either.
    wipe(plain);
    if (!sealed.ok()) return Error::coded("youtube_oauth_dpapi_protect_failed");
    // A file the next start-up would refuse is never written.
    if (sealed->size() > kTokenFileLimit) return Error::coded("youtube_oauth_token_too_large");
    auto file = platform::AtomicFileWriter::open(token_path, {.mode = 0600});
    if (!file.ok()) return Error::coded("youtube_oauth_token_temp_failed").with_cause(file.error());
    if (auto written = file->write(*sealed); !written.ok()) {
        return Error::coded("youtube_oauth_token_write_failed").with_cause(written.error());
    }
    if (auto placed = file->commit(); !placed.ok()) {
        return Error::coded("youtube_oauth_token_replace_failed").with_cause(placed.error());
    }
    return {};
}

Status delete_token_file(const fs::path& token_path) {
    const Error failed = Error::coded("youtube_oauth_token_delete_failed");
    const fs::path folder = token_path.parent_path();
    if (folder.empty()) return failed;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return failed;
    const fs::path marker = logout_marker_path(token_path);
    // The marker goes down before the token file is touched. If a later step fails it stays, and
    // calling this function again resumes the delete.
    auto created = platform::write_new_file_atomically(marker, kMarkerContent, {.mode = 0600});
    if (!created.ok()) return failed;
    // A marker left by an earlier attempt is accepted, but only as a regular file; lstat does not
    // follow a symbolic link.
    if (!*created) {
        struct stat st {};
        if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return failed;
    }
    struct stat st {};
    if (::lstat(token_path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return failed;
        if (::unlink(token_path.c_str()) != 0) return failed;
    } else if (errno != ENOENT) {
        // A token file that is already gone is fine, as when an earlier attempt stopped just
        // before removing the marker.
        return failed;
    }
    // Removed last, since this is what lets reads and writes through again.
    if (::unlink(marker.c_str()) != 0) return failed;
    return {};
}

}  // namespace korvanel::youtube_oauth
