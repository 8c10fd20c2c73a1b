// File work relative to a folder held open: every name is looked up from
// the open descriptor of its folder (openat and friends), symbolic links are
// never followed, and what an entry is (device, inode, owner, mode, links)
// is read without opening through it. A folder moved or swapped for a link
// after it was opened cannot redirect the work into another place.
//
// Errors carry the system error number (platform/os_error.h). Codes:
// "pinned_folder_open_failed" (a folder on the way cannot be opened),
// "pinned_folder_link" (a link where a folder or file was expected),
// "pinned_folder_io_failed" (any other system call failure),
// "pinned_folder_not_regular" / "pinned_folder_not_folder" (wrong kind),
// "pinned_folder_too_large" (a read beyond its limit),
// "pinned_folder_tree_too_large" (a walk beyond its entry limit),
// "pinned_folder_name_invalid" (a name with "/", "", "." or "..").
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/process_job.h"

namespace korvanel::platform {

enum class EntryKind { file, folder, link, other };

// One entry as the folder lists it (lstat semantics).
struct EntryInfo {
    EntryKind kind = EntryKind::other;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t owner = 0;    // user id
    std::uint32_t mode = 0;     // permission bits (07777)
    std::uint64_t links = 0;    // hard links
    std::uint64_t size = 0;
    bool same_entry(const EntryInfo& o) const { return device == o.device && inode == o.inode; }
};

// An exclusive advisory lock on an open file (flock): released when the
// lock is dropped or the process ends, however it ends.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    bool held() const { return fd_.valid(); }
    void release() { fd_.reset(); }

private:
    UniqueFd fd_;
};

enum class LockOutcome { locked, held_by_other };

class PinnedFolder {
public:
    PinnedFolder() = default;

    // Opens every folder from "/" down to `absolute`, one name at a time,
    // refusing links on the way ("pinned_folder_link"); keeps the last one.
    static Result<PinnedFolder> open_path(const std::filesystem::path& absolute);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // The path it was opened by (what it is called, not a proof of where it is).
    const std::filesystem::path& path() const { return path_; }

    // The folder itself (fstat).
    Result<EntryInfo> info() const;
    // An entry of the folder; none when there is no such entry.
    Result<std::optional<EntryInfo>> entry(std::string_view name) const;
    // The entries' names ("." and ".." left out), at most `limit` of them
    // ("pinned_folder_tree_too_large" beyond).
    Result<std::vector<std::string>> list(std::size_t limit) const;

    // A folder inside, opened without following a link.
    Result<PinnedFolder> open_folder(std::string_view name) const;
    enum class Made { created, existed };
    // mkdirat; `existed` when the name is taken (by anything: the caller checks).
    Result<Made> make_folder(std::string_view name, unsigned mode) const;
    // Sets the folder's own permission bits (fchmod).
    Status set_mode(unsigned mode) const;

    // A regular file's content: not a link, exactly one hard link, at most
    // `limit` bytes. None when absent.
    Result<std::optional<std::string>> read_file(std::string_view name, std::size_t limit) const;
    // Creates a file that must not exist yet, whole or not at all (written
    // aside, flushed, moved in without replacing). `Made::existed` when the
    // name is taken (nothing changed).
    Result<Made> write_new_file(std::string_view name, std::string_view content, unsigned mode) const;
    // Replaces (or creates) a file so that a reader sees the old or the new
    // content: a new temporary file in this folder, flushed, renamed over the
    // name, the folder flushed. "pinned_folder_replace_failed" when the rename fails.
    Status replace_file(std::string_view name, std::string_view content, unsigned mode) const;
    // Renames an entry (a tree moves whole, in one step) to `prefix` and 16
    // random hex digits, never over another entry, and flushes the folder:
    // a cut-off leaves it under one name or the other. The new name.
    Result<std::string> move_aside(std::string_view name, std::string_view prefix) const;
    // Removes a file or a link (never what it points to); false when absent.
    Result<bool> remove_file(std::string_view name) const;
    // Removes a folder with everything in it, walking by descriptors: each
    // folder opened without following links and checked to be the entry
    // that was listed; links inside are removed, never followed.
    Status remove_tree(std::string_view name) const;

    // Every entry below `name` (itself included), depth first, without
    // following links; `visit` sees each path relative to this folder.
    // More than `limit` entries: "pinned_folder_tree_too_large".
    using Visitor = std::function<Status(const std::string& relative, const EntryInfo& info)>;
    Status walk(std::string_view name, std::size_t limit, const Visitor& visit) const;

    // Opens (creating with `mode` when missing) a file and takes its
    // exclusive lock without waiting. The lock file is never written.
    Result<std::pair<FileLock, LockOutcome>> lock_file(std::string_view name, unsigned mode) const;

    // The folder's path as the kernel knows it now (/proc/self/fd).
    Result<std::filesystem::path> current_path() const;

private:
    PinnedFolder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::filesystem::path path_;
};

// The entry at an absolute path, links not followed; none when absent.
Result<std::optional<EntryInfo>> entry_at(const std::filesystem::path& absolute);

}  // namespace korvanel::platform
