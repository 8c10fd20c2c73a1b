/*
 * Builds and tears down the mounts that tests use. Each factory reports a failed system call by
 * returning null and putting the errno text in why_not. Once an object exists there is a mount at
 * its path, and its destructor takes that mount away.
 */
#include "harness/test_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace korvanel::testing {

std::unique_ptr<TestMount> TestMount::tmpfs(std::size_t bytes, std::string& why_not) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvanel-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        why_not = std::string("cannot make a folder to mount on: ") + std::strerror(errno);
        return nullptr;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", pattern.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_not = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        // No object owns the folder yet, so the failed mount has to remove it here.
        std::filesystem::remove(pattern);
        return nullptr;
    }
    return std::unique_ptr<TestMount>(new TestMount(pattern, true));
}

void TestMount::fill(const std::string& name) const {
    const int fd = ::open((path_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // When a whole block no longer fits, a smaller size takes up the rest: 1 MiB, then 4096 bytes,
    // then single bytes.
    for (std::size_t piece : {std::size_t(1) << 20, std::size_t(4096), std::size_t(1)}) {
        const std::string block(piece, 'f');
        while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
        }
    }
    ::close(fd);
}

std::unique_ptr<TestMount> TestMount::read_only(const std::filesystem::path& folder, std::string& why_not) {
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        why_not = std::string("cannot bind-mount here: ") + std::strerror(errno);
        return nullptr;
    }
    // Owning the mount before the remount means a failure below still unmounts it.
    auto mounted = std::unique_ptr<TestMount>(new TestMount(folder, false));
    // Linux ignores MS_RDONLY on the first bind call, so read-only takes this second step.
    if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        why_not = std::string("cannot make the bind mount read-only: ") + std::strerror(errno);
        return nullptr;
    }
    return mounted;
}

TestMount::~TestMount() {
    ::umount2(path_.c_str(), MNT_DETACH);
    if (made_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

}  // namespace korvanel::testing
