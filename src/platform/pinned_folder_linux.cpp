/*
 * Works on a folder through an open descriptor, so that its entries are read, written, moved,
 * locked and removed in that folder even if its path later leads elsewhere. open_path or
 * open_folder gets the descriptor, and later calls pass it to the *at system calls together with
 * one checked entry name. The stored path mainly serves error messages; current_path asks the
 * kernel instead. Links are reported or refused rather than followed, and the recursive helpers
 * compare a folder they opened with the entry they saw before going into it. Expected outcomes
 * such as a missing entry, a taken name or a held lock come back mostly as values, other failures
 * as errors.
 */
#include "platform/pinned_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <stdio.h>  // renameat2

#include "core/descriptor_io.h"
#include "platform/os_error.h"
#include "platform/staged_file_linux.h"

namespace korvanel::platform {

namespace {

// O_NOFOLLOW guards only the last component of a path. That is enough here because folders are
// opened one component at a time, as "/", "." or a single name.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error io_error(const std::string& what, int err) { return os_error("pinned_folder_io_failed", what, err); }

// A slash would let a name reach beyond the folder, and so would "..". A zero byte would end the
// name early in c_str(): "a", zero, "b" would reach the system call as "a".
bool usable_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Status check_name(std::string_view name) {
    if (usable_name(name)) return ok_status();
    return Error("pinned_folder_name_invalid", "not a plain entry name: \"" + std::string(name) + "\"");
}

// Expects a stat taken without following links, otherwise EntryKind::link could not come out of
// it.
EntryInfo info_of(const struct stat& st) {
    EntryInfo info;
    if (S_ISREG(st.st_mode)) info.kind = EntryKind::file;
    else if (S_ISDIR(st.st_mode)) info.kind = EntryKind::folder;
    else if (S_ISLNK(st.st_mode)) info.kind = EntryKind::link;
    else info.kind = EntryKind::other;
    info.device = st.st_dev;
    info.inode = st.st_ino;
    info.owner = st.st_uid;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
    // becomes 0644.
    info.mode = st.st_mode & 07777;
    info.links = st.st_nlink;
    info.size = static_cast<std::uint64_t>(st.st_size);
    return info;
}

// openat of a folder: a link in its place is "pinned_folder_link".
Result<UniqueFd> open_folder_at(int dir, const std::string& name, const std::string& shown) {
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), kFolderFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(fd);
    // Saved first, because the fstatat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // With O_DIRECTORY and O_NOFOLLOW together, Linux can answer ENOTDIR for a link as well as for
    // a plain file. The second look tells them apart; if it fails, the entry is reported as not a
    // folder.
    if (err == ELOOP || (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(st.st_mode))) {
        return os_error("pinned_folder_link", shown + " is a symbolic link", ELOOP);
    }
    if (err == ENOTDIR) return os_error("pinned_folder_not_folder", shown + " is not a folder", err);
    return os_error("pinned_folder_open_failed", "cannot open " + shown, err);
}

// EINVAL means that the file system cannot flush this kind of descriptor, as some cannot for
// folders. It counts as done, since failing here would make moves and removals unusable there.
Status sync_fd(int fd, const std::string& shown) {
    if (::fsync(fd) != 0 && errno != EINVAL) return io_error("cannot flush " + shown, errno);
    return ok_status();
}

}  // namespace

// Opens one component after the other, each relative to the folder before it, so a link anywhere
// in the path is refused, not just at its end. The path "/" has no components and yields the root
// itself.
Result<PinnedFolder> PinnedFolder::open_path(const std::filesystem::path& absolute) {
    if (!absolute.is_absolute()) {
        return Error("pinned_folder_name_invalid", "not an absolute path: " + absolute.string());
    }
    UniqueFd current(::open("/", kFolderFlags));
    if (!current) return os_error("pinned_folder_open_failed", "cannot open /", errno);
    std::filesystem::path walked = "/";
    for (const auto& part : absolute.relative_path()) {
        const std::string name = part.string();
        // A trailing slash gives an empty last part: "/a/b/" is walked as "a", "b" and "", and the
        // last is skipped.
        if (name.empty() || name == ".") continue;
        if (name == "..") return Error("pinned_folder_name_invalid", "a path with \"..\": " + absolute.string());
        walked /= name;
        KV_TRY(auto next, open_folder_at(current.get(), name, walked.string()));
        // Replaces the parent only after the child is open, since openat needs the parent's
        // descriptor.
        current = std::move(next);
    }
    return PinnedFolder(std::move(current), absolute);
}

