// Adds the test seam's CA to an OpenSSL certificate store (network kit only).
#pragma once

#include <openssl/x509.h>

namespace korvanel::net::detail {

// No-op unless the test seam is compiled in and names a CA file.
void add_test_ca(X509_STORE* store);

}  // namespace korvanel::net::detail
