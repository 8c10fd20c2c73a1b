/*
 * Builds a small certificate authority with OpenSSL: the constructor makes a key and a self-signed
 * certificate and writes the latter to ca.pem, and issue() signs server certificates with that
 * key. Both go through new_cert() and add_ext() and sign last, because the signature covers the
 * fields and extensions set before it. serial_ runs on across them, so each certificate of one
 * TestCa has its own number.
 */
#include "harness/test_ca.h"

#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace korvanel::testing {

// Owned by the TestCa, which frees both in its destructor.
struct TestCa::Keys {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    check(k != nullptr, "key generation");
    return k;
}

// `value` is in OpenSSL's configuration syntax. The context names both certificates because some
// values are computed from them: "hash" from the subject's public key, "keyid" from the issuer's
// key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
    X509* c = X509_new();
    check(c != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Valid from an hour ago, which tolerates clocks that differ a little, until seven days from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return c;
}

std::string pem_of(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    // `data` points into the BIO's own memory, so it is copied before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

std::string pem_of(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so a server can load it without
    // a prompt.
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

void write(const std::filesystem::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
    check(static_cast<bool>(out), "write file");
}

}  // namespace

TestCa::TestCa(const std::filesystem::path& folder) : folder_(folder), keys_(new Keys) {
    std::filesystem::create_directories(folder_);
    keys_->key = new_key();
    keys_->cert = new_cert(keys_->key, "Korvanel Test CA", serial_++);
    // Issuer and subject are the same name, which makes this a root.
    X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
    add_ext(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needs the public key that new_cert() has set. The "keyid:always" of a leaf is taken from
    // this extension, so issue() depends on it.
    add_ext(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
    check(X509_sign(keys_->cert, keys_->key, EVP_sha256()) > 0, "sign CA");
    ca_pem_ = pem_of(keys_->cert);
    ca_file_ = folder_ / "ca.pem";
    write(ca_file_, ca_pem_);
}

TestCa::~TestCa() {
    if (keys_ == nullptr) return;
    X509_free(keys_->cert);
    EVP_PKEY_free(keys_->key);
    delete keys_;
}

LeafCertificate TestCa::issue(const std::vector<std::string>& dns_names, bool with_loopback_ip) {
    check(!dns_names.empty(), "a leaf needs a name");
    EVP_PKEY* key = new_key();
    X509* cert = new_cert(key, dns_names.front(), serial_++);
    X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
    std::string san;
    for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    if (with_loopback_ip) san += ",IP:127.0.0.1";
    add_ext(cert, keys_->cert, NID_subject_alt_name, san);
    add_ext(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
    add_ext(cert, keys_->cert, NID_authority_key_identifier, "keyid:always");
    // Signed with the CA's key; the leaf's own key goes to the server.
    check(X509_sign(cert, keys_->key, EVP_sha256()) > 0, "sign leaf");
    LeafCertificate leaf;
    leaf.cert_pem = pem_of(cert);
    leaf.key_pem = pem_of(key);
    // Named after the first name, so a second leaf with the same first name replaces these files.
    leaf.cert_file = folder_ / (dns_names.front() + ".crt");
    leaf.key_file = folder_ / (dns_names.front() + ".key");
    write(leaf.cert_file, leaf.cert_pem);
    write(leaf.key_file, leaf.key_pem);
    X509_free(cert);
    EVP_PKEY_free(key);
    return leaf;
}

}  // namespace korvanel::testing