Result<EntryInfo> PinnedFolder::info() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return io_error("cannot read " + path_.string(), errno);
    return info_of(st);
}

// A missing entry is an empty optional, not an error. A link is described itself, even when its
// target does not exist.
Result<std::optional<EntryInfo>> PinnedFolder::entry(std::string_view name) const {
    KV_TRY_STATUS(check_name(name));
    struct stat st {};
    // The system call needs a terminated string, which a string_view does not promise.
    const std::string n(name);
    if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<EntryInfo>();
        return io_error("cannot read " + (path_ / n).string(), errno);
    }
    return std::optional<EntryInfo>(info_of(st));
}

// Names come in the order readdir gives them, unsorted and without "." and "..". On failure the
// names gathered so far are dropped, so a caller never takes a partial list for a whole one.
Result<std::vector<std::string>> PinnedFolder::list(std::size_t limit) const {
    // A second descriptor: readdir moves the position of the one it reads.
    int dup = ::openat(fd_.get(), ".", kFolderFlags);
    if (dup < 0) return io_error("cannot list " + path_.string(), errno);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
        // When fdopendir fails the descriptor is still ours to close; once it succeeds, closedir
        // closes it. The error is kept because close may change errno.
        const int err = errno;
        ::close(dup);
        return io_error("cannot list " + path_.string(), err);
    }
    std::vector<std::string> names;
    Status failure;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Without this reset an older errno would look like a failed read.
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) failure = io_error("cannot list " + path_.string(), errno);
            break;
        }
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        // Checked before adding, so exactly `limit` entries pass: with a limit of 2, the third
        // name fails. With 0 only an empty folder passes.
        if (names.size() >= limit) {
            failure = Error("pinned_folder_tree_too_large", path_.string() + " holds more than " +
                                                                 std::to_string(limit) + " entries");
            break;
        }
        names.emplace_back(n);
    }
    ::closedir(d);
    if (!failure.ok()) return failure.error();
    return names;
}

// The result has a descriptor of its own and does not depend on this object staying open.
Result<PinnedFolder> PinnedFolder::open_folder(std::string_view name) const {
    KV_TRY_STATUS(check_name(name));
    const std::string n(name);
    KV_TRY(auto fd, open_folder_at(fd_.get(), n, (path_ / n).string()));
    return PinnedFolder(std::move(fd), path_ / n);
}

// Made::existed says only that the name is taken, perhaps by a file or a link; open_folder settles
// whether it is a folder. The mode applies to a new folder only, and the process's creation mask
// is taken off it.
Result<PinnedFolder::Made> PinnedFolder::make_folder(std::string_view name, unsigned mode) const {
    KV_TRY_STATUS(check_name(name));
    const std::string n(name);
    if (::mkdirat(fd_.get(), n.c_str(), static_cast<mode_t>(mode)) == 0) return Made::created;
    if (errno == EEXIST) return Made::existed;
    return io_error("cannot create " + (path_ / n).string(), errno);
}

// fchmod ignores the creation mask, so the folder gets these bits as given, unlike with
// make_folder.
Status PinnedFolder::set_mode(unsigned mode) const {
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) {
        return io_error("cannot set the permissions of " + path_.string(), errno);
    }
    return ok_status();
}

// An empty optional means that there is no such file, which a caller can tell from a file with no
// content. The checks run on the open descriptor, so the file checked is the file read, whatever
// happens to the name meanwhile.
Result<std::optional<std::string>> PinnedFolder::read_file(std::string_view name, std::size_t limit) const {
    KV_TRY_STATUS(check_name(name));
    const std::string n(name);
    const std::string shown = (path_ / n).string();
    int raw;
    do {
        // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the
        // type check below then refuses. O_NOCTTY keeps a terminal device from becoming our
        // controlling terminal.
        raw = ::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return os_error("pinned_folder_link", shown + " is a symbolic link", ELOOP);
        return io_error("cannot open " + shown, errno);
    }
    UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_error("cannot read " + shown, errno);
    if (!S_ISREG(st.st_mode)) return Error("pinned_folder_not_regular", shown + " is not a regular file");
    // A file with a second hard link can also be changed through a name outside this folder, so it
    // is refused.
    if (st.st_nlink != 1) return Error("pinned_folder_link", shown + " has more than one hard link");
    auto all = descriptor_io::read_to_end(fd.get(), limit);
    if (all.error != 0) return io_error("cannot read " + shown, all.error);
    if (all.too_large) {
        return Error("pinned_folder_too_large", shown + " is larger than " + std::to_string(limit) + " bytes");
    }
    return std::optional<std::string>(std::move(all.bytes));
}

