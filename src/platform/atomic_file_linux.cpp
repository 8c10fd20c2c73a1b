#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <system_error>

#include "core/descriptor_io.h"
#include "platform/secure_random.h"
#include "platform/staged_file_linux.h"
#include "platform/system_error_linux.h"
#include "platform/unique_fd.h"

namespace korvanel::platform {

namespace {

Error failed(const std::string& what, int err) {
    return Error("atomic_write_failed", what).with_cause(detail::system_error(err, what));
}

// The folder a link-refusing write goes into, opened one name at a time
// below "/"; made where missing when asked to.
Result<UniqueFd> open_folder_without_links(const std::filesystem::path& folder, bool create) {
    UniqueFd dir(::open("/", O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RDONLY));
    if (!dir) return failed("cannot open /", errno);
    for (const auto& part : folder.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (create && ::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
            return failed("cannot create " + folder.string(), errno);
        }
        UniqueFd next(::openat(dir.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_RDONLY));
        if (!next) {
            if (errno == ELOOP || errno == ENOTDIR) {
                return Error("atomic_write_linked_folder", "a linked folder on the path " + folder.string());
            }
            return failed("cannot open " + folder.string(), errno);
        }
        dir = std::move(next);
    }
    return dir;
}

Result<UniqueFd> open_folder(const std::filesystem::path& folder, const AtomicWriteOptions& options) {
    if (options.refuse_linked_folders) return open_folder_without_links(folder, options.create_parent_folders);
    if (options.create_parent_folders) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return Error("atomic_write_failed", "cannot create " + folder.string())
                .with_cause(Error("system_error", ec.message()));
    }
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder we may write in but not list still takes the file; only the
    // flush of its entry is then skipped, as it always was.
    if (!dir && errno == EACCES) dir = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed("cannot open " + folder.string(), errno);
    return dir;
}

constexpr int kTempFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;

}  // namespace

namespace detail {

Result<std::string> random_hex(std::size_t bytes) {
    KV_TRY(auto salt, secure_random_bytes(bytes));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const auto b : salt) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string fresh_temp_name(std::string_view name) {
    std::string temp = "." + std::string(name) + ".";
    if (auto salt = random_hex(6); salt.ok()) {
        temp += *salt;
    } else {
        // O_EXCL still refuses a clash; the count tells this process's apart.
        static std::atomic<unsigned> count{0};
        temp += std::to_string(::getpid()) + "-" + std::to_string(count.fetch_add(1));
    }
    return temp + ".tmp";
}

int flush_folder(int dir) {
    if (::fsync(dir) == 0 || errno == EINVAL || errno == EBADF) return 0;
    return errno;
}

}  // namespace detail

struct AtomicFileWriter::State {
    UniqueFd dir;
    UniqueFd file;
    std::filesystem::path folder;  // for messages
    std::string name;
    std::string temp;       // empty while the file has no name (O_TMPFILE)
    bool finished = false;  // committed or discarded

    std::string shown_temp() const { return (folder / (temp.empty() ? "(unnamed) " + name : temp)).string(); }
    std::string shown_target() const { return (folder / name).string(); }
    void remove_temp() {
        file.reset();
        if (!temp.empty()) ::unlinkat(dir.get(), temp.c_str(), 0);
        finished = true;
    }
    Error fail(const std::string& what, int err) {
        remove_temp();
        return failed(what, err);
    }
};

