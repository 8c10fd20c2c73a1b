// Configuration packages: the streamer's whole configuration (settings
// documents, the session's documents, the timer rule, membership prices, the
// throwing asset library, the asset folders and the YouTube sign-in) as one
// password-sealed ".korvanel" file, and the rules that every package must
// pass before it may touch an installation.
//
// File: "QUENCFG1", 16 bytes of salt, 12 bytes of nonce (the 36-byte header,
// also the associated data of the seal), then the AES-256-GCM ciphertext of a
// ZIP archive and its 16-byte tag. The key is Argon2id over the password.
//
// Failures are values whose message is the text the streamer (or the log)
// reads; the codes group them. Everything here is blocking or pure: callers
// run it on a blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configuration_package/refusals.h"
#include "core/error.h"
#include "core/json.h"

namespace korvanel {
struct AppConfig;
}
namespace korvanel::store {
class Store;
}

namespace korvanel::configuration_package {

inline constexpr std::string_view kMagic = "QUENCFG1";
inline constexpr std::size_t kHeaderSize = 36;
inline constexpr std::size_t kMinFileSize = 52;
inline constexpr std::size_t kMaxArchiveSize = kMaxFileSize - kHeaderSize - 16;
inline constexpr std::string_view kProduct = "korvanel-configuration";
inline constexpr std::string_view kProgramVersion = "5.1.0";

// Error codes; the message is the text.
inline constexpr std::string_view kPasswordCode = "configuration_password_invalid";
inline constexpr std::string_view kNotPackageCode = "configuration_not_package";
inline constexpr std::string_view kSealCode = "configuration_seal_failed";
inline constexpr std::string_view kInvalidCode = "configuration_invalid";
// What an export can be refused for, each with its own sentence, which the
// export route answers as they are (its other failures get one fallback).
inline constexpr std::string_view kLinkedCode = "configuration_asset_linked";
inline constexpr std::string_view kAssetTooLargeCode = "configuration_asset_too_large";
inline constexpr std::string_view kPackageTooLargeCode = "configuration_package_too_large";
inline constexpr std::string_view kPackedTooLargeCode = "configuration_packed_too_large";
inline constexpr std::string_view kMediaMissingCode = "configuration_media_missing";
inline constexpr std::string_view kMediaUnusableCode = "configuration_media_unusable";

struct FileIdentity {
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hex digits
};

struct ConfigurationManifest {
    std::string product{kProduct};
    std::int64_t schema_version = 1;
    std::string source_version{kProgramVersion};
    std::string created_at;
    std::map<std::string, FileIdentity> files;  // byte order of the paths
};

struct Membership {
    std::string platform;
    std::string level_name;
    std::string amount_vnd;
};

struct Asset {
    std::string id;
    std::string name;
    std::string kind;
};

// The database's share. Map keys come out in byte order; documents keep
// their content (objects are written with sorted keys).
struct Snapshot {
    std::map<std::string, Json> settings;
    std::map<std::string, Json> scoped;
    Json timer_rule = Json::object();
    std::vector<Membership> memberships;
    std::vector<Asset> throwing_assets;
};

// A file of an asset folder the export did not pack because the folder's
// one judgement (the media library's, the font index's) refused it: the
// file as the library shows it (a medium's name: a folder file's own, an
// upload's given name; a font's path below the font folder), the
// judgement's code and its sentence. The export's answer lists them; the
// package holds none of this.
struct LeftOut {
    std::string path;
    std::string code;
    std::string message;
};

struct ConfigurationPackage {
    ConfigurationManifest manifest;
    Snapshot snapshot;
    std::map<std::string, std::string> assets;  // package path -> bytes
    std::vector<LeftOut> left_out;              // by the export only
};

// ---- records ----
OrderedJson to_json(const ConfigurationManifest& manifest);
OrderedJson to_json(const Snapshot& snapshot);
Result<ConfigurationManifest> read_manifest(std::string_view text);
Result<Snapshot> read_snapshot(std::string_view text);

// ---- the sealed file ----
// Characters are Unicode scalar values (bytes that are not UTF-8
// continuation bytes); 8 characters at least, 1,024 bytes at most.
Status check_password(std::string_view password);
Result<std::string> derive_key(std::string_view password, std::string_view salt);
Result<std::string> write_package(const ConfigurationPackage& package, std::string_view password);
// The plaintext archive of a sealed file.
Result<std::string> open_envelope(std::string_view file, std::string_view password);
// Opens, checks every entry, reads both documents and runs validate_package.
Result<ConfigurationPackage> read_package(std::string_view file, std::string_view password);
// The summary the dashboard shows before a restore (keys in byte order).
Json preview(const ConfigurationPackage& package);

// Overwrites a secret's bytes before its memory is released.
void wipe(std::string& secret);

// ---- paths ----
struct AssetRoot {
    std::string_view name;
    std::filesystem::path folder;
};
std::vector<AssetRoot> asset_roots(const AppConfig& config);
bool is_allowed_package_path(std::string_view path);
bool is_safe_name(std::string_view text);
// The path and each ancestor, read without following links: a link fails.
Status reject_links(const std::filesystem::path& path);
Result<std::string> read_bounded_file(const std::filesystem::path& path, std::uint64_t limit);
Result<std::filesystem::path> resolve_asset_path(const AppConfig& config, std::string_view package_path);

// ---- checks ----
Status validate_configuration(const Snapshot& snapshot);
Status validate_package(const ConfigurationPackage& package);
// The media library's judgement of the content of a file under "alerts/",
// "stickers/" or "sounds/", of its folder's kind (an upload's by its
// extension), under its name: the judgement's own code and sentence.
Status check_media_file(std::string_view path, std::string_view bytes);

// ---- export ----
Status add_asset(ConfigurationPackage& package, const std::string& path, std::string bytes);
// `connector_settings` is the runtime's current connector settings document
// (or none). The media and font folders are packed as their one judgement
// decides: what it refuses is left out and listed in `left_out`, and none
// of it stops the export, but for an upload the stored library lists, whose
// refusal fails it ("configuration_media_unusable", naming the upload as
// the library does), as the package must hold every one of them.
Result<ConfigurationPackage> export_package(const AppConfig& config, store::Store& store,
                                            const std::string& session_id,
                                            const std::optional<Json>& connector_settings);

}  // namespace korvanel::configuration_package