namespace {

// The writer's errors in this folder's words: the move into place is
// "pinned_folder_replace_failed", any other step "pinned_folder_io_failed".
Error pinned_write_error(const Error& e, const std::string& what) {
    // An error that carries no system code is given EIO, so the result has a cause either way.
    return os_error("pinned_folder_io_failed", what, e.find_os_code().value_or(EIO));
}

// `content` written aside in the folder, flushed at commit.
Result<AtomicFileWriter> written_aside(int dir, const std::filesystem::path& folder, std::string_view name,
                                       std::string_view content, unsigned mode) {
    const std::string shown = (folder / std::string(name)).string();
    auto writer = AtomicFileWriter::open_at(dir, name, folder, mode);
    if (!writer.ok()) return pinned_write_error(writer.error(), "cannot create a temporary file beside " + shown);
    if (auto written = writer->write(content); !written.ok()) {
        return pinned_write_error(written.error(), "cannot write " + shown);
    }
    // Handed over uncommitted: the caller has to commit before the content appears under its name.
    return std::move(*writer);
}

}  // namespace

Result<PinnedFolder::Made> PinnedFolder::write_new_file(std::string_view name, std::string_view content,
                                                        unsigned mode) const {
    KV_TRY_STATUS(check_name(name));
    // Written aside and moved in without replacing: a reader never sees a
    // half-written file, and a name already taken stays as it is.
    KV_TRY(auto writer, written_aside(fd_.get(), path_, name, content, mode));
    auto created = writer.commit_if_absent();
    if (!created.ok()) return pinned_write_error(created.error(), "cannot create " + (path_ / std::string(name)).string());
    // False means that the name was already taken and the new content was not put there.
    return *created ? Made::created : Made::existed;
}

// Differs from write_new_file in the commit: this one takes the place of an entry that is already
// there. Failure of that last step has its own error code.
Status PinnedFolder::replace_file(std::string_view name, std::string_view content, unsigned mode) const {
    KV_TRY_STATUS(check_name(name));
    KV_TRY(auto writer, written_aside(fd_.get(), path_, name, content, mode));
    if (auto placed = writer.commit(); !placed.ok()) {
        return os_error("pinned_folder_replace_failed",
                        "cannot move the new " + (path_ / std::string(name)).string() + " into place",
                        placed.error().find_os_code().value_or(EIO));
    }
    return ok_status();
}

// Renames the entry within the same folder to the prefix plus a random part and returns the new
// name. A missing entry is an error here, unlike in remove_file.
Result<std::string> PinnedFolder::move_aside(std::string_view name, std::string_view prefix) const {
    KV_TRY_STATUS(check_name(name));
    const std::string n(name);
    for (int attempt = 0;; ++attempt) {
        KV_TRY(auto salt, detail::random_hex(8));
        const std::string aside = std::string(prefix) + salt;
        // The prefix comes from the caller, so the joined name is checked too; a prefix with a
        // slash would move the entry out of the folder.
        KV_TRY_STATUS(check_name(aside));
        int rc = ::renameat2(fd_.get(), n.c_str(), fd_.get(), aside.c_str(), RENAME_NOREPLACE);
        // A file system without RENAME_NOREPLACE: the random name is free all the same.
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::renameat(fd_.get(), n.c_str(), fd_.get(), aside.c_str());
        if (rc == 0) {
            // Flushes the folder, so that the rename itself survives a crash.
            KV_TRY_STATUS(sync_fd(fd_.get(), path_.string()));
            return aside;
        }
        // Only a name collision is tried again, with a new random part each time. Attempts 0 to 7
        // may go on and attempt 8 gives up, which makes nine tries.
        if (errno == EEXIST && attempt < 8) continue;
        return io_error("cannot move " + (path_ / n).string() + " aside", errno);
    }
}

// Returns false when there was nothing to remove. A link is removed itself and its target stays; a
// folder is refused by unlinkat without AT_REMOVEDIR.
Result<bool> PinnedFolder::remove_file(std::string_view name) const {
    KV_TRY_STATUS(check_name(name));
    const std::string n(name);
    if (::unlinkat(fd_.get(), n.c_str(), 0) == 0) {
        KV_TRY_STATUS(sync_fd(fd_.get(), path_.string()));
        return true;
    }
    if (errno == ENOENT) return false;
    return io_error("cannot remove " + (path_ / n).string(), errno);
}

