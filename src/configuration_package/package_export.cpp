// Building a package from the running installation. Secrets sealed with this
// PC's settings key are opened and carried in plain form inside the package,
// which the password seals as a whole; the YouTube sign-in, sealed for this
// user, travels opened the same way.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "alert_media/media.h"
#include "alert_media/refusals.h"
#include "configuration_package/configuration_package.h"
#include "core/app_config.h"
#include "core/crypto.h"
#include "core/folder_files.h"
#include "core/text.h"
#include "core/time.h"
#include "fonts/fonts.h"
#include "platform/user_secret.h"
#include "runtime/connectors/sealed.h"
#include "store/configuration_rows.h"
#include "throwing_sticker/settings/settings.h"
#include "youtube_oauth/youtube_oauth.h"

namespace korvanel::configuration_package {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kTokenFileLimit = 65'536;

// Files the program installs itself into the asset roots, which a package
// leaves out while they are unchanged: package path and SHA-256. This build
// installs none (its starter art and sounds are embedded), so the list is
// empty; a starter file added to a root joins it here.
struct StarterFile {
    std::string_view path;
    std::string_view sha256;
};
constexpr StarterFile kStarterFiles[] = {{"", ""}};

bool is_unchanged_starter(std::string_view path, std::string_view sha256) {
    for (const auto& starter : kStarterFiles) {
        if (starter.path.empty()) continue;
        if (text::ascii_iequals(path, starter.path) && starter.sha256 == sha256) return true;
    }
    return false;
}

Error failure(std::string text) { return Error(std::string(kInvalidCode), std::move(text)); }

Snapshot snapshot_of(store::ConfigurationRows rows) {
    Snapshot out;
    out.settings = std::move(rows.settings);
    out.scoped = std::move(rows.scoped);
    out.timer_rule = std::move(rows.timer_rule);
    for (auto& m : rows.memberships) out.memberships.push_back({m.platform, m.level_name, m.amount_vnd});
    for (auto& a : rows.throwing_assets) out.throwing_assets.push_back({a.id, a.name, a.kind});
    return out;
}

Json portable_connector(const Json& document) {
    return Json{{"encrypted", nullptr}, {"plaintext", document}, {"version", 7}};
}

Status make_secrets_portable(Snapshot& snapshot, const runtime::connectors::SettingsKey& key,
                             const std::optional<Json>& connector_settings) {
    auto& settings = snapshot.settings;
    if (connector_settings) {
        settings["connector_runtime_settings"] = portable_connector(*connector_settings);
    } else if (auto it = settings.find("connector_runtime_settings");
               it != settings.end() && it->second.is_object() && it->second.contains("encrypted") &&
               it->second["encrypted"].is_string()) {
        KV_TRY(auto opened,
               runtime::connectors::decrypt_packaged_secret(key, it->second["encrypted"].get<std::string>()));
        it->second = portable_connector(opened);
    }
    if (auto it = settings.find("throwing_sticker_auth_token.v1"); it != settings.end()) {
        std::string token;
        if (it->second.is_string() && !it->second.get<std::string>().empty()) {
            KV_TRY(token, runtime::connectors::decrypt_stored_token(key, it->second.get<std::string>()));
        }
        it->second = Json{{"portableToken", token}};
        wipe(token);
    }
    if (auto it = settings.find("donation_alert_media.v1"); it != settings.end() && it->second.is_object()) {
        it->second.erase("imageDirectory");
        it->second.erase("audioDirectory");
    }
    return ok_status();
}

bool metadata_readable(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void leave_out(ConfigurationPackage& package, std::string shown, const Error& why) {
    package.left_out.push_back({std::move(shown), why.code(), why.message()});
}

// An upload the stored library lists but the package cannot carry: the
// package must hold every one of them, so the export stops, naming it as
// the library does, with the judgement's code beside the sentence for the
// page to say it in its own words.
Error upload_unusable(const alert_media::UnusableMedia& upload) {
    return Error(std::string(kMediaUnusableCode), upload.file.name + ": " + upload.message)
        .with_detail("path", upload.file.name)
        .with_detail("check", upload.code);
}

// Adds a file the judgement passed, read as it is now (judged again if it
// changed since); false when it no longer passes, with the reason.
Result<std::optional<Error>> pack_media(ConfigurationPackage& package, const std::string& path, const fs::path& file,
                                        std::string_view kind) {
    auto read = alert_media::read_usable_media(file, kind);
    if (!read.ok()) return std::optional<Error>(document::refused(folder_files::kUnreadable));
    if (read->unusable) return std::optional<Error>(std::move(*read->unusable));
    if (!is_unchanged_starter(path, crypto::sha256_hex(read->bytes))) {
        KV_TRY_STATUS(add_asset(package, path, std::move(read->bytes)));
    }
    return std::optional<Error>{};
}

// The uploads' folder by the media library's judgement: every upload the
// stored library lists, as its file is now; the folder's other files are
// left out, as the library lists them.
Status add_uploads(ConfigurationPackage& package, const AssetRoot& root) {
    KV_TRY_STATUS(reject_links(root.folder));
    std::vector<alert_media::JudgedFile> judged;
    if (metadata_readable(root.folder)) {
        KV_TRY(judged, alert_media::judge_media_folder(root.folder, alert_media::kUploadFolder));
    }
    alert_media::AlertMediaLibrary stored;
    if (const auto it = package.snapshot.settings.find("donation_alert_media.v1");
        it != package.snapshot.settings.end()) {
        auto library = alert_media::read_media_library_value(it->second);
        if (library.ok()) stored = std::move(*library);  // else the package's own check names the fault
    }
    auto uploads = alert_media::judge_uploads(stored.assets, judged);
    for (const auto& u : uploads.unusable) {
        if (u.code != alert_media::refusals::kNotInLibrary.code) return upload_unusable(u);
        package.left_out.push_back({u.file.name, u.code, u.message});
    }
    for (const auto& asset : uploads.usable) {
        KV_TRY(auto refused, pack_media(package, std::string(root.name) + "/" + asset.file_name,
                                        root.folder / asset.file_name, asset.kind));
        if (refused) return upload_unusable({asset, refused->code(), refused->message()});
    }
    return ok_status();
}

// A portable media folder by the media library's judgement: what it offers
// is packed, what it lists as unusable is left out with the same reason.
Status add_portable_media(ConfigurationPackage& package, const AssetRoot& root, const alert_media::MediaFolder& which) {
    KV_TRY_STATUS(reject_links(root.folder));
    if (!metadata_readable(root.folder)) return ok_status();
    KV_TRY(auto judged, alert_media::judge_media_folder(root.folder, which));
    for (const auto& f : judged) {
        if (f.unusable) {
            leave_out(package, f.file.name, *f.unusable);
            continue;
        }
        KV_TRY(auto refused, pack_media(package, std::string(root.name) + "/" + f.raw_name, f.path, f.file.kind));
        if (refused) leave_out(package, f.file.name, *refused);
    }
    return ok_status();
}

// The font folder by the font index's judgement: its faces are packed, the
// files it refused are left out with its reasons.
Status add_fonts(ConfigurationPackage& package, const AssetRoot& root) {
    KV_TRY_STATUS(reject_links(root.folder));
    if (!metadata_readable(root.folder)) return ok_status();
    KV_TRY(auto index, fonts::index_font_folder(root.folder));
    for (const auto& refused : index.refused) {
        package.left_out.push_back({refused.relative, refused.code, refused.message});
    }
    for (const auto& [id, file] : index.files) {
        auto read = fonts::read_usable_font(index.folder, file.relative);
        if (!read.ok()) {
            leave_out(package, file.relative, document::refused(folder_files::kUnreadable));
            continue;
        }
        if (read->unusable) {
            leave_out(package, file.relative, *read->unusable);
            continue;
        }
        const std::string path = std::string(root.name) + "/" + file.relative;
        if (is_unchanged_starter(path, crypto::sha256_hex(read->bytes))) continue;
        KV_TRY_STATUS(add_asset(package, path, std::move(read->bytes)));
    }
    return ok_status();
}

// The voices' folder, walked as it lies.
Status add_voices(ConfigurationPackage& package, const AssetRoot& root) {
    KV_TRY_STATUS(reject_links(root.folder));
    if (!metadata_readable(root.folder)) return ok_status();
    std::error_code ec;
    fs::recursive_directory_iterator walk(root.folder, fs::directory_options::none, ec);
    if (ec) return failure(root.folder.string() + ": " + ec.message());
    for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(ec)) {
        if (ec) return failure(ec.message());
        const fs::path& entry = walk->path();
        KV_TRY_STATUS(reject_links(entry));
        const auto status = walk->symlink_status(ec);
        if (ec) return failure(entry.string() + ": " + ec.message());
        if (!fs::is_regular_file(status)) continue;
        const std::string relative = entry.lexically_relative(root.folder).generic_string();
        if (!text::is_valid_utf8(relative)) return failure("asset name encoding");
        const std::string path = std::string(root.name) + "/" + relative;
        if (!is_allowed_package_path(path)) continue;
        const auto size = walk->file_size(ec);
        if (ec) return failure(entry.string() + ": " + ec.message());
        if (size > kAssetFileLimit) {
            return Error(std::string(kAssetTooLargeCode), path + ": " + std::string(refusals::kAssetTooLarge));
        }
        KV_TRY(auto bytes, read_bounded_file(entry, kAssetFileLimit));
        if (is_unchanged_starter(path, crypto::sha256_hex(bytes))) continue;
        KV_TRY_STATUS(add_asset(package, path, std::move(bytes)));
    }
    if (ec) return failure(ec.message());
    return ok_status();
}

Status add_root(ConfigurationPackage& package, const AssetRoot& root) {
    if (root.name == alert_media::kUploadFolder.package_name) return add_uploads(package, root);
    if (root.name == alert_media::kImageFolder.package_name) {
        return add_portable_media(package, root, alert_media::kImageFolder);
    }
    if (root.name == alert_media::kSoundFolder.package_name) {
        return add_portable_media(package, root, alert_media::kSoundFolder);
    }
    if (root.name == "fonts") return add_fonts(package, root);
    return add_voices(package, root);
}

// The sign-in file is sealed for this user on this PC; the package carries
// what it holds, and the restore seals it again for its own user.
Status add_youtube_token(ConfigurationPackage& package, const fs::path& token_path) {
    if (!metadata_readable(token_path)) return ok_status();
    KV_TRY(auto sealed, read_bounded_file(token_path, kTokenFileLimit));
    KV_TRY(auto opened, platform::user_secret::unprotect(sealed, youtube_oauth::kTokenDescription));
    return add_asset(package, "connections/google.dpapi", std::move(opened));
}

}  // namespace

