#include <boost/url/parse.hpp>

#include <string>

#include "desktop/tray_machine.h"

namespace korvanel::desktop {

namespace urls = boost::urls;

// The tray opens this address in a browser, so only the program's own
// loopback listener may stand here: an IP literal (a host name could resolve
// anywhere), nothing after the origin, no credentials.
Status check_dashboard_origin(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) {
        return Error("tray_url_invalid", "Tray dashboard URL cannot be parsed")
            .with_cause(Error("url_parse", parsed.error().message()));
    }
    const urls::url_view& u = *parsed;

    bool loopback = false;
    switch (u.host_type()) {
        case urls::host_type::ipv4:
            loopback = u.host_ipv4_address().to_bytes()[0] == 127;
            break;
        case urls::host_type::ipv6:
            loopback = u.host_ipv6_address().is_loopback();
            break;
        default:
            break;
    }
    // The start-up sequence writes the origin without a trailing "/"; both
    // forms name the same root path.
    const bool root_path = u.encoded_path().empty() || u.encoded_path() == "/";
    if (u.scheme_id() != urls::scheme::http || !loopback || u.has_userinfo() || !root_path ||
        u.has_query() || u.has_fragment()) {
        return Error("tray_url_not_loopback", "Tray dashboard URL must be a plain loopback origin");
    }
    return ok_status();
}

}  // namespace korvanel::desktop
