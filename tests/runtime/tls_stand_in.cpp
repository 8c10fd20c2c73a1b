/*
 * Runs a small HTTPS server on the loopback interface that plays the named hosts and gives canned
 * answers. The constructor makes a throwaway certificate authority, signs a server certificate for
 * the hosts, writes the authority to a file for clients to trust, then starts listening. One
 * thread accepts connections and gives each its own worker, which reads one request, looks up its
 * answer and closes. One mutex guards the routes, the request log, the worker list and the stop
 * flag.
 */
#include "tls_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <fstream>
#include <random>
#include <stdexcept>

namespace korvanel::runtime::testing {

namespace {

// Both certificates go into the context because some values are computed from them: "hash" uses
// the subject's public key, and "keyid:always" copies the issuer's key identifier. So the key must
// be set first, and the issuer needs its own identifier before the server certificate asks for it.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("extension");
    // -1 appends at the end. The certificate stores a copy, so the extension is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns. Signing is left to the caller because the
// signature covers the extensions, which are added afterwards. A null issuer makes the certificate
// name itself as issuer.
X509* make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago until a day from now, so a small clock difference does not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    // Points into the certificate, so adding an entry changes the subject in place and the name
    // must not be freed.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    (void)issuer_key;
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory and is not null-terminated, so it is copied by length
    // before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

}  // namespace

TlsStandIn::TlsStandIn(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {
    // A client that gave up must not kill the test process on our write.
    std::signal(SIGPIPE, SIG_IGN);
    std::random_device rd;
    // The random suffix keeps test processes running side by side from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() / ("korvanel-tls-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);

    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = make_cert(ca_key, "Korvanel Test CA", nullptr, nullptr, 1);
    add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca, ca, NID_subject_key_identifier, "hash");
    X509_sign(ca, ca_key, EVP_sha256());

    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = make_cert(key, hosts_.empty() ? "localhost" : hosts_.front(), ca, ca_key, 2);
    std::string san;
    // Hosts a.test and b.test give "DNS:a.test,DNS:b.test". Clients check the host name against
    // this list.
    for (const auto& h : hosts_) san += (san.empty() ? "DNS:" : ",DNS:") + h;
    add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, ca, NID_subject_alt_name, san);
    add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
    add_ext(cert, ca, NID_authority_key_identifier, "keyid:always");
    X509_sign(cert, ca_key, EVP_sha256());

    ca_file_ = dir_ / "ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // client can read it.
    std::ofstream(ca_file_) << pem_of(ca);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    ctx_ = ctx;
    // The context holds its own references to the certificate and key, so the local ones can be
    // released.
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
        throw std::runtime_error("listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listener and the TLS context straight away.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: raise the flag, wake delayed workers, join the acceptor so that no new worker
// can appear, then join the workers. After that nothing uses the listener or the context, and both
// can be released.
TlsStandIn::~TlsStandIn() {
    {
        std::lock_guard hold(mutex_);
        stop_ = true;
    }
    stopping_.notify_all();
    acceptor_.join();
    for (auto& w : workers_) w.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    std::error_code ignored;
    // The error_code form reports failure without throwing, which would end the process from a
    // destructor.
    std::filesystem::remove_all(dir_, ignored);
}

// With hosts a.test and b.test on port 4433, both names get an entry of host, port and loopback
// address, joined by a comma.
std::string TlsStandIn::resolve_list() const {
    std::string out;
    for (const auto& h : hosts_) {
        if (!out.empty()) out += ",";
        out += h + ":" + std::to_string(port_) + ":127.0.0.1";
    }
    return out;
}

// The key is host, a space and the path, just as serve builds it. A second call for the same pair
// replaces the answer.
void TlsStandIn::set(const std::string& host, const std::string& path, StandInAnswer answer) {
    std::lock_guard hold(mutex_);
    routes_[host + " " + path] = std::move(answer);
}

void TlsStandIn::clear() {
    std::lock_guard hold(mutex_);
    routes_.clear();
    seen_.clear();
}

std::vector<std::string> TlsStandIn::requests() {
    std::lock_guard hold(mutex_);
    return seen_;
}

void TlsStandIn::accept_loop() {
    for (;;) {
        {
            std::lock_guard hold(mutex_);
            if (stop_) return;
        }
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again; a plain blocking accept would keep
        // the destructor waiting in join. Timeouts and errors both go round again.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        // The list is guarded while it grows. The new worker may need the same mutex, and then
        // waits until this scope ends.
        std::lock_guard hold(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsStandIn::serve(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        // Reads up to the blank line that ends the headers; a request body is not waited for. If
        // the client stops early, whatever arrived is parsed.
        while (request.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const auto line_end = request.find("\r\n");
        const std::string line = request.substr(0, line_end);
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 + 1);
        // For "GET /live?x=1 HTTP/1.1" this gives "/live?x=1". The query string stays in the path,
        // so a route must include it to match.
        const std::string path = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string host;
        if (auto h = request.find("\r\nHost: "); h != std::string::npos) {
            // 8 is the length of the searched text, line break included. The next line drops the
            // port, so "a.test:4433" becomes "a.test".
            host = request.substr(h + 8, request.find("\r\n", h + 8) - h - 8);
            host = host.substr(0, host.find(':'));
        }
        // Sent when no route matches, so an unexpected call gets a 404 instead of a hang.
        StandInAnswer answer{404, "{}", {}, {}};
        {
            std::unique_lock hold(mutex_);
            // Logged before the delay, so a test can see a request that is still waiting for its
            // answer.
            seen_.push_back(host + " " + path);
            // The answer is copied because the wait below releases the mutex, and set or clear may
            // change the routes meanwhile.
            if (auto it = routes_.find(host + " " + path); it != routes_.end()) answer = it->second;
            // A stalled service sends nothing until the delay passes or the
            // stand-in is torn down.
            stopping_.wait_for(hold, answer.delay, [this] { return stop_; });
        }
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                          std::to_string(answer.body.size()) + "\r\nContent-Type: application/json\r\nConnection: close\r\n";
        for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
        out += "\r\n" + answer.body;
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
    }
    // SSL_set_fd does not hand over ownership of the socket, so it is closed separately, also
    // after a failed handshake.
    SSL_free(ssl);
    ::close(fd);
}

}  // namespace korvanel::runtime::testing
