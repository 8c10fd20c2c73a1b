// A loopback HTTPS server for the exchange-rate tests: a certificate made at
// start by a throw-away CA, routes by path, and answers that can be delayed
// (a stalled service), redirects, oversized bodies or errors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvanel::runtime::testing {

struct StandInAnswer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before anything is sent
};

class TlsStandIn {
public:
    // Serves the given host names (subject alternative names of its certificate).
    explicit TlsStandIn(std::vector<std::string> hosts);
    ~TlsStandIn();
    TlsStandIn(const TlsStandIn&) = delete;
    TlsStandIn& operator=(const TlsStandIn&) = delete;

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // "host:port:127.0.0.1,..." for KORVANEL_TEST_RESOLVE.
    std::string resolve_list() const;

    // Answers for "host path"; an unknown route answers 404.
    void set(const std::string& host, const std::string& path, StandInAnswer answer);
    void clear();
    // Requests seen, as "host path".
    std::vector<std::string> requests();

private:
    void accept_loop();
    void serve(int fd);

    std::vector<std::string> hosts_;
    std::filesystem::path dir_;
    std::filesystem::path ca_file_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stop_ = false;
    std::map<std::string, StandInAnswer> routes_;
    std::vector<std::string> seen_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

}  // namespace korvanel::runtime::testing