namespace {

// Lists a folder completely, then removes its entries depth first, and last the folder itself.
// `listed` is what the caller saw under the name before the open. A failure stops the removal, and
// what is already gone stays gone.
Status remove_tree_at(int parent, const std::string& name, const EntryInfo& listed, const std::string& shown,
                      int depth) {
    // Each level keeps a descriptor open and uses stack while its children are removed, so the
    // depth is bounded. The first folder has depth 0, so 257 nested levels pass.
    if (depth > 256) return io_error("folders nest too deep under " + shown, ELOOP);
    KV_TRY(auto fd, open_folder_at(parent, name, shown));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_error("cannot read " + shown, errno);
    // The folder opened must be the entry that was looked at: a folder swapped
    // in between is left alone.
    if (!info_of(st).same_entry(listed)) return io_error(shown + " changed while it was removed", ESTALE);
    // The listing gets its own descriptor because closedir closes it, while `fd` is still needed
    // to remove the children.
    const int dup = ::openat(fd.get(), ".", kFolderFlags);
    if (dup < 0) return io_error("cannot list " + shown, errno);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
        const int err = errno;
        ::close(dup);
        return io_error("cannot list " + shown, err);
    }
    // Collected before anything is removed, since readdir does not promise what it returns for a
    // folder that changes under it. The stored info lets the recursion recognise each subfolder
    // again.
    std::vector<std::pair<std::string, EntryInfo>> entries;
    Status failure;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) failure = io_error("cannot list " + shown, errno);
            break;
        }
        const std::string child(e->d_name);
        if (child == "." || child == "..") continue;
        struct stat cst {};
        if (::fstatat(fd.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
            // The entry vanished after readdir named it, which is what the removal wants anyway.
            if (errno == ENOENT) continue;
            failure = io_error("cannot read " + shown + "/" + child, errno);
            break;
        }
        entries.emplace_back(child, info_of(cst));
    }
    ::closedir(d);
    if (!failure.ok()) return failure;
    for (const auto& [child, info] : entries) {
        const std::string child_shown = shown + "/" + child;
        // Only real folders are entered. A link to a folder has kind link, so it is unlinked and
        // its target is left untouched.
        if (info.kind == EntryKind::folder) {
            KV_TRY_STATUS(remove_tree_at(fd.get(), child, info, child_shown, depth + 1));
        } else if (::unlinkat(fd.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
            return io_error("cannot remove " + child_shown, errno);
        }
    }
    fd.reset();
    // Removes only an empty folder: an entry added after the listing makes this fail instead of
    // being deleted unseen.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return io_error("cannot remove " + shown, errno);
    }
    return ok_status();
}

// One object shared by the whole recursion, so the limit holds for the tree and not for each
// folder. It refers to the caller's visitor and must not outlive the walk call.
struct WalkState {
    std::size_t limit;
    std::size_t seen = 0;
    const PinnedFolder::Visitor& visit;
};

// Visits an entry before its children, and a folder's children only after the folder is listed and
// closed. An error from the visitor ends the walk. `relative` goes to the visitor, `shown` only
// into messages.
Status walk_at(int parent, const std::string& name, const std::string& relative, const std::string& shown,
               WalkState& state, int depth) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return io_error("cannot read " + shown, errno);
    }
    // The starting entry counts too. With a limit of 3, a folder with two files passes; with three
    // files the listing stops at 1 + 3 = 4, after the folder was visited but before any of the
    // files.
    if (++state.seen > state.limit) {
        return Error("pinned_folder_tree_too_large", "more than " + std::to_string(state.limit) + " entries");
    }
    const EntryInfo info = info_of(st);
    KV_TRY_STATUS(state.visit(relative, info));
    if (info.kind != EntryKind::folder) return ok_status();
    if (depth > 256) return io_error("folders nest too deep under " + shown, ELOOP);
    KV_TRY(auto fd, open_folder_at(parent, name, shown));
    struct stat again {};
    if (::fstat(fd.get(), &again) != 0) return io_error("cannot read " + shown, errno);
    // The visitor was told about `info`, so the children must come from that same folder and not
    // from one put in its place since.
    if (!info_of(again).same_entry(info)) return io_error(shown + " changed while it was read", ESTALE);
    const int dup = ::openat(fd.get(), ".", kFolderFlags);
    if (dup < 0) return io_error("cannot list " + shown, errno);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
        const int err = errno;
        ::close(dup);
        return io_error("cannot list " + shown, err);
    }
    std::vector<std::string> children;
    Status failure;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) failure = io_error("cannot list " + shown, errno);
            break;
        }
        const std::string child(e->d_name);
        if (child == "." || child == "..") continue;
        children.push_back(child);
        // Bounded before the whole folder is held in memory.
        if (state.seen + children.size() > state.limit) {
            failure = Error("pinned_folder_tree_too_large", "more than " + std::to_string(state.limit) + " entries");
            break;
        }
    }
    ::closedir(d);
    if (!failure.ok()) return failure;
    // The children are counted in `seen` as each is visited, not when they are listed, so none
    // counts twice.
    for (const auto& child : children) {
        KV_TRY_STATUS(walk_at(fd.get(), child, relative + "/" + child, shown + "/" + child, state, depth + 1));
    }
    return ok_status();
}

}  // namespace

