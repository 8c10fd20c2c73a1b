#include "platform/folder_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvanel::platform {

namespace {

EntryLook look_of(const struct stat& st) {
    EntryLook look;
    look.kind = S_ISREG(st.st_mode)   ? EntryKind::file
                : S_ISDIR(st.st_mode) ? EntryKind::folder
                : S_ISLNK(st.st_mode) ? EntryKind::link
                                      : EntryKind::other;
    look.stamp.device = static_cast<std::uint64_t>(st.st_dev);
    look.stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    look.stamp.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    look.stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    look.stamp.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return look;
}

Error unreadable(const std::string& name, int err) {
    return Error("entry_unreadable", name + ": " + std::strerror(err));
}

}  // namespace

Result<EntryLook> look_at(int folder_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unreadable(name, errno);
    return look_of(st);
}

Result<std::vector<std::string>> entry_names(int folder_fd) {
    const int copy = ::dup(folder_fd);
    if (copy < 0) return unreadable(".", errno);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int err = errno;
        ::close(copy);
        return unreadable(".", err);
    }
    // fdopendir shares the offset of the descriptor it was given: a folder
    // listed before is listed again from its start.
    ::rewinddir(dir);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return unreadable(".", err);
    std::sort(names.begin(), names.end());
    return names;
}

Result<OpenedEntry> open_entry(int folder_fd, const std::string& name) {
    OpenedEntry opened;
    opened.fd = UniqueFd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!opened.fd) {
        const int err = errno;
        if (err == ELOOP) return Error("entry_linked", name + ": a link");
        return unreadable(name, err);
    }
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) != 0) return unreadable(name, errno);
    opened.look = look_of(st);
    return opened;
}

}  // namespace korvanel::platform
