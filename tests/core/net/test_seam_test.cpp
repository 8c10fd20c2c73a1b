/*
 * Checks the list that redirects a host and port to another address: first the parser on its own,
 * then lookup, which takes the list from the KORVANEL_TEST_RESOLVE environment variable.
 */
#include "core/net/test_seam.h"

#include <gtest/gtest.h>

namespace korvanel::net::test_seam {
namespace {

TEST(TestSeam, ResolveListKeepsWellFormedEntriesAndSkipsTheRest) {
    auto e = parse_resolve_list(
        "API.Example.test:443:127.0.0.1, bad, x:notaport:1.2.3.4,ws.test:8443:[::1],:1:2,y:0:1.1.1.1,"
        "moved.test:443:127.0.0.1:40123,v6.test:443:[::1]:40124,bare6.test:443:::1,z:443:1.2.3.4:0,w:443:[::1]x");
    // Five of the eleven entries survive. The others lack a port, have a port that is not a
    // number, an empty host, port 0, target port 0, or text after the closing bracket.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].host, "api.example.test");
    EXPECT_EQ(e[0].port, 443);
    EXPECT_EQ(e[0].address, "127.0.0.1");
    // Zero marks an entry without a target port; lookup then answers with the port that was asked
    // for.
    EXPECT_EQ(e[0].target_port, 0);
    EXPECT_EQ(e[1].host, "ws.test");
    EXPECT_EQ(e[1].address, "::1");
    EXPECT_EQ(e[2].address, "127.0.0.1");
    EXPECT_EQ(e[2].target_port, 40123);
    EXPECT_EQ(e[3].address, "::1");
    EXPECT_EQ(e[3].target_port, 40124);
    // An address without brackets may hold colons, so the final 1 of ::1 is not taken for a target
    // port.
    EXPECT_EQ(e[4].address, "::1");
    EXPECT_EQ(e[4].target_port, 0);
}

TEST(TestSeam, LookupIgnoresCaseOfTheHostAndMatchesThePort) {
    ::setenv("KORVANEL_TEST_RESOLVE", "api.example.test:443:127.0.0.1,moved.test:443:127.0.0.1:40123", 1);
    if (compiled_in()) {
        EXPECT_EQ(lookup("API.example.TEST", 443), (Mapped{"127.0.0.1", 443}));
        EXPECT_EQ(lookup("moved.test", 443), (Mapped{"127.0.0.1", 40123}));
    } else {
        EXPECT_EQ(lookup("api.example.test", 443), std::nullopt);
    }
    EXPECT_EQ(lookup("api.example.test", 444), std::nullopt);
    ::unsetenv("KORVANEL_TEST_RESOLVE");
    EXPECT_EQ(lookup("api.example.test", 443), std::nullopt);
}

}  // namespace
}  // namespace korvanel::net::test_seam
