#include "harness/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace korvanel::testing {

namespace {

// Every folder from `folder` up to "/" is a real folder of root or of this
// user that neither its group nor others may write.
bool closed_to_others(std::filesystem::path folder) {
    std::error_code ec;
    folder = std::filesystem::absolute(folder, ec);
    if (ec) return false;
    for (;; folder = folder.parent_path()) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0) return false;
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
        if (folder == folder.root_path()) return true;
    }
}

}  // namespace

PrivateFolder::PrivateFolder(const std::string& prefix) {
    const char* home = std::getenv("HOME");
    for (const std::string& base : {std::string(home != nullptr ? home : ""), std::string(KORVANEL_TEST_BUILD_DIR)}) {
        if (base.empty() || !closed_to_others(base)) continue;
        std::string name = (std::filesystem::path(base) / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(name.data()) == nullptr) continue;
        ::chmod(name.c_str(), 0755);
        path_ = name;
        return;
    }
}

PrivateFolder::~PrivateFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace korvanel::testing
