// A fresh temporary folder per test, removed with everything in it at the
// end; and a free loopback port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvanel::testing {

class TempRoot {
public:
    explicit TempRoot(const std::string& prefix = "korvanel-test");
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to path()/relative (creating folders) and returns it.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const;
    std::string read(const std::filesystem::path& relative) const;

private:
    std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bind to port 0).
std::uint16_t free_port();

}  // namespace korvanel::testing
