#include "store/profile_backup.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "core/app_config.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/time.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "store/file_ops.h"
#include "store/sqlite.h"

namespace korvanel::store::profile_backup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "korvanel::store::profile_backup";
constexpr std::string_view kFolder = "profile-backups";
constexpr std::string_view kMarker = "complete.json";
constexpr std::string_view kDatabaseCopy = "korvanel.sqlite";
constexpr std::size_t kNameLength = 24;
// Small steps with pauses so that a large database is copied without holding
// SQLite's locks for the whole copy.
constexpr int kPagesPerStep = 256;
constexpr auto kStepPause = std::chrono::milliseconds(5);
constexpr int kBackupBusyTimeoutMs = 5000;

// The only files a backup holds; retention deletes a folder only when it
// holds nothing else.
constexpr std::string_view kBackupFiles[] = {".env", "settings.key", "complete.json",
                                             "korvanel.sqlite"};

Error missing_profile() {
    return Error("profile_database_missing",
                 "profile_database_missing: Không tìm thấy dữ liệu cũ. App đã dừng để không tạo cấu "
                 "hình trắng. Giữ nguyên thư mục app/data; kiểm tra vị trí dữ liệu hoặc khôi phục từ "
                 "data/profile-backups.");
}
Error empty_profile() {
    return Error("profile_database_empty",
                 "profile_database_empty: Dữ liệu không khớp khóa cấu hình cũ. App đã dừng để giữ "
                 "nguyên dữ liệu; không xóa data/settings.key, hãy khôi phục đúng cơ sở dữ liệu.");
}
Error integrity_failed() {
    return Error("profile_backup_integrity_failed",
                 "profile_backup_integrity_failed: Không thể sao lưu dữ liệu an toàn; app chưa thay đổi "
                 "cấu hình.");
}

bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

class Connection {
public:
    ~Connection() {
        if (db_ != nullptr) sqlite3_close_v2(db_);
    }
    Status open(const fs::path& path, int flags) {
        if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
        int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            return Error("store_open_failed", "open SQLite " + path.string()).with_cause(sqlite_error(db_, rc));
        }
        rc = sqlite3_busy_timeout(db_, kBackupBusyTimeoutMs);
        if (rc != SQLITE_OK) return sqlite_error(db_, rc);
        return {};
    }
    Status close() {
        int rc = sqlite3_close(db_);
        if (rc != SQLITE_OK) return sqlite_error(db_, rc);
        db_ = nullptr;
        return {};
    }
    sqlite3* get() const { return db_; }
    Db db() const { return Db(db_); }

private:
    sqlite3* db_ = nullptr;
};

Result<std::string> first_text(Db db, const char* sql) {
    KV_TRY(auto st, db.prepare(sql));
    KV_TRY(bool row, st.step());
    if (!row) return std::string();
    return st.column_text(0);
}

constexpr const char* kHasSettings =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='settings')";

// The database is read through a read-only connection. A writer cut off
// mid-commit (killed, the power gone) leaves a hot journal, or a log to
// recover, that only a connection which may write can settle; SQLite does so
// on a read-write open, putting back what was last committed, as the store's
// own open would do right after. A folder that really refuses writes still
// fails then, with SQLite's read-only error.
Result<std::string> open_and_read_settings_presence(Connection& source, const fs::path& database) {
    KV_TRY_STATUS(source.open(database, SQLITE_OPEN_READONLY));
    auto present = first_text(source.db(), kHasSettings);
    if (present.ok() || present.error().code() != "sqlite_readonly") return present;
    KV_TRY_STATUS(source.open(database, SQLITE_OPEN_READWRITE));
    return first_text(source.db(), kHasSettings);
}

