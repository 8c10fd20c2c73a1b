/*
 * Turns failed system calls into Error values and handles whole-file reads, atomic creates and
 * database file permissions. The file functions report errno values through io_error_errno, which
 * wraps them in the generic category for io_error, so code, text and number are built in one
 * place.
 */
#include "store/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/descriptor_io.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace korvanel::store::file_ops {
Error io_error(const std::error_code& ec, const std::filesystem::path& path) {
    // The number rides along, so that a full disk or a read-only folder is
    // told apart from other failures.
    const bool system = ec.category() == std::generic_category() || ec.category() == std::system_category();
    // A value from any other category is not a system number, so it goes out as 0.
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
    auto all = descriptor_io::read_to_end(f.get(), SIZE_MAX);
    if (all.error != 0) return io_error_errno(all.error, path);
    // A member of a local is not moved implicitly on return; without std::move the whole content
    // would be copied.
    return std::move(all.bytes);
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    auto created = platform::write_new_file_atomically(path, bytes, {.mode = 0600});
    if (!created.ok()) return io_error_errno(platform::system_code_of(created.error()).value_or(EIO), path);
    // The call can succeed and still yield false, meaning the name was taken; EEXIST is what
    // io_error maps to io_exists.
    if (!*created) return io_error_errno(EEXIST, path);
    return {};
}

Status make_private_database_file(const std::filesystem::path& path) {
    const std::string& name = path.native();
    if (name.empty() || name == ":memory:" || name.starts_with("file:")) return {};
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
        // The mask keeps the owner's bits only, so 0644 becomes 0600.
        if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) (void)::chmod(name.c_str(), st.st_mode & 0700);
        return {};
    }
    if (errno != ENOENT) return {};
    platform::UniqueFd f(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (f.get() < 0 && errno != EEXIST) return io_error_errno(errno, path);
    return {};
}

}  // namespace korvanel::store::file_ops