Status add_asset(ConfigurationPackage& package, const std::string& path, std::string bytes) {
    std::uint64_t total = 0;
    for (const auto& [name, content] : package.assets) total += content.size();
    if (package.assets.size() >= kMaxAssets || total + bytes.size() > kAssetTotalLimit) {
        return Error(std::string(kPackageTooLargeCode), std::string(refusals::kPackageTooLarge));
    }
    if (package.assets.contains(path)) return failure("duplicate asset");
    package.manifest.files[path] = FileIdentity{bytes.size(), crypto::sha256_hex(bytes)};
    package.assets.emplace(path, std::move(bytes));
    return ok_status();
}

Result<ConfigurationPackage> export_package(const AppConfig& config, store::Store& store,
                                            const std::string& session_id,
                                            const std::optional<Json>& connector_settings) {
    KV_TRY(auto rows, store::export_configuration_rows(store, session_id));
    ConfigurationPackage package;
    package.snapshot = snapshot_of(std::move(rows));
    if (!package.snapshot.settings.contains("throwing_sticker_settings.v1")) {
        KV_TRY(package.snapshot.settings["throwing_sticker_settings.v1"],
               parse_json(throwing_sticker::ThrowingStickerSettings{}.to_json_text()));
    }
    {
        KV_TRY(auto key, runtime::connectors::load_token_encryption_key(config.token_encryption_key_file));
        KV_TRY_STATUS(make_secrets_portable(package.snapshot, key, connector_settings));
    }
    package.manifest.created_at = time::format_rfc3339_shortest(time::now_utc_precise(), time::Offset::plus_zero);
    for (const auto& root : asset_roots(config)) KV_TRY_STATUS(add_root(package, root));
    KV_TRY_STATUS(add_youtube_token(package, config.youtube_token_path));
    for (const auto& asset : package.snapshot.throwing_assets) {
        KV_TRY(auto bytes, store::throwing_asset_bytes_for_export(store, asset.id));
        if (!bytes) return failure("Vật ném vừa bị xóa; hãy thử sao lưu lại.");
        KV_TRY_STATUS(add_asset(package, "throwing/" + asset.id, std::move(*bytes)));
    }
    KV_TRY_STATUS(validate_package(package));
    return package;
}

}  // namespace korvanel::configuration_package
