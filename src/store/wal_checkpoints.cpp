#include <sqlite3.h>

#include "core/log.h"
#include "store/store.h"
#include "store/sqlite.h"

namespace korvanel::store {
namespace {

constexpr std::string_view kTarget = "korvanel::store";
// How often the log's size is looked at; at 2,000 donations a second the log
// grows by about 200 pages in this time.
constexpr std::chrono::milliseconds kPollInterval{20};
// After a failed checkpoint: the log keeps growing and the next try is later,
// so that a disk fault is logged about once a second, not fifty times.
constexpr std::chrono::milliseconds kRetryInterval{1000};

}  // namespace

Result<WalCheckpointResult> checkpoint_wal_passive(const std::filesystem::path& database) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(database.c_str(), &raw, flags, nullptr);
    struct Close {
        sqlite3* db;
        ~Close() { sqlite3_close_v2(db); }
    } close{raw};
    if (rc != SQLITE_OK) return sqlite_error(raw, rc);
    // A fresh connection learns that the file is in WAL mode, and opens the
    // log, only when it first reads; without this the checkpoint does nothing.
    rc = sqlite3_exec(raw, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(raw, rc);
    WalCheckpointResult result;
    rc = sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_PASSIVE, &result.log_frames,
                                   &result.checkpointed_frames);
    if (rc != SQLITE_OK) return sqlite_error(raw, rc);
    return result;
}

Result<std::unique_ptr<BackgroundCheckpoints>> BackgroundCheckpoints::start(std::shared_ptr<Store> store,
                                                                            LastStep last_step) {
    KV_TRY_STATUS(store->defer_checkpoints());
    std::unique_ptr<BackgroundCheckpoints> job(new BackgroundCheckpoints(std::move(store), std::move(last_step)));
    job->thread_ = std::thread([raw = job.get()] { raw->run(); });
    return job;
}

BackgroundCheckpoints::BackgroundCheckpoints(std::shared_ptr<Store> store, LastStep last_step)
    : store_(std::move(store)), last_step_(std::move(last_step)) {
    if (!last_step_) {
        last_step_ = [this] {
            return store_->with_connection([](Db& db) { return db.exec("PRAGMA wal_checkpoint(PASSIVE)"); });
        };
    }
}

BackgroundCheckpoints::~BackgroundCheckpoints() { stop(); }

void BackgroundCheckpoints::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackgroundCheckpoints::run() {
    std::unique_lock lock(mutex_);
    auto pause = kPollInterval;
    // The log's size at the last checkpoint: until a commit changes it there
    // is nothing new to copy (the log starts again only at the next commit).
    int done_at = -1;
    while (!wake_.wait_for(lock, pause, [this] { return stopping_; })) {
        pause = kPollInterval;
        const int frames = store_->wal_frames();
        if (frames < kCheckpointPages || frames == done_at) continue;
        done_at = frames;
        lock.unlock();
        // The bulk of the copy and both disk flushes happen here, outside
        // the store's lock.
        auto bulk = checkpoint_wal_passive(store_->path());
        // The rest is what was committed during the copy: a few frames.
        Status rest = last_step_();
        lock.lock();
        const Status& failed = !bulk.ok() ? Status(bulk.error()) : rest;
        if (!failed.ok()) {
            log::warn(kTarget, "background checkpoint of the write-ahead log failed",
                      {{"error", failed.error().full_text()}});
            pause = kRetryInterval;
        }
    }
}

}  // namespace korvanel::store
