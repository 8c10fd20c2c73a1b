/*
 * Feeds the PEM text of the test CA, certificate by certificate, into an OpenSSL store.
 */
#include "core/net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/net/test_seam.h"

namespace korvanel::net::detail {

void add_test_ca(X509_STORE* store) {
    auto pem = test_seam::extra_ca_pem();
    if (!pem || store == nullptr) return;
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    if (bio == nullptr) return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // A repeat add of the same CA fails harmlessly.
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    BIO_free(bio);
    // The read that ends the loop leaves an error queued, which a later TLS call could take for
    // its own.
    ERR_clear_error();
}

}  // namespace korvanel::net::detail