// A missing name is success, so a removal can be repeated. An entry that is not a folder is an
// error and stays.
Status PinnedFolder::remove_tree(std::string_view name) const {
    KV_TRY_STATUS(check_name(name));
    KV_TRY(auto listed, entry(name));
    if (!listed) return ok_status();
    const std::string n(name);
    if (listed->kind != EntryKind::folder) {
        return Error("pinned_folder_not_folder", (path_ / n).string() + " is not a folder");
    }
    KV_TRY_STATUS(remove_tree_at(fd_.get(), n, *listed, (path_ / n).string(), 0));
    // One flush of the parent is enough: the folders below it no longer exist.
    return sync_fd(fd_.get(), path_.string());
}

Status PinnedFolder::walk(std::string_view name, std::size_t limit, const Visitor& visit) const {
    KV_TRY_STATUS(check_name(name));
    WalkState state{limit, 0, visit};
    const std::string n(name);
    // The name also starts the relative path, so for "a" the visitor gets "a", then "a/b".
    return walk_at(fd_.get(), n, n, (path_ / n).string(), state, 0);
}

// Does not wait: a lock held elsewhere is the outcome held_by_other with an empty FileLock, not an
// error. The file is created when missing, and `mode` matters only then.
Result<std::pair<FileLock, LockOutcome>> PinnedFolder::lock_file(std::string_view name, unsigned mode) const {
    KV_TRY_STATUS(check_name(name));
    const std::string n(name);
    const std::string shown = (path_ / n).string();
    int raw;
    do {
        raw = ::openat(fd_.get(), n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                       static_cast<mode_t>(mode));
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        if (errno == ELOOP) return os_error("pinned_folder_link", shown + " is a symbolic link", ELOOP);
        return io_error("cannot open " + shown, errno);
    }
    UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_error("cannot read " + shown, errno);
    if (!S_ISREG(st.st_mode)) return Error("pinned_folder_not_regular", shown + " is not a regular file");
    if (st.st_nlink != 1) return Error("pinned_folder_link", shown + " has more than one hard link");
    int rc;
    do {
        // flock belongs to the open file, not to the process, so a second lock_file on the same
        // name conflicts even within this program. Moving the descriptor into the FileLock below
        // keeps the lock held after this returns.
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) return std::pair(FileLock(), LockOutcome::held_by_other);
        return io_error("cannot lock " + shown, errno);
    }
    return std::pair(FileLock(std::move(fd)), LockOutcome::locked);
}

// Asks the kernel where the open folder is now, which differs from path_ once the folder or one of
// its parents was renamed.
Result<std::filesystem::path> PinnedFolder::current_path() const {
    // Ample: the prefix has 14 characters and an int descriptor at most 10 digits.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_.get());
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(link, buf, PATH_MAX);
    if (n < 0) return io_error("cannot tell where " + path_.string() + " is", errno);
    // readlink does not terminate what it writes, so the length has to come from its result.
    return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

// Works by path, without a pinned folder: links in the leading components are followed, unlike in
// open_path, and only a link at the end is described itself.
Result<std::optional<EntryInfo>> entry_at(const std::filesystem::path& absolute) {
    struct stat st {};
    if (::lstat(absolute.c_str(), &st) != 0) {
        // ENOTDIR means that a leading component is not a folder, so nothing can exist at this
        // path either.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<EntryInfo>();
        return io_error("cannot read " + absolute.string(), errno);
    }
    return std::optional<EntryInfo>(info_of(st));
}

}  // namespace korvanel::platform
