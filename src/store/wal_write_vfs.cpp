#include "store/wal_write_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace korvanel::store {
namespace {

constexpr int kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
// A larger commit is written in pieces of at most this size: SQLite's own
// file layer writes no more than 128 KiB less one byte in a call (it masks
// the length) and answers a longer write as a full disk.
constexpr std::size_t kKeepLimit = 120 * 1024;

// What is kept of a write-ahead log. Only frames appended at the log's end
// are kept: an earlier frame rewritten after its commit (SQLite fixes
// checksums that way) must reach the file before the commit is published.
struct LogWrites {
    std::mutex mutex;
    std::vector<unsigned char> kept;
    sqlite3_int64 kept_at = 0;            // file offset of kept[0]
    sqlite3_int64 end = 0;                // appends start here (kept bytes included)
    sqlite3_int64 page_expected_at = -1;  // the page after a kept frame header
    bool commit_frame = false;            // that header marks the commit's last frame
};

struct File {
    sqlite3_file base;   // first, as SQLite requires
    sqlite3_file* real;  // the default layer's file, stored right after this struct
    LogWrites* log;      // only for a write-ahead log
};

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }
LogWrites* log_of(sqlite3_file* file) { return reinterpret_cast<File*>(file)->log; }

std::uint32_t read_be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Writes out what is kept; call with the log's mutex held. The kept bytes
// are dropped on failure too: they belong to a commit that now fails.
int write_out(sqlite3_file* file, LogWrites& log) {
    if (log.kept.empty()) return SQLITE_OK;
    sqlite3_file* to = real(file);
    const int rc = to->pMethods->xWrite(to, log.kept.data(), static_cast<int>(log.kept.size()), log.kept_at);
    log.kept.clear();
    return rc;
}

// Writes out what is kept before any other use of a log file.
int settle(sqlite3_file* file) {
    LogWrites* log = log_of(file);
    if (log == nullptr) return SQLITE_OK;
    std::lock_guard lock(log->mutex);
    log->page_expected_at = -1;
    log->commit_frame = false;
    return write_out(file, *log);
}

int log_write(sqlite3_file* file, LogWrites& log, const void* data, int amount, sqlite3_int64 offset) {
    std::lock_guard lock(log.mutex);
    const auto* bytes = static_cast<const unsigned char*>(data);
    bool keep = false;
    bool last_of_commit = false;
    if (amount == kFrameHeaderBytes && offset >= kLogHeaderBytes && offset == log.end) {
        keep = true;
        // Bytes 4-7 of a frame header: the database size after a commit,
        // zero on every frame but a commit's last.
        log.commit_frame = read_be32(bytes + 4) != 0;
        log.page_expected_at = offset + kFrameHeaderBytes;
    } else if (offset == log.page_expected_at && offset == log.end) {
        keep = true;
        last_of_commit = log.commit_frame;
        log.page_expected_at = -1;
        log.commit_frame = false;
    } else {
        log.page_expected_at = -1;
        log.commit_frame = false;
    }

    if (keep) {
        if (log.kept.size() + static_cast<std::size_t>(amount) > kKeepLimit) {
            if (int rc = write_out(file, log); rc != SQLITE_OK) return rc;
        }
        if (log.kept.empty()) log.kept_at = offset;
        log.kept.insert(log.kept.end(), bytes, bytes + amount);
        log.end = offset + amount;
        // The commit's own write carries the outcome of the whole commit.
        return last_of_commit ? write_out(file, log) : SQLITE_OK;
    }

    if (int rc = write_out(file, log); rc != SQLITE_OK) return rc;
    sqlite3_file* to = real(file);
    const int rc = to->pMethods->xWrite(to, data, amount, offset);
    if (rc != SQLITE_OK) return rc;
    // The log's header starts the log again from its first frame; the
    // bytes after it are old frames that the new ones overwrite.
    if (offset == 0 && amount == kLogHeaderBytes) log.end = kLogHeaderBytes;
    else log.end = std::max(log.end, offset + amount);
    return SQLITE_OK;
}

// ---- The file's methods ------------------------------------------------------------

int x_close(sqlite3_file* file) {
    const int settled = settle(file);
    sqlite3_file* to = real(file);
    const int rc = to->pMethods->xClose(to);
    delete log_of(file);
    reinterpret_cast<File*>(file)->log = nullptr;
    return settled != SQLITE_OK ? settled : rc;
}

int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    if (int rc = settle(file); rc != SQLITE_OK) return rc;
    sqlite3_file* to = real(file);
    return to->pMethods->xRead(to, data, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (LogWrites* log = log_of(file)) return log_write(file, *log, data, amount, offset);
    sqlite3_file* to = real(file);
    return to->pMethods->xWrite(to, data, amount, offset);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    if (int rc = settle(file); rc != SQLITE_OK) return rc;
    sqlite3_file* to = real(file);
    const int rc = to->pMethods->xTruncate(to, size);
    if (LogWrites* log = log_of(file); log != nullptr && rc == SQLITE_OK) {
        std::lock_guard lock(log->mutex);
        log->end = std::min(log->end, size);
    }
    return rc;
}

