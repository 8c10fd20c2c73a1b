// The alert-box client against real socket.io servers from npm: socket.io 2
// (Engine.IO 3, the client pings) and socket.io 4 (Engine.IO 4, the server
// pings), over TLS through the test seam, so the framing is checked against
// the real implementation and not only against our own reading of it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "connectors/streamlabs_task.h"
#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "harness/harness.h"
#include "harness/https_stand_in.h"
#include "standins/collector.h"

namespace korvanel::connectors {
namespace {

using namespace std::chrono_literals;
using standins::Collector;
using standins::Seen;

const std::filesystem::path kFolder = std::filesystem::path(KORVANEL_TEST_SOURCE_DIR) / "tests/connectors/socketio_contract";

// The packages come from the committed lock file, installed once.
bool packages_ready() {
    // Without node or npm no install is tried and the result is false, which the test turns into a
    // skip, not a failure.
    if (std::system("command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1") != 0) return false;
    // Both versions must be present. If only one is there, the install below runs again.
    if (std::filesystem::exists(kFolder / "node_modules/socket.io") &&
        std::filesystem::exists(kFolder / "node_modules/socket.io-v2"))
        return true;
    // The quotes keep a folder path with spaces in one piece for the shell.
    const std::string install = "cd '" + kFolder.string() + "' && npm ci --no-audit --no-fund --loglevel=error >/dev/null 2>&1";
    return std::system(install.c_str()) == 0;
}

// One node process running server.js; its port is the first line it prints.
class NodeServer {
public:
    // Blocks until node has printed its first line or closed its output, so a nonzero port() means
    // the server has reported its port.
    NodeServer(int major, const testing::LeafCertificate& cert) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // Named strings, because execlp takes raw pointers that must stay valid up to the
            // call.
            const std::string script = (kFolder / "server.js").string();
            const std::string version = std::to_string(major);
            ::execlp("node", "node", script.c_str(), version.c_str(), cert.cert_file.c_str(), cert.key_file.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent's copy of the write end is closed by now, so a node that dies early gives end
        // of file here instead of an endless wait. port_ then stays 0 and the test stops at its
        // ASSERT_NE.
        FILE* in = ::fdopen(out[0], "r");
        char line[32] = {};
        if (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) port_ = static_cast<std::uint16_t>(std::atoi(line));
        if (in != nullptr) std::fclose(in);
    }
    // SIGTERM ends the server and waitpid collects it, so no zombie outlives the test.
    ~NodeServer() {
        // pid_ is -1 when the pipe or the fork failed, and kill(-1) would signal every process
        // this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// The parameter is the socket.io major version, 2 or 4.
class SocketIoContract : public ::testing::TestWithParam<int> {};

TEST_P(SocketIoContract, TipsArriveAcrossHeartbeats) {
    if (!packages_ready()) GTEST_SKIP() << "node and npm are needed for the socket.io contract test";
    const int major = GetParam();
    // The Engine.IO number goes into the socket URL and is expected again in the transport name:
    // major 2 gives EIO=3 and "alertbox-socketio-eio3".
    const int eio = major == 2 ? 3 : 4;
    testing::TempRoot root;
    testing::TestCa ca(root.path());
    NodeServer node(major, ca.issue({"sockets.streamlabs.com"}));
    ASSERT_NE(node.port(), 0);
    const std::string socket = "wss://sockets.streamlabs.com:" + std::to_string(node.port()) +
                               "/?token=contract-socket-token&EIO=" + std::to_string(eio);
    testing::HttpsStandIn info(ca.issue({"streamlabs.com"}), [&](const testing::StandInRequest&) {
        return testing::StandInResponse{200, {{"content-type", "application/json"}}, Json{{"path", socket}}.dump()};
    });
    // Comma-separated host:port:address entries that send both public names to loopback, while the
    // certificates are still issued for the real names.
    const std::string resolve = "streamlabs.com:" + std::to_string(info.port()) + ":127.0.0.1,sockets.streamlabs.com:" +
                                std::to_string(node.port()) + ":127.0.0.1";
    ::setenv("KORVANEL_TEST_RESOLVE", resolve.c_str(), 1);
    ::setenv("KORVANEL_TEST_CA_FILE", ca.ca_file().c_str(), 1);

    // Declared before the collector and the task so that it is destroyed after them; the
    // collector's drain coroutine runs on its executor.
    async::IoRuntime io(async::IoRuntimeOptions{2, 2});
    Collector collector(io);
    tasks::streamlabs::StreamlabsOptions o;
    o.web_origin = "https://streamlabs.com:" + std::to_string(info.port());
    o.socket_port = node.port();
    o.tick = 20ms;
    runtime::connectors::SocketLaunch launch{"https://streamlabs.com/alert-box/v3/contractWidget", "streamlabs_tipping",
                                             false, true};
    auto task = async::spawn(io.executor(), tasks::streamlabs::join_socket_and_sources(launch, collector.sender(), io, o));
    // Two tips one second apart: several 300 ms heartbeats in each direction
    // have to pass for the second to arrive on the same connection.
    const bool arrived = collector.wait_count("event", 2, std::nullopt, 15s);
    // Stopped before the assertion, since a failing ASSERT_TRUE returns from the test at once and
    // the task would still be running. The loop gives it up to 200 x 5 ms, one second, to finish.
    task.abort();
    for (int i = 0; i < 200 && !task.is_finished(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(arrived);
    const auto seen = collector.messages();
    std::vector<std::string> ids;
    for (const auto& s : seen) {
        if (s.kind == "event") ids.push_back(s.external_id.value_or(""));
        if (s.kind == "status") {
            EXPECT_NE(s.status, "error") << s.error.value_or("");
            if (s.status == "live") {
                EXPECT_EQ(s.transport, "alertbox-socketio-eio" + std::to_string(eio));
            }
        }
    }
    const std::string prefix = "contract-" + std::to_string(major) + "-";
    // Comparing the whole list also catches a tip that came twice or out of order. For major 2 it
    // must be contract-2-1, then contract-2-2.
    EXPECT_EQ(ids, (std::vector<std::string>{prefix + "1", prefix + "2"}));
}

INSTANTIATE_TEST_SUITE_P(Versions, SocketIoContract, ::testing::Values(2, 4),
                         [](const auto& info) { return "socket_io_v" + std::to_string(info.param); });

}  // namespace
}  // namespace korvanel::connectors
