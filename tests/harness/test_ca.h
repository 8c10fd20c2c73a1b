// A certificate authority made at test start, and leaf certificates it signs
// for stand-in hosts ("example.test", "api.wescan.test", ...). Point the test
// seam at ca_file() and a TLS stand-in at a leaf's files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvanel::testing {

struct LeafCertificate {
    std::string cert_pem;
    std::string key_pem;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
};

class TestCa {
public:
    // Writes ca.pem into `folder`. Throws std::runtime_error on an OpenSSL failure.
    explicit TestCa(const std::filesystem::path& folder);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& ca_pem() const { return ca_pem_; }
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // A leaf valid for `dns_names` (and 127.0.0.1 when `with_loopback_ip`),
    // files named <first name>.crt/.key in the folder.
    LeafCertificate issue(const std::vector<std::string>& dns_names, bool with_loopback_ip = false);

    struct Keys;

private:
    std::filesystem::path folder_;
    std::filesystem::path ca_file_;
    std::string ca_pem_;
    Keys* keys_ = nullptr;
    long serial_ = 1;
};

}  // namespace korvanel::testing
