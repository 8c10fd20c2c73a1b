#include "harness/temp_root.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvanel::testing {

TempRoot::TempRoot(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempRoot::~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempRoot::write(const std::filesystem::path& relative, const std::string& content) const {
    const auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::string TempRoot::read(const std::filesystem::path& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

bool can_bind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // As the program binds its listener: a port left in TIME_WAIT is usable.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

// Test processes run side by side, and a port the kernel hands one of them
// for port 0 may be handed to the next one before the first program binds
// it (the program then moves to the following port and a test talks to
// another test's program). Each process takes its ports from a slice of its
// own below the kernel's ephemeral range, by its process id.
std::uint16_t free_port() {
    constexpr unsigned kFirst = 20000, kSlice = 32, kSlices = 375;  // 20000..31999
    static std::atomic<unsigned> next{std::random_device{}() % kSlice};
    const unsigned base = kFirst + (static_cast<unsigned>(::getpid()) % kSlices) * kSlice;
    for (unsigned tries = 0; tries < kSlice; ++tries) {
        const auto port = static_cast<std::uint16_t>(base + next.fetch_add(1) % kSlice);
        if (can_bind(port)) return port;
    }
    throw std::runtime_error("no free port in this process's slice");
}

}  // namespace korvanel::testing
