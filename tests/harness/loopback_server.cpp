#include "harness/loopback_server.h"

#include <unistd.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/app_runtime.h"
#include "runtime/realtime.h"
#include "store/store.h"

namespace korvanel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

async::IoRuntime& LoopbackServer::shared_io() {
    static auto* io = new async::IoRuntime(async::IoRuntimeOptions{2, 2});
    return *io;
}

Status LoopbackServer::prepare(const std::string& root_prefix, std::optional<std::string> admin_token) {
    root = std::filesystem::temp_directory_path() / (root_prefix + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);

    runtime = std::make_shared<runtime::AppRuntime>(runtime::make_realtime_channel());
    runtime->config.root = root;
    runtime->config.font_root = root / "fonts";
    if (admin_token) runtime->config.admin_token = std::move(*admin_token);
    KV_TRY(auto store, store::open(root / "korvanel.sqlite"));
    runtime->store = store;
    KV_TRY(auto session, store::ensure_session(*store, "Test"));
    runtime->session_id = session;
    return ok_status();
}

Status LoopbackServer::start(async::IoRuntime& io) {
    tcp::acceptor acceptor(io.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    KV_TRY_STATUS(runtime::set_http_origin(*runtime, origin()));
    KV_TRY(auto built, io.block_on(server::build_router(std::string(64, 'c'), runtime, signal_.sender())));
    background_ = built.background;
    KV_TRY(auto serving, server::serve(std::move(acceptor), built.router, signal_.receiver()));
    serving_ = std::move(serving);
    return ok_status();
}

Status LoopbackServer::prepare_and_start(async::IoRuntime& io, const std::string& root_prefix,
                                         std::optional<std::string> admin_token) {
    KV_TRY_STATUS(prepare(root_prefix, std::move(admin_token)));
    return start(io);
}

bool LoopbackServer::stop(async::IoRuntime& io, std::chrono::milliseconds limit) {
    signal_.raise();
    const bool finished = io.block_on(serving_.wait_finished(limit));
    background_.abort();
    (void)io.block_on(background_.join(limit));
    serving_.stop_now();
    // A blocking job of the routes (a folder scan, the store's checkpoint) may
    // still write under the root while it is removed; a folder left behind is
    // emptied by the next prepare, so it never fails the test.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        if (!ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return finished;
}

}  // namespace korvanel::testing
