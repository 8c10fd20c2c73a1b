#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korvanel::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> xdg(const char* variable, const char* under_home) {
    if (auto p = absolute_env(variable)) return p;
    if (auto home = home_folder()) return *home / under_home;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
    if (auto p = absolute_env("HOME")) return p;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr && out->pw_dir != nullptr &&
        out->pw_dir[0] == '/') {
        return std::filesystem::path(out->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> user_data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }

}  // namespace korvanel::platform
