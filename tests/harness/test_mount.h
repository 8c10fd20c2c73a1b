// Filesystems a test mounts for the program to meet the limits of a real
// disk: a small tmpfs that fills up, a folder that turns read-only. Mounting
// needs the right to (root with CAP_SYS_ADMIN); where it is missing, the
// factory says why and the test skips.
//
//   std::string why;
//   auto disk = TestMount::tmpfs(48 << 20, why);
//   if (!disk) GTEST_SKIP() << why;
//   ... disk->path() ...
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace korvanel::testing {

class TestMount {
public:
    // A tmpfs of `bytes` on a new folder under the system's temporary folder.
    static std::unique_ptr<TestMount> tmpfs(std::size_t bytes, std::string& why_not);
    // `folder` itself, seen read-only from now on (a read-only bind mount
    // over it; the files under it are unchanged).
    static std::unique_ptr<TestMount> read_only(const std::filesystem::path& folder, std::string& why_not);
    // Unmounts (detached, so an open file cannot keep it), then removes the
    // folder it made.
    ~TestMount();
    TestMount(const TestMount&) = delete;
    TestMount& operator=(const TestMount&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Fills the mounted disk to its last byte with the file `name` in it;
    // removing that file gives the room back.
    void fill(const std::string& name = "filler") const;

private:
    TestMount(std::filesystem::path path, bool made) : path_(std::move(path)), made_(made) {}
    std::filesystem::path path_;
    bool made_;  // the folder was made for the mount and goes with it
};

}  // namespace korvanel::testing