Status copy_database(sqlite3* source, const fs::path& target) {
    KV_TRY_STATUS(file_ops::make_private_database_file(target));
    Connection copy;
    KV_TRY_STATUS(copy.open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source, "main");
    if (backup == nullptr) return sqlite_error(copy.get(), sqlite3_errcode(copy.get()));
    int rc;
    while (true) {
        rc = sqlite3_backup_step(backup, kPagesPerStep);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        std::this_thread::sleep_for(kStepPause);
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return sqlite_error(copy.get(), rc);
    // A standalone copy: no -wal file beside it to lose.
    KV_TRY_STATUS(copy.db().exec("PRAGMA journal_mode=DELETE"));
    KV_TRY(auto check, first_text(copy.db(), "PRAGMA quick_check"));
    if (check != "ok") return integrity_failed();
    return copy.close();
}

Status copy_if_present(const fs::path& source, const fs::path& target) {
    if (!exists_quietly(source)) return {};
    KV_TRY(auto bytes, file_ops::read_file(source));
    // Owner-only, like the settings key and .env it copies.
    return file_ops::write_new_file(target, bytes);
}

std::string marker_text(std::string_view version) {
    Json marker = Json::object();
    marker["beforeVersion"] = std::string(version);
    marker["createdAt"] = time::format_rfc3339_shortest(time::now_utc_precise(), time::Offset::plus_zero);
    marker["schemaVersion"] = 1;
    return write_sorted(marker);
}

// Builds the finished backup in the staging folder.
Status fill_staging(sqlite3* source, const ProfilePaths& paths, const fs::path& staging,
                    std::string_view version) {
    KV_TRY_STATUS(copy_database(source, staging / kDatabaseCopy));
    KV_TRY_STATUS(copy_if_present(paths.settings_key_file, staging / "settings.key"));
    KV_TRY_STATUS(copy_if_present(paths.env_file, staging / ".env"));
    return file_ops::write_new_file(staging / kMarker, marker_text(version));
}

bool is_backup_name(std::string_view name) {
    return name.size() == kNameLength &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// ".tmp" and the six characters mkdtemp fills in.
bool is_staging_name(std::string_view name) {
    return name.size() == 10 && name.starts_with(".tmp") &&
           std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// What a backup being built may hold: its files, the copy's journal, log and
// index (SQLite's "-journal", "-wal", "-shm"), and a file being written
// (".settings.key.<random>.tmp").
bool is_staged_file_name(std::string_view name) {
    return std::any_of(std::begin(kBackupFiles), std::end(kBackupFiles), [name](std::string_view file) {
        const std::string hidden = "." + std::string(file) + ".";
        return name == file || (file == kDatabaseCopy && name.starts_with(std::string(file) + "-")) ||
               (name.starts_with(hidden) && name.ends_with(".tmp"));
    });
}

// Only plain files that `known` accepts; a folder, a link or any other name
// means someone else put it there.
bool holds_only(const fs::path& folder, bool (*known)(std::string_view), std::error_code& ec) {
    for (const auto& item : fs::directory_iterator(folder, ec)) {
        auto st = item.symlink_status(ec);
        if (ec) return false;
        if (!fs::is_regular_file(st) || !known(item.path().filename().string())) return false;
    }
    return !ec;
}

bool is_backup_file_name(std::string_view name) {
    return std::find(std::begin(kBackupFiles), std::end(kBackupFiles), name) != std::end(kBackupFiles);
}

// Removes the folder's files, then the folder (holds_only said what is in it).
Status remove_folder_of_files(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(folder, ec)) files.push_back(item.path());
    if (ec) return file_ops::io_error(ec, folder);
    for (const auto& file : files) {
        fs::remove(file, ec);
        if (ec) return file_ops::io_error(ec, file);
    }
    fs::remove(folder, ec);
    if (ec) return file_ops::io_error(ec, folder);
    return {};
}

// A build cut off (the program killed, the power gone) leaves its staging
// folder with part of a copy, which is no backup. The next start removes it
// while it holds nothing but what a build writes; runs under the folder lock,
// so no other build is under way. Litter, not a reason to stop the start:
// what cannot be removed is logged and left.
void remove_cut_off_builds(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    std::vector<fs::path> cut_off;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_staging_name(it->path().filename().string())) continue;
        std::error_code inner;
        if (!fs::is_directory(it->symlink_status(inner))) continue;
        if (holds_only(it->path(), is_staged_file_name, inner)) cut_off.push_back(it->path());
    }
    for (const auto& staging : cut_off) {
        if (auto removed = remove_folder_of_files(staging); !removed.ok()) {
            log::warn(kLogTarget, "cut-off backup build not removed",
                      {{"error", removed.error().full_text()}});
        }
    }
}

struct Finished {
    fs::path path;
    fs::file_time_type modified;
};

