#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/system_error_linux.h"
#include "platform/unique_fd.h"

namespace korvanel::platform {

namespace {

Error failed(const std::string& what, int err) {
    return Error("atomic_write_failed", what).with_cause(detail::system_error(err, what));
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             const AtomicWriteOptions& options) {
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
    const std::string name = path.filename().string();
    const std::string temp_name =
        options.temp_name.empty() ? "." + name + "." + std::to_string(::getpid()) + ".tmp" : options.temp_name;
    const auto temp = folder / temp_name;

    // O_TRUNC replaces a temporary left by an earlier failed write; the mode
    // is applied again with fchmod because the umask may have narrowed it.
    const int fd =
        ::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode);
    if (fd < 0) return failed("cannot create " + temp.string(), errno);
    auto fail_and_remove = [&](const std::string& what) {
        const int err = errno;
        ::close(fd);
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
        return failed(what, err);
    };
    if (::fchmod(fd, options.mode) != 0) return fail_and_remove("cannot set the mode of " + temp.string());
    if (!write_all(fd, content)) return fail_and_remove("cannot write " + temp.string());
    if (::fsync(fd) != 0) return fail_and_remove("cannot flush " + temp.string());
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
        return failed("cannot close " + temp.string(), err);
    }
    if (::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
        return failed("cannot rename " + temp.string() + " to " + path.string(), err);
    }
    // The rename is durable only once the folder entry is on disk.
    ::fsync(dir.get());
    return ok_status();
}

}  // namespace korvanel::platform
