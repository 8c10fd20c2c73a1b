// The server's router inside the test process, on an ephemeral loopback
// port, over a runtime with a fresh root, its own store and a session, for
// the tests that speak HTTP and WebSocket to it over real sockets.
//
//   LoopbackServer server;
//   ASSERT_TRUE(server.prepare("korvanel-server", std::string(kAdminToken)).ok());
//   server.runtime->features->add(feature);  // what the routes are built with
//   ASSERT_TRUE(server.start(io).ok());
//   ... http://127.0.0.1:<server.port> ...
//   EXPECT_TRUE(server.stop(io, std::chrono::seconds(3)));
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/async/io_runtime.h"
#include "core/async/shutdown.h"
#include "core/async/task.h"
#include "core/error.h"
#include "server/server.h"

namespace korvanel::runtime {
struct AppRuntime;
}

namespace korvanel::testing {

class LoopbackServer {
public:
    // One io runtime for the whole test program: blocking jobs of a finished
    // test (the folder watcher's scan) may still complete onto it.
    static async::IoRuntime& shared_io();

    // The root (the temporary folder's <prefix>-<pid>, emptied) and the
    // runtime on its store and session "Test"; with `admin_token`, the
    // routes that want one take it.
    Status prepare(const std::string& root_prefix, std::optional<std::string> admin_token = std::nullopt);
    // Builds the routes over the runtime and serves them; sets `port` and
    // the runtime's origin.
    Status start(async::IoRuntime& io);
    // Both, for a test that adds nothing to the runtime in between.
    Status prepare_and_start(async::IoRuntime& io, const std::string& root_prefix,
                             std::optional<std::string> admin_token = std::nullopt);
    // Raises the shutdown, waits for the last connection up to `limit`, then
    // stops at once and removes the root: whether it finished in time.
    bool stop(async::IoRuntime& io, std::chrono::milliseconds limit);

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    std::filesystem::path root;
    std::shared_ptr<runtime::AppRuntime> runtime;
    unsigned short port = 0;

private:
    async::ShutdownSignal signal_ = async::ShutdownSignal::create();
    async::TaskHandle background_;
    server::HttpServing serving_;
};

}  // namespace korvanel::testing