// The finished backups directly in the backups folder (real folders, not
// links, under a backup's name, with the marker), newest marker first.
Result<std::vector<Finished>> list_finished(const fs::path& folder) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return file_ops::io_error(ec, folder);
    std::vector<Finished> finished;
    for (const auto& item : fs::directory_iterator(root, ec)) {
        if (!is_backup_name(item.path().filename().string())) continue;
        auto st = item.symlink_status(ec);
        if (ec) return file_ops::io_error(ec, item.path());
        if (!fs::is_directory(st)) continue;
        fs::path real = fs::canonical(item.path(), ec);
        if (ec) return file_ops::io_error(ec, item.path());
        if (real.parent_path() != root || !is_backup_complete(real)) continue;
        auto modified = fs::last_write_time(real / kMarker, ec);
        if (ec) return file_ops::io_error(ec, real / kMarker);
        finished.push_back({real, modified});
    }
    if (ec) return file_ops::io_error(ec, root);
    std::sort(finished.begin(), finished.end(),
              [](const Finished& a, const Finished& b) { return a.modified > b.modified; });
    return finished;
}

// Keeps the newest older backup beside the new one; folders holding anything
// the program did not write are never deleted.
Status prune_older_backups(const fs::path& folder, const std::string& published) {
    KV_TRY(auto finished, list_finished(folder));
    std::erase_if(finished, [&published](const Finished& f) { return f.path.filename() == published; });
    for (std::size_t i = 1; i < finished.size(); ++i) {
        const fs::path& old = finished[i].path;
        std::error_code ec;
        if (!holds_only(old, is_backup_file_name, ec)) {
            if (ec) return file_ops::io_error(ec, old);
            continue;
        }
        KV_TRY_STATUS(remove_folder_of_files(old));
    }
    return {};
}

}  // namespace

std::string backup_folder_name(std::string_view version) {
    return crypto::sha256_hex(version).substr(0, kNameLength);
}

fs::path folder(const fs::path& data_root) { return data_root / kFolder; }

bool is_backup_complete(const fs::path& entry) { return exists_quietly(entry / kMarker); }

std::vector<fs::path> finished_backups(const fs::path& data_root) {
    std::vector<fs::path> paths;
    const fs::path backups = folder(data_root);
    if (!exists_quietly(backups)) return paths;
    auto finished = list_finished(backups);
    if (!finished.ok()) return paths;
    for (auto& f : *finished) paths.push_back(std::move(f.path));
    return paths;
}

Status create_backup(const ProfilePaths& paths, std::string_view version) {
    const fs::path folder = profile_backup::folder(paths.data_root);
    if (!exists_quietly(paths.sqlite_path)) {
        // Without a database, a settings key or earlier backups mean the data
        // went missing: starting would create a blank profile over the ruins.
        if (exists_quietly(paths.settings_key_file) || exists_quietly(folder)) return missing_profile();
        return {};
    }

    Connection source;
    KV_TRY(auto has_settings, open_and_read_settings_presence(source, paths.sqlite_path));
    if (has_settings != "1") {
        if (exists_quietly(paths.settings_key_file)) return empty_profile();
        return {};
    }

    remove_cut_off_builds(folder);
    const std::string name = backup_folder_name(version);
    const fs::path target = folder / name;
    if (is_backup_complete(target)) return {};

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return file_ops::io_error(ec, folder);
    std::string staging_name = (folder / ".tmpXXXXXX").string();
    if (::mkdtemp(staging_name.data()) == nullptr) return file_ops::io_error_errno(errno, folder);
    const fs::path staging(staging_name);

    Status built = fill_staging(source.get(), paths, staging, version);
    // Published whole: the staged files (the database copy included) reach
    // the disk before the backup's name does.
    if (built.ok()) {
        if (auto moved = platform::move_into_place(staging, target); !moved.ok()) {
            built = Error("profile_backup_publish_failed", "profile_backup_publish_failed")
                        .with_cause(file_ops::io_error_errno(platform::system_code_of(moved.error()).value_or(EIO), target));
        }
    }
    if (!built.ok()) {
        fs::remove_all(staging, ec);
        return built;
    }

    KV_TRY_STATUS(prune_older_backups(folder, name));
    log::info(kLogTarget, "Local pre-migration profile backup ready",
              {{"event", "profile_backup_ready"}, {"version", std::string(version)}});
    return source.close();
}

Status create_backup(const AppConfig& config, std::string_view version) {
    // The .env the configuration loads is the writable root's (in the
    // packaged edition the install folder's copy is never read).
    return create_backup(ProfilePaths{config.data_root, config.sqlite_path,
                                      config.token_encryption_key_file, config.writable_root / ".env"},
                         version);
}

}  // namespace korvanel::store::profile_backup
