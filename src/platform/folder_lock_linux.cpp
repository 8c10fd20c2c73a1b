#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/system_error_linux.h"

namespace korvanel::platform {

Result<FolderLock> FolderLock::open(const std::filesystem::path& lock_file) {
    // No O_TRUNC: the file is never written or shortened, only locked.
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Error("folder_lock_open_failed", "cannot open " + lock_file.string())
            .with_cause(detail::system_error(errno, "open"));
    }
    return FolderLock(fd, lock_file);
}

FolderLock::FolderLock(FolderLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), locked_(o.locked_) {
    o.fd_ = -1;
    o.locked_ = false;
}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        locked_ = o.locked_;
        o.fd_ = -1;
        o.locked_ = false;
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<LockAttempt> FolderLock::try_lock() {
    if (locked_) return LockAttempt::locked;
    for (;;) {
        // flock locks belong to the open file description, so a second open
        // of the same file in this process contends like another process.
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return LockAttempt::locked;
        }
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return LockAttempt::held_by_other;
        return Error("folder_lock_failed", "cannot lock " + path_.string())
            .with_cause(detail::system_error(errno, "flock"));
    }
}

}  // namespace korvanel::platform
