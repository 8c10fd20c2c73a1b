#include "platform/user_secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/crypto.h"
#include "platform/known_folders.h"
#include "platform/pinned_folder.h"
#include "platform/secure_random.h"

namespace korvanel::platform::user_secret {

namespace {

constexpr std::string_view kFolder = "korvanel";
constexpr std::string_view kKeyFile = "user-secret.key";
// Sealed form: magic, nonce, tag, ciphertext.
constexpr std::string_view kMagic = "KVUS1";

Error secret_unavailable(const std::string& why) { return Error("user_secret_unavailable", why); }

// Zeroed when dropped: the key never outlives its use in memory.
struct Key {
    std::string bytes;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& o) noexcept : bytes(std::move(o.bytes)) {}
    ~Key() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

Status check_own(const EntryInfo& info, const std::string& shown) {
    if (info.owner != ::geteuid()) return secret_unavailable(shown + " belongs to another user");
    return ok_status();
}

// The key folder, made when `create` and missing.
Result<std::optional<PinnedFolder>> key_folder(bool create) {
    const auto home = user_data_home();
    if (!home) return secret_unavailable("no data folder for this user (HOME and XDG_DATA_HOME unset)");
    KV_TRY(auto home_entry, entry_at(*home));
    if (!home_entry) {
        if (!create) return std::optional<PinnedFolder>();
        std::error_code ec;
        std::filesystem::create_directories(*home, ec);
        if (ec) return secret_unavailable("cannot create " + home->string() + ": " + ec.message());
        ::chmod(home->c_str(), 0700);
    }
    auto pinned_home = PinnedFolder::open_path(*home);
    if (!pinned_home.ok()) return secret_unavailable("cannot open " + home->string()).with_cause(pinned_home.error());
    KV_TRY(auto existing, pinned_home->entry(kFolder));
    const std::string shown = (*home / kFolder).string();
    if (!existing) {
        if (!create) return std::optional<PinnedFolder>();
        KV_TRY_STATUS(pinned_home->make_folder(kFolder, 0700));
    }
    auto folder = pinned_home->open_folder(kFolder);
    if (!folder.ok()) return secret_unavailable("cannot open " + shown).with_cause(folder.error());
    KV_TRY(auto info, folder->info());
    KV_TRY_STATUS(check_own(info, shown));
    // Ours, so only we decide who may look in: never more than the owner.
    if ((info.mode & 077) != 0) KV_TRY_STATUS(folder->set_mode(0700));
    return std::optional<PinnedFolder>(std::move(*folder));
}

Result<std::optional<Key>> read_key(const PinnedFolder& folder) {
    const std::string shown = (folder.path() / kKeyFile).string();
    KV_TRY(auto entry, folder.entry(kKeyFile));
    if (!entry) return std::optional<Key>();
    if (entry->kind != EntryKind::file) return secret_unavailable(shown + " is not a regular file");
    KV_TRY_STATUS(check_own(*entry, shown));
    if ((entry->mode & 077) != 0) return secret_unavailable(shown + " can be read by other users");
    auto content = folder.read_file(kKeyFile, crypto::aes_key_size);
    if (!content.ok()) return secret_unavailable("cannot read " + shown).with_cause(content.error());
    if (!*content) return std::optional<Key>();
    Key key;
    key.bytes = std::move(**content);
    if (key.bytes.size() != crypto::aes_key_size) return secret_unavailable(shown + " is not a key");
    return std::optional<Key>(std::move(key));
}

Result<Key> load_key(bool create) {
    KV_TRY(auto folder, key_folder(create));
    if (!folder) return secret_unavailable("this user has no secret key yet");
    KV_TRY(auto existing, read_key(*folder));
    if (existing) return std::move(*existing);
    if (!create) return secret_unavailable("this user has no secret key yet");
    Key fresh;
    {
        KV_TRY(auto bytes, secure_random_bytes(crypto::aes_key_size));
        fresh.bytes.assign(bytes.begin(), bytes.end());
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    KV_TRY_STATUS(folder->write_new_file(kKeyFile, fresh.bytes, 0600));
    // Another process may have made it first: whichever key is on disk wins.
    KV_TRY(auto stored, read_key(*folder));
    if (!stored) return secret_unavailable("the new key disappeared");
    return std::move(*stored);
}

}  // namespace

Result<std::string> protect(std::string_view plaintext, std::string_view description) {
    KV_TRY(auto key, load_key(true));
    auto sealed = crypto::aes256gcm_seal(key.bytes, plaintext, description);
    if (!sealed.ok()) return Error("user_secret_failed", "cannot seal the secret").with_cause(sealed.error());
    std::string out(kMagic);
    out += sealed->nonce;
    out += sealed->tag;
    out += sealed->ciphertext;
    return out;
}

Result<std::string> unprotect(std::string_view sealed, std::string_view description) {
    if (sealed.size() < kMagic.size() + crypto::gcm_nonce_size + crypto::gcm_tag_size ||
        !sealed.starts_with(kMagic)) {
        return Error("user_secret_invalid", "not a sealed secret");
    }
    KV_TRY(auto key, load_key(false));
    crypto::Sealed parts;
    std::size_t at = kMagic.size();
    parts.nonce = std::string(sealed.substr(at, crypto::gcm_nonce_size));
    at += crypto::gcm_nonce_size;
    parts.tag = std::string(sealed.substr(at, crypto::gcm_tag_size));
    at += crypto::gcm_tag_size;
    parts.ciphertext = std::string(sealed.substr(at));
    auto opened = crypto::aes256gcm_open(key.bytes, parts, description);
    if (!opened.ok()) {
        return Error("user_secret_open_failed", "the secret was sealed for another user, machine or purpose");
    }
    return std::move(*opened);
}

}  // namespace korvanel::platform::user_secret