int x_sync(sqlite3_file* file, int flags) {
    if (int rc = settle(file); rc != SQLITE_OK) return rc;
    sqlite3_file* to = real(file);
    return to->pMethods->xSync(to, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    if (int rc = settle(file); rc != SQLITE_OK) return rc;
    sqlite3_file* to = real(file);
    return to->pMethods->xFileSize(to, size);
}

int x_lock(sqlite3_file* file, int level) {
    sqlite3_file* to = real(file);
    return to->pMethods->xLock(to, level);
}

int x_unlock(sqlite3_file* file, int level) {
    sqlite3_file* to = real(file);
    return to->pMethods->xUnlock(to, level);
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
    sqlite3_file* to = real(file);
    return to->pMethods->xCheckReservedLock(to, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
    if (int rc = settle(file); rc != SQLITE_OK) return rc;
    sqlite3_file* to = real(file);
    return to->pMethods->xFileControl(to, op, arg);
}

int x_sector_size(sqlite3_file* file) {
    sqlite3_file* to = real(file);
    return to->pMethods->xSectorSize(to);
}

int x_device_characteristics(sqlite3_file* file) {
    sqlite3_file* to = real(file);
    return to->pMethods->xDeviceCharacteristics(to);
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    sqlite3_file* to = real(file);
    if (to->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
    return to->pMethods->xShmMap(to, region, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    sqlite3_file* to = real(file);
    if (to->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
    return to->pMethods->xShmLock(to, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) {
    sqlite3_file* to = real(file);
    if (to->pMethods->iVersion >= 2) to->pMethods->xShmBarrier(to);
}

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
    sqlite3_file* to = real(file);
    if (to->pMethods->iVersion < 2) return SQLITE_OK;
    return to->pMethods->xShmUnmap(to, delete_flag);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    sqlite3_file* to = real(file);
    if (to->pMethods->iVersion < 3) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return to->pMethods->xFetch(to, offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    sqlite3_file* to = real(file);
    if (to->pMethods->iVersion < 3) return SQLITE_OK;
    return to->pMethods->xUnfetch(to, offset, pointer);
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// ---- The layer itself: opens its files, hands everything else down ---------------

sqlite3_vfs* below(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* own = reinterpret_cast<File*>(file);
    own->base.pMethods = nullptr;
    own->real = reinterpret_cast<sqlite3_file*>(own + 1);
    own->log = nullptr;
    sqlite3_vfs* lower = below(vfs);
    int rc = lower->xOpen(lower, name, own->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (own->real->pMethods != nullptr) own->real->pMethods->xClose(own->real);
        return rc;
    }
    if ((flags & SQLITE_OPEN_WAL) != 0) {
        // Without the memory the log is simply written through.
        own->log = new (std::nothrow) LogWrites();
        if (own->log != nullptr) {
            sqlite3_int64 size = 0;
            if (own->real->pMethods->xFileSize(own->real, &size) == SQLITE_OK) own->log->end = size;
        }
    }
    own->base.pMethods = &kMethods;
    return SQLITE_OK;
}

int v_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) { return below(vfs)->xDelete(below(vfs), name, sync_dir); }
int v_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return below(vfs)->xAccess(below(vfs), name, flags, out);
}
int v_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return below(vfs)->xFullPathname(below(vfs), name, size, out);
}
void* v_dl_open(sqlite3_vfs* vfs, const char* name) { return below(vfs)->xDlOpen(below(vfs), name); }
void v_dl_error(sqlite3_vfs* vfs, int size, char* out) { below(vfs)->xDlError(below(vfs), size, out); }
void (*v_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return below(vfs)->xDlSym(below(vfs), handle, symbol);
}
void v_dl_close(sqlite3_vfs* vfs, void* handle) { below(vfs)->xDlClose(below(vfs), handle); }
int v_randomness(sqlite3_vfs* vfs, int size, char* out) { return below(vfs)->xRandomness(below(vfs), size, out); }
int v_sleep(sqlite3_vfs* vfs, int micros) { return below(vfs)->xSleep(below(vfs), micros); }
int v_current_time(sqlite3_vfs* vfs, double* out) { return below(vfs)->xCurrentTime(below(vfs), out); }
int v_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
    return below(vfs)->xGetLastError(below(vfs), size, out);
}
int v_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    if (below(vfs)->iVersion >= 2 && below(vfs)->xCurrentTimeInt64 != nullptr) {
        return below(vfs)->xCurrentTimeInt64(below(vfs), out);
    }
    double days = 0;
    const int rc = below(vfs)->xCurrentTime(below(vfs), &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

sqlite3_vfs* make_layer() {
    sqlite3_vfs* lower = sqlite3_vfs_find(nullptr);
    if (lower == nullptr) return nullptr;
    static sqlite3_vfs layer{};
    layer.iVersion = 2;
    layer.szOsFile = static_cast<int>(sizeof(File)) + lower->szOsFile;
    layer.mxPathname = lower->mxPathname;
    layer.zName = "korvanel-wal-writes";
    layer.pAppData = lower;
    layer.xOpen = v_open;
    layer.xDelete = v_delete;
    layer.xAccess = v_access;
    layer.xFullPathname = v_full_pathname;
    layer.xDlOpen = v_dl_open;
    layer.xDlError = v_dl_error;
    layer.xDlSym = v_dl_sym;
    layer.xDlClose = v_dl_close;
    layer.xRandomness = v_randomness;
    layer.xSleep = v_sleep;
    layer.xCurrentTime = v_current_time;
    layer.xGetLastError = v_get_last_error;
    layer.xCurrentTimeInt64 = v_current_time_int64;
    if (sqlite3_vfs_register(&layer, 0) != SQLITE_OK) return nullptr;
    return &layer;
}

}  // namespace

const char* wal_write_vfs_name() {
    static sqlite3_vfs* layer = make_layer();
    return layer != nullptr ? layer->zName : nullptr;
}

}  // namespace korvanel::store
