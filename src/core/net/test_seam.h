// The one way tests reach loopback stand-ins in place of the real hosts:
// a host-to-address map and an extra trusted certificate authority, both
// from the environment. Compiled to do anything only in the test build
// (KORVANEL_TEST_SEAM); a release build answers "no mapping" and "no extra
// CA" whatever the environment says. Every HTTP and WebSocket client of the
// program applies it, so stand-ins speak TLS exactly like the real hosts.
//
//   KORVANEL_TEST_RESOLVE="api.example.test:443:127.0.0.1,ws.example.test:443:127.0.0.1:40123"
//
// The optional last port sends the connection to another port of the
// address, so a real host's fixed 443 can reach a stand-in on a free port;
// the host name (TLS name check, Host header) stays the real one.
//   KORVANEL_TEST_CA_FILE=/tmp/.../ca.pem
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::net::test_seam {

struct ResolveEntry {
    std::string host;  // lower-case
    std::uint16_t port = 0;
    std::string address;  // an IP literal
    std::uint16_t target_port = 0;  // 0: the same port
};

// Where a mapped connection goes instead.
struct Mapped {
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const Mapped&) const = default;
};

// True only in the test build.
bool compiled_in();

// The entries of KORVANEL_TEST_RESOLVE; malformed entries are skipped.
std::vector<ResolveEntry> resolve_entries();
// Where host:port is sent, if it is mapped (host compared without case).
std::optional<Mapped> lookup(std::string_view host, std::uint16_t port);

// The PEM text of KORVANEL_TEST_CA_FILE, to trust in addition to the system
// store; nullopt when unset or unreadable.
std::optional<std::string> extra_ca_pem();

// Parses the resolve list text; exposed for tests of the seam itself.
std::vector<ResolveEntry> parse_resolve_list(std::string_view text);

}  // namespace korvanel::net::test_seam
