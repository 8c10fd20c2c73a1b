// The copy of a profile (database, settings key, .env) kept once per program
// version before that version first touches the profile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel {
struct AppConfig;
}

namespace korvanel::store::profile_backup {

struct ProfilePaths {
    std::filesystem::path data_root;          // backups live in folder(data_root)
    std::filesystem::path sqlite_path;        // the live database
    std::filesystem::path settings_key_file;  // the settings key
    std::filesystem::path env_file;           // the .env the configuration loaded (writable root)
};

// Runs before the store is opened. Refuses a start that would create a blank
// profile next to signs of an old one (profile_database_missing,
// profile_database_empty); otherwise makes the backup unless this version
// already has one. Never changes the live profile.
Status create_backup(const ProfilePaths& paths, std::string_view version);
// From the configuration: data_root, sqlite_path, token_encryption_key_file
// and writable_root/".env".
Status create_backup(const AppConfig& config, std::string_view version);
// The folder that holds the backups: data_root/"profile-backups".
std::filesystem::path folder(const std::filesystem::path& data_root);
// True when the backups-folder entry holds "complete.json".
bool is_backup_complete(const std::filesystem::path& entry);
// The finished backups in folder(data_root), newest first (by the time of
// their markers); none when the folder is missing or cannot be listed.
std::vector<std::filesystem::path> finished_backups(const std::filesystem::path& data_root);
// First 24 hexadecimal digits of the SHA-256 of the version text.
std::string backup_folder_name(std::string_view version);

}  // namespace korvanel::store::profile_backup
