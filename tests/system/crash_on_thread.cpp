// Dies of a stack overflow on a thread of an io runtime set up as the
// program sets up its own: each thread prepared for the crash handlers, and
// the hook installed from an io worker, as the start-up's steps run there.
//
//   korvanel_crash_on_thread <data root> io|blocking
//
// The worker that installed the hook stays busy, so an overflow sent to the
// io threads runs on another one. Exits 3 if it is still alive after a while.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string_view>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/async/io_runtime.h"
#include "system/crash_marker.h"

namespace {

volatile bool g_deeper = true;

[[gnu::noinline]] int overflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (!g_deeper) return frame[0];
    return overflow(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    namespace asio = boost::asio;
    using namespace korvanel;
    if (argc != 3) return 2;
    const std::filesystem::path data_root = argv[1];
    const std::string_view where = argv[2];

    system::prepare_thread_for_crash_handlers();
    async::IoRuntime io(
        {.worker_threads = 2, .blocking_threads = 2, .thread_start = &system::prepare_thread_for_crash_handlers});
    std::promise<void> installed;
    asio::post(io.executor(), [&] {
        system::install_crash_marker_hook(data_root);
        installed.set_value();
        std::this_thread::sleep_for(std::chrono::minutes(1));
    });
    installed.get_future().wait();
    auto crash = [] { (void)overflow(0); };
    if (where == "io") {
        asio::post(io.executor(), crash);
    } else {
        asio::post(io.blocking_executor(), crash);
    }
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(3);
}
