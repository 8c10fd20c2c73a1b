#include "platform/open_files.h"

#include <sys/resource.h>

#include <fstream>

#include "platform/system_error_linux.h"

namespace korvanel::platform {

namespace {

Error limit_error(int err, const char* what) {
    return Error("open_file_limit_failed", "cannot change the open-file limit")
        .with_cause(detail::system_error(err, what));
}

// setrlimit refuses RLIM_INFINITY for descriptors: the kernel's per-process
// ceiling is fs.nr_open.
std::uint64_t kernel_ceiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    std::uint64_t value = 0;
    if (in >> value && value > 0) return value;
    return 1'048'576;  // the kernel's default nr_open
}

}  // namespace

Result<OpenFileLimit> open_file_limit() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return limit_error(errno, "getrlimit");
    return OpenFileLimit{now.rlim_cur, now.rlim_max};
}

Result<OpenFileLimit> raise_open_file_limit() {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return limit_error(errno, "getrlimit");
    const rlim_t ceiling = now.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(kernel_ceiling()) : now.rlim_max;
    if (now.rlim_cur != RLIM_INFINITY && now.rlim_cur < ceiling) {
        rlimit raised{ceiling, now.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit_error(errno, "setrlimit");
    }
    return open_file_limit();
}

}  // namespace korvanel::platform