namespace {

// A file opened by O_TMPFILE is given its name through its /proc/self/fd
// entry (linkat with AT_EMPTY_PATH would need a capability).
bool can_name_unnamed_files() {
    static const bool proc_fds = ::access("/proc/self/fd", X_OK) == 0;
    return proc_fds;
}

// The temporary file in `dir`: without a name of the caller's, a file that
// has no name at all until its content is whole and on disk, so a writer
// cut off (killed, the power gone) leaves nothing behind; where the file
// system cannot make one, a fresh name created new. The caller's own name is
// reused as it is. The mode is applied again with fchmod because the umask
// may have narrowed it.
Result<AtomicFileWriter> open_in(UniqueFd dir, const std::filesystem::path& folder, std::string name,
                                 const std::string& temp_name, unsigned mode) {
    auto state = std::make_unique<AtomicFileWriter::State>();
    state->dir = std::move(dir);
    state->folder = folder;
    state->name = std::move(name);
    if (temp_name.empty() && can_name_unnamed_files()) {
        state->file =
            UniqueFd(::openat(state->dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode)));
    }
    for (int attempt = 0; !state->file; ++attempt) {
        state->temp = temp_name.empty() ? detail::fresh_temp_name(state->name) : temp_name;
        const int flags = kTempFlags | (temp_name.empty() ? O_EXCL : O_TRUNC);
        state->file = UniqueFd(::openat(state->dir.get(), state->temp.c_str(), flags, static_cast<mode_t>(mode)));
        if (state->file) break;
        if (errno == EEXIST && temp_name.empty() && attempt < 8) continue;
        return failed("cannot create " + state->shown_temp(), errno);
    }
    if (::fchmod(state->file.get(), static_cast<mode_t>(mode)) != 0) {
        return state->fail("cannot set the mode of " + state->shown_temp(), errno);
    }
    return AtomicFileWriter(std::move(state));
}

}  // namespace

Result<AtomicFileWriter> AtomicFileWriter::open_at(int folder, std::string_view name, const std::filesystem::path& shown,
                                                   unsigned mode) {
    UniqueFd own(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!own) return failed("cannot open " + shown.string(), errno);
    return open_in(std::move(own), shown, std::string(name), {}, mode);
}

Result<AtomicFileWriter> AtomicFileWriter::open(const std::filesystem::path& target, const AtomicWriteOptions& options) {
    std::filesystem::path path = target;
    if (options.refuse_linked_folders) {
        std::error_code ec;
        path = std::filesystem::absolute(target, ec).lexically_normal();
        if (ec) return Error("atomic_write_failed", "cannot resolve " + target.string());
    }
    const auto folder = path.parent_path();
    if (folder.empty() || path.filename().empty()) {
        return Error("atomic_write_no_parent", "path has no parent folder: " + target.string());
    }
    KV_TRY(auto dir, open_folder(folder, options));
    return open_in(std::move(dir), folder, path.filename().string(), options.temp_name, options.mode);
}

