// The process configuration, read once at start-up from the environment after
// the root's .env file has been loaded (main::load_app_config fills it). Every
// subsystem takes its roots, paths, address, session name, exchange-rate
// settings, administrator token, key file and connector addresses from here;
// nothing else reads these variables.
//
// Paths are kept as produced by the loader (absolute, or joined to
// writable_root); they are not canonicalised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace korvanel {

struct AppConfig {
    // Root folders. writable_root equals root in the portable edition; in the
    // packaged (Flatpak) edition root is the install folder and writable_root
    // the per-user data folder.
    std::filesystem::path root;
    std::filesystem::path writable_root;
    std::filesystem::path data_root;         // KORVANEL_DATA_ROOT, default "data"
    std::filesystem::path log_root;          // KORVANEL_LOG_ROOT, default "logs"
    std::filesystem::path font_root;         // KORVANEL_FONT_ROOT, default "fonts"
    std::filesystem::path alert_media_root;  // KORVANEL_ALERT_MEDIA_ROOT, default "media/alerts"
    std::filesystem::path sticker_media_dir;  // writable_root/media/stickers
    std::filesystem::path sound_media_dir;    // writable_root/media/sounds
    std::filesystem::path tts_cache_dir;      // data_root/tts-cache
    std::filesystem::path tts_engine_dir;     // data_root/tts-engine/vieneu-v3-turbo
    std::filesystem::path voices_dir;         // writable_root/voices

    // Files. None of them is created by the loader.
    std::filesystem::path youtube_token_path;         // data_root/youtube-oauth-token.dpapi
    std::filesystem::path sqlite_path;                // SQLITE_PATH, default "data/korvanel.sqlite"
    std::filesystem::path token_encryption_key_file;  // TOKEN_ENCRYPTION_KEY_FILE, default "data/settings.key"
    std::filesystem::path instance_path;              // data_root/instance.json
    std::filesystem::path lock_path;                  // data_root/korvanel.lock

    // Network and session.
    std::string host = "127.0.0.1";  // HOST; the loopback rule is applied at start-up
    std::uint16_t port = 3000;        // PORT, 1..65535
    std::string session_name = "Main Korvanel";  // SESSION_NAME
    std::optional<std::string> admin_token;      // ADMIN_TOKEN, at least 16 bytes when set

    // Exchange rates.
    std::int64_t fx_cache_hours = 6;               // FX_CACHE_HOURS, at least 1
    std::map<std::string, std::string> fx_rates;   // FX_RATES_JSON: upper-case code -> decimal text

    // Connector settings (not validated by the loader).
    std::string youtube_provider = "youtube_web";  // YOUTUBE_PROVIDER
    std::string youtube_stream_url;                // YOUTUBE_STREAM_URL
    std::string youtube_oauth_client_id;           // YOUTUBE_OAUTH_CLIENT_ID (built-in default)
    std::string youtube_oauth_broker_url;          // YOUTUBE_OAUTH_BROKER_URL (built-in default)
    std::string streamelements_widget_url;         // STREAMELEMENTS_WIDGET_URL
    std::string streamlabs_alert_box_url;          // STREAMLABS_ALERT_BOX_URL
    std::string onecomme_local_url = "http://localhost:11180";  // ONECOMME_LOCAL_URL
    std::string onecomme_log_directory;            // ONECOMME_LOG_DIRECTORY
    std::string gank_overlay_url;                  // GANK_OVERLAY_URL
    std::optional<std::string> gank_webhook_secret;  // GANK_WEBHOOK_SECRET
    std::string zypage_url;          // first of ZYPAGE_ALL_URL, ZYPAGE_DONATION_URL, ZYPAGE_OVERLAY_URL
    std::string zypage_currency = "VND";  // ZYPAGE_CURRENCY, upper-cased

    // Diagnostics and updates.
    std::string update_manifest_url;  // KORVANEL_UPDATE_MANIFEST_URL (empty: no update source)
    std::string support_dsn;          // KORVANEL_SUPPORT_DSN (built-in default)

    // Packaged (Flatpak) edition: FLATPAK_ID set. package_family is the
    // application id in that edition, empty otherwise.
    bool packaged = false;
    std::string package_family;
};

}  // namespace korvanel

// The loader lives beside the record so that every test build (including the
// sanitizer build of unit tests) can exercise it; the process entry calls it.
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::main {

// Where a packaged (Flatpak) run keeps its files: the install folder and the
// per-user writable folder.
struct PackageLocation {
    std::string family;
    std::filesystem::path package_path;
    std::filesystem::path local_state;
};

// No package (portable edition), the package's location, or an error.
Result<std::optional<PackageLocation>> resolve_package_location();

// The variable's value with leading and trailing Unicode white space removed;
// nothing when it is missing, not valid UTF-8, or blank.
std::optional<std::string> read_env_text(std::string_view name);

// An absolute value as it stands, a relative one under base, the default
// (relative) under base when there is no value.
std::filesystem::path env_path_or_default(const std::filesystem::path& base,
                                          const std::optional<std::string>& value,
                                          std::string_view default_relative);

// One entry of a .env file, in file order.
struct DotenvEntry {
    std::string key;
    std::string value;
};
// The common .env syntax: KEY=VALUE a line, optional "export " prefix, blank
// and "#" lines ignored, values unquoted, 'single' (literal) or "double"
// (with \n \t \" \\ escapes) quoted; an unquoted value ends at " #".
Result<std::vector<DotenvEntry>> parse_dotenv(std::string_view text);

// FX_RATES_JSON: upper-cased currency code -> decimal text. Number members keep
// the digits as written; members of other types are left out.
Result<std::map<std::string, std::string>> parse_fx_rates(std::string_view json_text);

// Creates `target` only when its name is free, whole or not at all; false
// when the name was taken. The process entry passes the platform's atomic
// write, which this kit cannot reach.
using CreateNewFile = Result<bool> (*)(const std::filesystem::path& target, std::string_view content);

// Reads .env and the environment into the configuration and creates the
// working folders. embedded_env_example is the program's own copy of
// .env.example, used for the first-run .env when the root has no
// .env.example (an installed binary); empty means none. The first-run .env
// is written with create_new_file; without one, none is written.
Result<AppConfig> load_app_config(std::string_view embedded_env_example = {}, CreateNewFile create_new_file = nullptr);

}  // namespace korvanel::main
