// A fresh folder that other users cannot write into, nor into any folder
// above it: what the owned browser's discovery demands of a program it
// starts. It lies below the first of the home folder and the build folder
// that qualifies, so a checkout below /tmp (which anyone may write) still
// has a place for such fixtures. Removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace korvanel::testing {

class PrivateFolder {
public:
    explicit PrivateFolder(const std::string& prefix = "korvanel-private");
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // Empty when neither candidate qualifies.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace korvanel::testing
