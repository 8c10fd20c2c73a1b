// The server in this process once the process has no descriptor left: a
// connection still waiting for its header gives way to the new client, and
// with nothing to give way the server waits between accepts instead of
// asking again at once. Its own binary: the test lowers the process's limit.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/eventually.h"
#include "harness/loopback_server.h"

namespace korvanel::server {
namespace {

using namespace std::chrono_literals;

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class OutOfDescriptors : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = server_.prepare_and_start(io_, "korvanel-descriptors");
        ASSERT_TRUE(started.ok()) << started.error().full_text();
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    }

    void TearDown() override {
        give_back();
        for (const int fd : sockets_) ::close(fd);
        EXPECT_TRUE(server_.stop(io_, 3s));
    }

    // A socket that is not connected yet: connecting needs no new descriptor.
    int unconnected() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockets_.push_back(fd);
        return fd;
    }
    bool connect(int fd) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server_.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    void send_text(int fd, const std::string& text) const {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    std::string get(const std::string& path, bool close = true) const {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port) + "\r\n" +
               (close ? "Connection: close\r\n" : "") + "\r\n";
    }
    // Everything up to the peer's close (or the socket's read limit).
    static std::string read_all(int fd) {
        std::string got;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return got;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // One answer's head, on a connection that stays open.
    static std::string read_head(int fd) {
        std::string got;
        char byte;
        while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) got.push_back(byte);
        return got;
    }
    static bool closed_by_peer(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        char byte;
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

    // Lowers the soft limit to just above what is open now and opens
    // descriptors until none is left.
    void use_up() {
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit low{static_cast<rlim_t>(highest) + 16, saved_.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        // Again after a pause, for what a thread of the server let go late.
        for (bool opened = true; opened;) {
            const std::size_t before = fillers_.size();
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
            ASSERT_EQ(errno, EMFILE);
            opened = fillers_.size() != before;
            if (opened) std::this_thread::sleep_for(100ms);
        }
    }
    void give_back() {
        for (const int fd : fillers_) ::close(fd);
        fillers_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

    testing::LoopbackServer server_;
    async::IoRuntime& io_ = testing::LoopbackServer::shared_io();
    rlimit saved_{};
    std::vector<int> fillers_;
    std::vector<int> sockets_;
};

TEST_F(OutOfDescriptors, ConnectionStillWaitingForItsHeaderGivesWayToANewClient) {
    const int oldest = unconnected();
    const int younger = unconnected();
    for (const int fd : {oldest, younger}) {
        ASSERT_TRUE(connect(fd));
        send_text(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // and never the rest
    }
    // Answered in turn after the two: both are accepted by then. It stays
    // open, kept alive, so no descriptor of the server's comes free later.
    const int probe = unconnected();
    ASSERT_TRUE(connect(probe));
    send_text(probe, get("/health", false));
    ASSERT_NE(read_head(probe).find(" 200 "), std::string::npos);

    const int client = unconnected();
    use_up();
    ASSERT_TRUE(connect(client));
    send_text(client, get("/"));
    const std::string answer = read_all(client);
    give_back();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
    EXPECT_TRUE(closed_by_peer(oldest)) << "the longest waiting connection made room";
    EXPECT_FALSE(closed_by_peer(younger));
}

TEST_F(OutOfDescriptors, ServerWaitsBetweenAcceptsUntilADescriptorIsFree) {
    const int client = unconnected();
    use_up();
    ASSERT_TRUE(connect(client));
    send_text(client, get("/"));
    // Asking the kernel again at once would spend a whole core on failures;
    // the bound leaves room for a loaded machine and the server's own work.
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(2s);
    const double cpu_used = process_cpu_seconds() - cpu_before;
    give_back();
    EXPECT_LT(cpu_used, 0.5);
    const std::string answer = read_all(client);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << "served once descriptors were free again: "
                                                     << answer.substr(0, 200);
}

}  // namespace
}  // namespace korvanel::server