AtomicFileWriter::AtomicFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&&) noexcept = default;

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& o) noexcept {
    if (this != &o) {
        discard();
        state_ = std::move(o.state_);
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
    if (state_ && !state_->finished) state_->remove_temp();
}

Status AtomicFileWriter::write(std::string_view bytes) {
    if (!state_ || state_->finished) return Error("atomic_write_failed", "the file is already finished");
    const auto moved = descriptor_io::write_all(state_->file.get(), bytes);
    if (moved.failed()) return state_->fail("cannot write " + state_->shown_temp(), moved.error);
    return ok_status();
}

namespace {

enum class Placement { replace, only_if_absent };

// Moves the flushed temporary to its name. False: the name was taken.
Result<bool> place(AtomicFileWriter::State& s, Placement placement) {
    const int dir = s.dir.get();
    int rc;
    if (placement == Placement::replace) {
        rc = ::renameat(dir, s.temp.c_str(), dir, s.name.c_str());
    } else {
        rc = ::renameat2(dir, s.temp.c_str(), dir, s.name.c_str(), RENAME_NOREPLACE);
        // A file system without RENAME_NOREPLACE: a hard link refuses a
        // taken name just the same.
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            rc = ::linkat(dir, s.temp.c_str(), dir, s.name.c_str(), 0);
            if (rc == 0) ::unlinkat(dir, s.temp.c_str(), 0);
        }
        if (rc != 0 && errno == EEXIST) {
            s.remove_temp();
            return false;
        }
    }
    if (rc != 0) return s.fail("cannot rename " + s.shown_temp() + " to " + s.shown_target(), errno);
    s.finished = true;
    // The rename is durable only once the folder entry is on disk.
    if (const int err = detail::flush_folder(dir); err != 0) return failed("cannot flush " + s.folder.string(), err);
    return true;
}

// Gives the flushed unnamed file its name: the target itself when it must
// not replace one (a taken name refuses the link), else a fresh temporary
// name only for the moment of the rename.
Result<bool> name_unnamed(AtomicFileWriter::State& s, Placement placement) {
    const std::string entry = "/proc/self/fd/" + std::to_string(s.file.get());
    auto link_as = [&](const std::string& name) {
        return ::linkat(AT_FDCWD, entry.c_str(), s.dir.get(), name.c_str(), AT_SYMLINK_FOLLOW);
    };
    if (placement == Placement::only_if_absent) {
        if (link_as(s.name) != 0) {
            if (errno == EEXIST) {
                s.remove_temp();
                return false;
            }
            return s.fail("cannot link " + s.shown_target(), errno);
        }
        s.file.reset();
        s.finished = true;
        if (const int err = detail::flush_folder(s.dir.get()); err != 0) {
            return failed("cannot flush " + s.folder.string(), err);
        }
        return true;
    }
    for (int attempt = 0;; ++attempt) {
        const std::string temp = detail::fresh_temp_name(s.name);
        if (link_as(temp) == 0) {
            s.temp = temp;
            break;
        }
        if (errno == EEXIST && attempt < 8) continue;
        return s.fail("cannot link " + (s.folder / temp).string(), errno);
    }
    s.file.reset();
    return place(s, placement);
}

Result<bool> finish(AtomicFileWriter::State* s, Placement placement) {
    if (s == nullptr || s->finished) return Error("atomic_write_failed", "the file is already finished");
    if (::fsync(s->file.get()) != 0) return s->fail("cannot flush " + s->shown_temp(), errno);
    if (s->temp.empty()) return name_unnamed(*s, placement);
    if (::close(s->file.release()) != 0) return s->fail("cannot close " + s->shown_temp(), errno);
    return place(*s, placement);
}

}  // namespace

Status AtomicFileWriter::commit() {
    KV_TRY(bool placed, finish(state_.get(), Placement::replace));
    (void)placed;
    return ok_status();
}

Result<bool> AtomicFileWriter::commit_if_absent() { return finish(state_.get(), Placement::only_if_absent); }

Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             const AtomicWriteOptions& options) {
    KV_TRY(auto writer, AtomicFileWriter::open(target, options));
    KV_TRY_STATUS(writer.write(content));
    return writer.commit();
}

Result<bool> write_new_file_atomically(const std::filesystem::path& target, std::string_view content,
                                       const AtomicWriteOptions& options) {
    KV_TRY(auto writer, AtomicFileWriter::open(target, options));
    KV_TRY_STATUS(writer.write(content));
    return writer.commit_if_absent();
}

// ---- Finished files and folders --------------------------------------------

namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// fsync of a path's folder; 0 or the system error number.
int flush_folder_of(const std::filesystem::path& path) {
    UniqueFd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno == EACCES ? 0 : errno;
    return detail::flush_folder(dir.get());
}

// Puts on disk what is about to be given a name: a file by itself, a folder
// with its file system (every file staged in it, however deep), a link or
// anything else as nothing more than its entry. 0 or the system error number.
int flush_what_moves(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return errno == ELOOP || errno == EACCES ? 0 : errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return ::syncfs(fd.get()) == 0 ? 0 : errno;
    if (S_ISREG(st.st_mode) && ::fsync(fd.get()) != 0) return errno;
    return 0;
}

int flush_both_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
    const int first = flush_folder_of(a);
    if (folder_of(a) == folder_of(b)) return first;
    const int second = flush_folder_of(b);
    return first != 0 ? first : second;
}

