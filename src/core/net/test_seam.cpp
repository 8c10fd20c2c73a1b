/*
 * Redirects chosen hosts to other addresses and supplies an extra CA, both taken from environment
 * variables and only in builds with KORVANEL_TEST_SEAM defined. The compile-time switch gates the
 * two functions that read the environment, and lookup goes through one of them; the list parser
 * works in any build. Nothing is cached, so each call sees the environment as it is then.
 */
#include "core/net/test_seam.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace korvanel::net::test_seam {

namespace {

// The cast matters because std::isspace is undefined for negative char values.
std::string_view seam_trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

bool compiled_in() {
#ifdef KORVANEL_TEST_SEAM
    return true;
#else
    return false;
#endif
}

// A malformed item is skipped and the rest still count. Order and duplicates are kept, which lets
// lookup prefer the first match.
std::vector<ResolveEntry> parse_resolve_list(std::string_view text) {
    std::vector<ResolveEntry> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = seam_trim(text.substr(0, comma));
        // Moves past the item before any check, so every continue below still makes progress.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // host:port:address, the address last so that an IPv6 literal may
        // carry colons of its own.
        const auto c1 = item.find(':');
        if (c1 == std::string_view::npos || c1 == 0) continue;
        const auto c2 = item.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        const auto port_text = item.substr(c1 + 1, c2 - c1 - 1);
        unsigned port = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // The whole text must be a number from 1 to 65535; "443x" is refused because parsing stops
        // before its end.
        if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535) continue;
        std::string_view address = item.substr(c2 + 1);
        std::string_view target_text;
        // Brackets separate an IPv6 address from a target port: "[::1]:8443" gives address ::1 and
        // target 8443, while "[::1]" gives no target. Any other text after the bracket drops the
        // item.
        if (!address.empty() && address.front() == '[') {
            const auto close = address.find(']');
            if (close == std::string_view::npos) continue;
            const auto rest = address.substr(close + 1);
            if (!rest.empty()) {
                if (rest.front() != ':') continue;
                target_text = rest.substr(1);
            }
            address = address.substr(1, close - 1);
        } else if (const auto c3 = address.find(':');
                   c3 != std::string_view::npos && address.find(':', c3 + 1) == std::string_view::npos) {
            // One colon: IPv4 with a target port. More: a bare IPv6 literal.
            target_text = address.substr(c3 + 1);
            address = address.substr(0, c3);
        }
        // Stays 0 when no target port was given, which users of the entry read as keeping the
        // original port.
        unsigned target = 0;
        if (!target_text.empty()) {
            auto [tp, tec] = std::from_chars(target_text.data(), target_text.data() + target_text.size(), target);
            if (tec != std::errc() || tp != target_text.data() + target_text.size() || target == 0 || target > 65535) continue;
        }
        if (address.empty()) continue;
        out.push_back({text::ascii_lower(item.substr(0, c1)), static_cast<std::uint16_t>(port), std::string(address),
                       static_cast<std::uint16_t>(target)});
    }
    return out;
}

std::vector<ResolveEntry> resolve_entries() {
    if (!compiled_in()) return {};
    const char* v = std::getenv("KORVANEL_TEST_RESOLVE");
    if (v == nullptr) return {};
    return parse_resolve_list(v);
}

// The host is lower-cased to match the parsed entries, and the port must match too. The first
// matching entry decides.
std::optional<Mapped> lookup(std::string_view host, std::uint16_t port) {
    const std::string h = text::ascii_lower(host);
    for (auto& e : resolve_entries()) {
        if (e.host == h && e.port == port) return Mapped{e.address, e.target_port != 0 ? e.target_port : port};
    }
    return std::nullopt;
}

// Returns the file's bytes without checking that they are PEM. An unset or empty path, or a file
// that cannot be opened, gives nullopt.
std::optional<std::string> extra_ca_pem() {
    if (!compiled_in()) return std::nullopt;
    const char* path = std::getenv("KORVANEL_TEST_CA_FILE");
    if (path == nullptr || *path == '\0') return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace korvanel::net::test_seam
