#include "store/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace korvanel::store::file_ops {
namespace {

Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error_errno(errno, path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return io_error_errno(errno, path);
    return {};
}

}  // namespace

Error io_error(const std::error_code& ec, const std::filesystem::path& path) {
    // The number rides along, so that a full disk or a read-only folder is
    // told apart from other failures.
    const bool system = ec.category() == std::generic_category() || ec.category() == std::system_category();
    const int number = system ? ec.value() : 0;
    const std::string code = ec == std::errc::file_exists ? "io_exists" : "io_error";
    return Error(code, ec.message() + ": " + path.string()).with_os_code(number);
}

Error io_error_errno(int err, const std::filesystem::path& path) {
    return io_error(std::error_code(err, std::generic_category()), path);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    platform::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) return io_error_errno(errno, path);
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error_errno(errno, path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    platform::UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (f.get() < 0) return io_error_errno(errno, path);
    return write_all(f.get(), bytes, path);
}

Status make_private_database_file(const std::filesystem::path& path) {
    const std::string& name = path.native();
    if (name.empty() || name == ":memory:" || name.starts_with("file:")) return {};
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) (void)::chmod(name.c_str(), st.st_mode & 0700);
        return {};
    }
    if (errno != ENOENT) return {};
    platform::UniqueFd f(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (f.get() < 0 && errno != EEXIST) return io_error_errno(errno, path);
    return {};
}

Status flush_file(const std::filesystem::path& path) {
    platform::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0) return io_error_errno(errno, path);
    if (::fsync(f.get()) != 0) return io_error_errno(errno, path);
    return {};
}

Status move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return io_error_errno(err, to);
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing
    // name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return io_error_errno(errno, to);
    ::unlink(from.c_str());
    return {};
}

Result<std::filesystem::path> write_temp_file(const std::filesystem::path& folder,
                                              std::string_view bytes) {
    std::string name = (folder / ".tmpXXXXXX").string();
    platform::UniqueFd f(::mkostemp(name.data(), O_CLOEXEC));
    if (f.get() < 0) return io_error_errno(errno, folder);
    if (auto st = write_all(f.get(), bytes, name); !st.ok()) {
        ::unlink(name.c_str());
        return st.error();
    }
    return std::filesystem::path(name);
}

}  // namespace korvanel::store::file_ops
