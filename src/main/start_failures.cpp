// A start that fails for a reason the streamer can mend says so in
// Vietnamese, names the file or folder and says what to do, instead of
// SQLite's or the system's English: a damaged database or settings key, a
// folder that cannot be written to, a full disk. The raw account goes to the log for support.
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string_view>

#include "core/log.h"
#include "core/storage_space.h"
#include "main/shell.h"
#include "redaction/redaction.h"
#include "runtime/connectors/supervision.h"
#include "store/profile_backup.h"

namespace korvanel::main {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "korvanel";

// SQLite's "database disk image is malformed" and "file is not a database",
// and the profile backup's copy that failed its check (the live file is what
// is damaged).
bool is_damaged_database(const Error& error, const AppConfig&) {
    return error.has_code_in_chain({"sqlite_corrupt", "sqlite_notadb", "profile_backup_integrity_failed"});
}

Error damaged_database_error(const Error& cause, const AppConfig& config) {
    const std::string database = config.sqlite_path.string();
    const std::string backups = store::profile_backup::folder(config.data_root).string();
    return Error("database_damaged",
                 "database_damaged: Cơ sở dữ liệu " + database +
                     " bị hỏng hoặc không phải cơ sở dữ liệu của Korvanel. App đã dừng và không thay đổi file này. "
                     "Hãy chuyển file này (cùng các file -wal và -shm bên cạnh, nếu có) ra chỗ khác để giữ lại, "
                     "rồi chép korvanel.sqlite và settings.key của bản sao lưu mới nhất trong " +
                     backups + " vào " + config.data_root.string() + " và mở lại app.")
        .with_cause(cause);
}

// A settings key file that is there but cannot be used. The stored connector
// settings open only with the key they were sealed with, so the start stops,
// no new key is made and the file is left as it is; the sentence names the
// profile backup that holds a key that loads, or says none does.
struct KeyDamage {
    std::string_view code;   // the refusal, somewhere in the chain
    std::string_view cause;  // and this below it, when not empty
    std::string_view what;   // what is wrong with the file
};

// The first that matches decides: an empty file is also too short.
constexpr std::array<KeyDamage, 4> kKeyDamage{{
    {"token_encryption_key_file_too_short", "token_encryption_key_file_empty", "là một file trống"},
    {"token_encryption_key_file_too_short", "",
     "quá ngắn: bỏ khoảng trắng ở hai đầu thì còn chưa tới 32 byte, độ dài tối thiểu của khóa"},
    {"token_encryption_key_file_invalid", "", "không phải văn bản UTF-8"},
    {"token_encryption_key_file_unreadable", "", "không đọc được: đó là một thư mục, hoặc app không có quyền đọc"},
}};

const KeyDamage* key_damage(const Error& error) {
    for (const KeyDamage& damage : kKeyDamage) {
        if (error.has_code_in_chain({damage.code}) && (damage.cause.empty() || error.has_code_in_chain({damage.cause})))
            return &damage;
    }
    return nullptr;
}

bool is_damaged_settings_key(const Error& error, const AppConfig&) { return key_damage(error) != nullptr; }

Error damaged_settings_key_error(const Error& cause, const AppConfig& config) {
    const KeyDamage& damage = *key_damage(cause);
    return Error(std::string(damage.code),
                 std::string(damage.code) + ": Khóa cấu hình " + config.token_encryption_key_file.string() + " " +
                     std::string(damage.what) +
                     ". Cấu hình nguồn đã lưu chỉ mở được bằng đúng khóa đã dùng để lưu, nên app đã dừng, không "
                     "tạo khóa mới và không thay đổi file này. " +
                     runtime::connectors::settings_key_copy_back(config))
        .with_cause(cause);
}

bool writable(const fs::path& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) return false;
    return ::access(folder.c_str(), W_OK) == 0;
}

// The failing step's error names a file, not always its folder: the folder
// named is the first of the program's own that refuses writes, the root
// before the data folder before the others. None: a refusal that has
// another cause (SQLite says "read-only" of a database it cannot settle,
// the system refuses one file), which is not worded as a read-only folder.
std::optional<fs::path> read_only_folder(const AppConfig& config) {
    const std::array<fs::path, 5> folders{config.writable_root, config.data_root, config.sqlite_path.parent_path(),
                                          config.log_root, config.alert_media_root};
    for (const fs::path& folder : folders) {
        if (!folder.empty() && !writable(folder)) return folder;
    }
    return std::nullopt;
}

bool is_write_refused(const Error& error, const AppConfig& config) {
    return !error.has_code_in_chain({"folder_read_only"}) &&
           (storage_space::is_write_refused(error) || error.has_code_in_chain({"sqlite_readonly"})) &&
           read_only_folder(config).has_value();
}

Error read_only_error(const Error& cause, const AppConfig& config) {
    return storage_space::folder_read_only_error(*read_only_folder(config), cause);
}

bool is_out_of_space(const Error& error, const AppConfig&) { return storage_space::is_out_of_space(error); }

Error out_of_space_error(const Error& cause, const AppConfig&) { return storage_space::out_of_space_error(cause); }

struct StartFailure {
    bool (*matches)(const Error&, const AppConfig&);
    Error (*explain)(const Error&, const AppConfig&);
};

// The first that matches decides.
constexpr std::array<StartFailure, 4> kStartFailures{{
    {is_damaged_database, damaged_database_error},
    {is_damaged_settings_key, damaged_settings_key_error},
    {is_out_of_space, out_of_space_error},
    {is_write_refused, read_only_error},
}};

}  // namespace

Error explain_start_failure(const Error& error, const AppConfig* config) {
    // The sentence is the whole text the streamer reads; the raw cause goes
    // to the log file only, when one is open, for support.
    auto worded = [&error](const Error& explained) {
        log::write_to_file_only(log::Level::error, kTarget, "start failed",
                                {log::Field{"error", redaction::redact_log_text(error.full_text())}});
        return Error(explained.code(), explained.message());
    };
    // Worded already where it happened (the configuration step).
    if (error.code() == "folder_read_only" || error.code() == storage_space::kErrorCode) return worded(error);
    if (config == nullptr) return error;
    for (const StartFailure& failure : kStartFailures) {
        if (failure.matches(error, *config)) return worded(failure.explain(error, *config));
    }
    return error;
}

}  // namespace korvanel::main
