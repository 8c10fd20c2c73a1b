#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/system_error_linux.h"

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

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             const AtomicWriteOptions& options) {
    const auto folder = target.parent_path();
    if (folder.empty() || target.filename().empty()) {
        return Error("atomic_write_no_parent", "path has no parent folder: " + target.string());
    }
    if (options.create_parent_folders) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return Error("atomic_write_failed", "cannot create " + folder.string())
                .with_cause(Error("system_error", ec.message()));
    }
    const std::string temp_name = options.temp_name.empty()
                                      ? "." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp"
                                      : options.temp_name;
    const auto temp = folder / temp_name;

    // O_TRUNC replaces a temporary left by an earlier failed write; the mode
    // is applied again with fchmod because the umask may have narrowed it.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode);
    if (fd < 0) return failed("cannot create " + temp.string(), errno);
    auto fail_and_remove = [&](const std::string& what) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return failed(what, err);
    };
    if (::fchmod(fd, options.mode) != 0) return fail_and_remove("cannot set the mode of " + temp.string());
    if (!write_all(fd, content)) return fail_and_remove("cannot write " + temp.string());
    if (::fsync(fd) != 0) return fail_and_remove("cannot flush " + temp.string());
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return failed("cannot close " + temp.string(), err);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return failed("cannot rename " + temp.string() + " to " + target.string(), err);
    }
    // The rename is durable only once the folder entry is on disk.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ok_status();
}

}  // namespace korvanel::platform