Error move_failed(const std::string& what, int err) {
    return Error("move_into_place_failed", what).with_cause(detail::system_error(err, what));
}

Error swap_failed(const std::string& what, int err) {
    return Error("replace_folder_failed", what).with_cause(detail::system_error(err, what));
}

}  // namespace

Status move_into_place(const std::filesystem::path& from, const std::filesystem::path& target) {
    const std::string shown = from.string() + " to " + target.string();
    if (const int err = flush_what_moves(from); err != 0) return move_failed("cannot flush " + from.string(), err);
    if (::rename(from.c_str(), target.c_str()) != 0) return move_failed("cannot move " + shown, errno);
    if (const int err = flush_both_folders(from, target); err != 0) return move_failed("cannot flush after moving " + shown, err);
    return ok_status();
}

Status replace_folder(const std::filesystem::path& staging, const std::filesystem::path& target) {
    const std::string shown = staging.string() + " to " + target.string();
    struct stat st {};
    if (::lstat(staging.c_str(), &st) != 0) return swap_failed("cannot read " + staging.string(), errno);
    if (!S_ISDIR(st.st_mode)) return swap_failed(staging.string() + " is not a folder", ENOTDIR);
    if (const int err = flush_what_moves(staging); err != 0) return swap_failed("cannot flush " + staging.string(), err);

    // Where the old content ends up, to be removed once the new is in place.
    std::filesystem::path old = staging;
    bool had_old = true;
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        struct stat there {};
        const bool target_missing = ::lstat(target.c_str(), &there) != 0 && errno == ENOENT;
        if (err == ENOENT && target_missing) {
            had_old = false;
            if (::rename(staging.c_str(), target.c_str()) != 0) return swap_failed("cannot move " + shown, errno);
        } else if (err == EINVAL || err == ENOSYS) {
            // No exchange here: the old is moved aside first and put back if
            // the new cannot follow, so the name is empty only in between.
            old = folder_of(target) / detail::fresh_temp_name(target.filename().string());
            if (::rename(target.c_str(), old.c_str()) != 0) return swap_failed("cannot move " + target.string() + " aside", errno);
            if (::rename(staging.c_str(), target.c_str()) != 0) {
                const int moved_err = errno;
                ::rename(old.c_str(), target.c_str());
                return swap_failed("cannot move " + shown, moved_err);
            }
        } else {
            return swap_failed("cannot exchange " + shown, err);
        }
    }
    if (const int err = flush_both_folders(staging, target); err != 0) {
        return swap_failed("cannot flush after moving " + shown, err);
    }
    if (had_old) {
        std::error_code ignored;
        std::filesystem::remove_all(old, ignored);
    }
    return ok_status();
}

// ---- From a signal handler ---------------------------------------------------

namespace {

bool copy_path(char* out, const std::string& text) {
    if (text.size() >= PreparedAtomicWrite::kPathBytes) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

bool prepare_atomic_write(PreparedAtomicWrite& out, const std::filesystem::path& target, std::string_view temp_name) {
    out.ready = false;
    const auto folder = folder_of(target);
    out.ready = copy_path(out.target, target.string()) && copy_path(out.temp, (folder / temp_name).string()) &&
                copy_path(out.folder, folder.string());
    return out.ready;
}

bool write_prepared_atomically(const PreparedAtomicWrite& p, const char* bytes, std::size_t size) noexcept {
    if (!p.ready) return false;
    const int fd = ::open(p.temp, kTempFlags | O_TRUNC, 0600);
    if (fd < 0) return false;
    const bool whole = ::fchmod(fd, 0600) == 0 && !descriptor_io::write_all(fd, std::string_view(bytes, size)).failed() &&
                       ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!whole || !closed || ::rename(p.temp, p.target) != 0) {
        ::unlink(p.temp);
        return false;
    }
    const int dir = ::open(p.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace korvanel::platform
