#include "platform/open_url.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "platform/process.h"

namespace korvanel::platform {

namespace {

// The opener on PATH (absolute entries only), else the usual place.
std::filesystem::path find_opener() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;
        const std::filesystem::path candidate = std::filesystem::path(dir) / "xdg-open";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "/usr/bin/xdg-open";
}

Result<int> start_opener(std::string argument) {
    SpawnOptions o;
    o.program = find_opener();
    o.args = {std::move(argument)};
    o.stdin_from_null = true;
    return spawn_detached(o);
}

// Success once the opener exits 0 or is still running after `limit` (it is
// then reaped when it ends); "opener_exit" with how it ended otherwise.
Status opener_verdict(int pid, std::chrono::milliseconds limit) {
    auto ended = wait_detached(pid, limit);
    if (!ended.ok()) return ok_status();  // reaped elsewhere: no verdict to read
    if (*ended) {
        if ((*ended)->success()) return ok_status();
        const std::string how = (*ended)->code ? "exit code " + std::to_string(*(*ended)->code)
                                               : "signal " + std::to_string((*ended)->signal.value_or(0));
        return Error("opener_exit", "xdg-open ended with " + how);
    }
    // Handed off (a browser or file manager that stays in the foreground):
    // someone still has to reap the opener when it ends.
    reap_detached_later(pid);
    return ok_status();
}

}  // namespace

bool is_openable_url(std::string_view url) {
    constexpr std::string_view schemes[] = {"http://", "https://"};
    const bool scheme_ok = std::any_of(std::begin(schemes), std::end(schemes), [&](std::string_view s) {
        return url.size() > s.size() && text::ascii_iequals(url.substr(0, s.size()), s);
    });
    if (!scheme_ok) return false;
    // No spaces or control characters: the opener must get one plain URL, and
    // nothing in it may look like an option or a second argument.
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

Status open_url(std::string_view url) {
    if (!is_openable_url(url)) return Error("open_url_refused", "only http and https addresses are opened");
    auto pid = start_opener(std::string(url));
    if (!pid.ok()) return Error("open_url_failed", "cannot start the browser opener").with_cause(pid.error());
    return ok_status();
}

Status open_url_and_wait(std::string_view url, std::chrono::milliseconds hand_off_limit) {
    if (!is_openable_url(url)) return Error("open_url_refused", "only http and https addresses are opened");
    auto pid = start_opener(std::string(url));
    if (!pid.ok()) return Error("open_url_failed", "cannot start the browser opener").with_cause(pid.error());
    if (auto verdict = opener_verdict(*pid, hand_off_limit); !verdict.ok()) {
        return Error("open_url_failed", "the browser opener failed").with_cause(verdict.error());
    }
    return ok_status();
}

Status open_folder(const std::filesystem::path& folder, std::chrono::milliseconds hand_off_limit) {
    std::error_code ec;
    if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec)) {
        return Error("open_folder_refused", "only an existing folder is opened");
    }
    auto pid = start_opener(folder.string());
    if (!pid.ok()) return Error("open_folder_failed", "cannot start the file manager opener").with_cause(pid.error());
    if (auto verdict = opener_verdict(*pid, hand_off_limit); !verdict.ok()) {
        return Error("open_folder_failed", "the file manager opener failed").with_cause(verdict.error());
    }
    return ok_status();
}

}  // namespace korvanel::platform
