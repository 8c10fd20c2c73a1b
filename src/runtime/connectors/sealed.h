// Sealed settings values: a secret kept in the settings table is stored as
// one line "nonce.tag.ciphertext" (unpadded base64url of each), sealed with
// AES-256-GCM under the settings key. Sealing and opening are pure; the
// callers store the text where they keep it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "runtime/connectors/settings.h"

namespace korvanel::runtime::connectors {

// The 32-byte key: SHA-256 of the trimmed text of the settings key file.
class SettingsKey {
public:
    SettingsKey() = default;
    static SettingsKey from_key_text(std::string_view trimmed_text);
    const std::string& bytes() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }

private:
    std::string bytes_;
};

// What to do when the settings key file is not there: make a new key, or
// fail with "settings_key_missing" (for secrets already sealed, which only
// the old key opens: a new one would open nothing, and every later start
// would fail the same way under it).
enum class MissingKey { create, refuse };

// Reads the settings key file, creating it (and its folder) when it does not
// exist: 43 characters of base64url over 32 random bytes and a line feed,
// owner-only (0600), with an exclusive create so a file made meanwhile by
// someone else is read, never overwritten. The key text is trimmed; shorter
// than 32 bytes: "token_encryption_key_file_too_short" (with
// "token_encryption_key_file_empty" as its cause when nothing is left); not
// UTF-8: "token_encryption_key_file_invalid"; a folder or an entry that
// cannot be read: "token_encryption_key_file_unreadable" with the system's
// error as cause. Never logs the key.
Result<SettingsKey> load_token_encryption_key(const std::filesystem::path& key_file,
                                              MissingKey missing = MissingKey::create);

// The generic operations on compact JSON text.
Result<std::string> seal_settings_text(const SettingsKey& key, std::string_view json_text);
// The opened plaintext (JSON text, not yet parsed).
Result<std::string> open_settings_text(const SettingsKey& key, std::string_view sealed);

Result<std::string> seal_settings_value(const SettingsKey& key, const Json& value);
Result<Json> open_settings_value(const SettingsKey& key, std::string_view sealed);

// The instances.
Result<std::string> encrypt_connector_settings(const SettingsKey& key, const ConnectorSettings& settings);
Result<ConnectorSettings> read_connector_settings(const SettingsKey& key, std::string_view sealed);
Result<std::string> encrypt_stored_token(const SettingsKey& key, std::string_view token);
Result<std::string> decrypt_stored_token(const SettingsKey& key, std::string_view sealed);
Result<std::string> encrypt_packaged_secret(const SettingsKey& key, const Json& value);
Result<Json> decrypt_packaged_secret(const SettingsKey& key, std::string_view sealed);
Result<std::string> encrypt_packaged_secret_entry(const SettingsKey& key, std::string_view text);

}  // namespace korvanel::runtime::connectors
