#include "runtime/connectors/sealed.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "core/crypto.h"
#include "core/ids.h"
#include "core/known_secrets.h"
#include "core/text.h"
#include "platform/atomic_file.h"

namespace korvanel::runtime::connectors {

namespace {

Error payload_invalid() { return Error("connector_settings_payload_invalid", "connector_settings_payload_invalid"); }
Error decrypt_failed() { return Error("connector_settings_decrypt_failed", "connector_settings_decrypt_failed"); }
Error encrypt_failed() { return Error("connector_settings_encrypt_failed", "connector_settings_encrypt_failed"); }

constexpr std::size_t kMinKeyTextBytes = 32;

Error key_file_unreadable(const std::filesystem::path& path, int err) {
    return Error::coded("token_encryption_key_file_unreadable")
        .with_cause(Error("system_error", std::string(std::strerror(err)) + ": " + path.string()).with_os_code(err));
}

// A folder (or any entry that is not a file) where the key should be is
// damage the streamer must see, not an empty key.
Result<std::string> read_whole(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return key_file_unreadable(path, ec.value());
    if (!std::filesystem::is_regular_file(status)) {
        return key_file_unreadable(path, std::filesystem::is_directory(status) ? EISDIR : EINVAL);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return key_file_unreadable(path, errno != 0 ? errno : EIO);
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return key_file_unreadable(path, EIO);
    return out.str();
}

// Created new, whole or not at all: when two starts race, the loser reads
// the winner's file, and a cut-off start leaves no short key behind.
Result<bool> create_key_file(const std::filesystem::path& path, std::string_view content) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    auto created = platform::write_new_file_atomically(path, content, {.mode = 0600});
    if (!created.ok()) {
        return Error("token_encryption_key_file_create_failed", "token_encryption_key_file_create_failed")
            .with_cause(created.error());
    }
    return *created;
}

}  // namespace

SettingsKey SettingsKey::from_key_text(std::string_view trimmed_text) {
    known_secrets::remember({trimmed_text});
    SettingsKey key;
    key.bytes_ = crypto::sha256(trimmed_text);
    return key;
}

Result<SettingsKey> load_token_encryption_key(const std::filesystem::path& key_file, MissingKey missing) {
    std::error_code ec;
    const bool present = std::filesystem::exists(key_file, ec);
    if (!present && !ec && missing == MissingKey::refuse) return Error::coded("settings_key_missing");
    if (!present) {
        KV_TRY(auto random, random_bytes(32));
        const std::string content = base64url_encode(random) + "\n";
        KV_TRY(bool created, create_key_file(key_file, content));
        (void)created;
    }
    KV_TRY(auto text, read_whole(key_file));
    if (!text::is_valid_utf8(text)) return Error("token_encryption_key_file_invalid", "token_encryption_key_file_invalid");
    const std::string trimmed = text::trim_unicode(text);
    if (trimmed.size() < kMinKeyTextBytes) {
        Error short_key = Error::coded("token_encryption_key_file_too_short");
        // The same refusal; the start-up's sentence tells an empty file apart.
        if (trimmed.empty()) return std::move(short_key).with_cause(Error::coded("token_encryption_key_file_empty"));
        return short_key;
    }
    return SettingsKey::from_key_text(trimmed);
}

Result<std::string> seal_settings_text(const SettingsKey& key, std::string_view json_text) {
    auto sealed = crypto::aes256gcm_seal(key.bytes(), json_text);
    if (!sealed.ok()) {
        if (sealed.error().code() == "random_unavailable")
            return Error("secure_random_failed", "secure_random_failed:" + sealed.error().message());
        return encrypt_failed();
    }
    if (sealed->tag.size() != crypto::gcm_tag_size) return encrypt_failed();
    return base64url_encode(sealed->nonce) + "." + base64url_encode(sealed->tag) + "." +
           base64url_encode(sealed->ciphertext);
}

Result<std::string> open_settings_text(const SettingsKey& key, std::string_view sealed) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = sealed.find('.', start);
        parts.push_back(sealed.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    while (parts.size() < 3) parts.emplace_back();
    crypto::Sealed box;
    std::string* outs[3] = {&box.nonce, &box.tag, &box.ciphertext};
    for (int i = 0; i < 3; ++i) {
        auto decoded = base64url_decode(parts[i]);
        if (!decoded.ok()) return payload_invalid().with_cause(decoded.error());
        *outs[i] = std::move(*decoded);
    }
    if (parts.size() > 3 || box.nonce.size() != crypto::gcm_nonce_size || box.tag.size() != crypto::gcm_tag_size)
        return payload_invalid();
    auto opened = crypto::aes256gcm_open(key.bytes(), box);
    if (!opened.ok()) return decrypt_failed();
    return std::move(*opened);
}

Result<std::string> seal_settings_value(const SettingsKey& key, const Json& value) {
    return seal_settings_text(key, write_sorted(value));
}

Result<Json> open_settings_value(const SettingsKey& key, std::string_view sealed) {
    KV_TRY(auto text, open_settings_text(key, sealed));
    return parse_json(text);
}

// Whatever is sealed or opened here is a credential: it becomes known to
// every redaction of the program at once.
Result<std::string> encrypt_connector_settings(const SettingsKey& key, const ConnectorSettings& settings) {
    known_secrets::remember(credential_values(settings));
    return seal_settings_text(key, to_json_text(settings));
}

Result<ConnectorSettings> read_connector_settings(const SettingsKey& key, std::string_view sealed) {
    KV_TRY(auto text, open_settings_text(key, sealed));
    KV_TRY(auto settings, parse_connector_settings(text));
    known_secrets::remember(credential_values(settings));
    return settings;
}

Result<std::string> encrypt_stored_token(const SettingsKey& key, std::string_view token) {
    known_secrets::remember({token});
    return seal_settings_text(key, write_sorted(Json(std::string(token))));
}

Result<std::string> decrypt_stored_token(const SettingsKey& key, std::string_view sealed) {
    KV_TRY(auto value, open_settings_value(key, sealed));
    if (!value.is_string())
        return Error("json_wrong_type", "invalid type: " + std::string(json_type_name(value)) + ", expected a string");
    known_secrets::remember({value.get_ref<const std::string&>()});
    return value.get<std::string>();
}

Result<std::string> encrypt_packaged_secret(const SettingsKey& key, const Json& value) {
    return seal_settings_value(key, value);
}

Result<Json> decrypt_packaged_secret(const SettingsKey& key, std::string_view sealed) {
    return open_settings_value(key, sealed);
}

Result<std::string> encrypt_packaged_secret_entry(const SettingsKey& key, std::string_view text) {
    return encrypt_stored_token(key, text);
}

}  // namespace korvanel::runtime::connectors
