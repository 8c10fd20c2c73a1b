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
    std::string update_manifest_url;  // KORVANEL_UPDATE_MANIFEST_URL (built-in default)
    std::string support_dsn;          // KORVANEL_SUPPORT_DSN (built-in default)

    // Packaged (Flatpak) edition: FLATPAK_ID set. package_family is the
    // application id in that edition, empty otherwise.
    bool packaged = false;
    std::string package_family;
};

}  // namespace korvanel
