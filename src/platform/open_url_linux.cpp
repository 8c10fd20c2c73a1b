#include "platform/open_url.h"

#include <algorithm>
#include <cctype>

#include "platform/process.h"

namespace korvanel::platform {

bool is_openable_url(std::string_view url) {
    constexpr std::string_view schemes[] = {"http://", "https://"};
    const bool scheme_ok = std::any_of(std::begin(schemes), std::end(schemes), [&](std::string_view s) {
        if (url.size() <= s.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(url[i])) != s[i]) return false;
        }
        return true;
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
    SpawnOptions o;
    o.program = "/usr/bin/xdg-open";
    o.args = {std::string(url)};
    auto pid = spawn_detached(o);
    if (!pid.ok()) return Error("open_url_failed", "cannot start the browser opener").with_cause(pid.error());
    return ok_status();
}

}  // namespace korvanel::platform
