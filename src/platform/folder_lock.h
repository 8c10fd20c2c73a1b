// The exclusive lock that lets at most one copy run on a data folder. Only
// the operating-system lock on the open file matters: the file is never
// written, truncated or deleted, and the lock goes when the file is closed
// (or the process ends, however it ends).
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "core/error.h"

namespace korvanel::platform {

enum class LockAttempt { locked, held_by_other };

class FolderLock {
public:
    // Opens (creating when missing) the lock file. Error "folder_lock_open_failed"
    // with the system error as cause.
    static Result<FolderLock> open(const std::filesystem::path& lock_file);

    FolderLock(FolderLock&&) noexcept;
    FolderLock& operator=(FolderLock&&) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();  // closes the file, which releases the lock

    // Never waits. Error "folder_lock_failed" for anything but contention.
    Result<LockAttempt> try_lock();
    const std::filesystem::path& path() const { return path_; }

private:
    FolderLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
    bool locked_ = false;
};

}  // namespace korvanel::platform
