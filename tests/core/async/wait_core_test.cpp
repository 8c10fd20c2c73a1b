#include "core/async/wait_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/channel.h"

namespace korvanel::async {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> wait_for_a_value(Receiver<int> rx, std::shared_ptr<std::atomic<bool>> parked) {
    parked->store(true);
    auto value = co_await rx.receive();
    (void)value;  // never comes: the receiver's strand is gone first
}

// An io_context being destroyed shuts its strands down before it drops what
// is still queued on it. The queued job here holds the channel's last
// sender: dropping it closes the channel, whose wake-up goes to the parked
// receiver's strand, which refuses it on the spot. Destroying that coroutine
// drops its receiver, which takes the channel's lock again.
TEST(WaitCore, WakeUpRefusedByAStoppedExecutorIsDestroyedOutsideTheLock) {
    auto done = std::make_shared<std::promise<bool>>();
    auto finished = done->get_future();
    std::thread([done] {
        auto context = std::make_unique<asio::io_context>();
        auto [tx, rx] = make_channel<int>(1);
        std::weak_ptr<Channel<int>> channel = rx.channel();
        auto parked = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(asio::make_strand(*context), wait_for_a_value(std::move(rx), parked), asio::detached);
        context->poll();
        if (!parked->load()) {
            done->set_value(false);
            return;
        }
        asio::post(*context, [tx = std::move(tx)] {});
        context.reset();
        // The coroutine was destroyed, not let go: nothing holds the channel.
        done->set_value(channel.expired());
    }).detach();
    // A deadlock leaves the thread stuck for good; the test fails instead of hanging.
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "the refused wake-up deadlocked on the lock";
    EXPECT_TRUE(finished.get()) << "the receiver never parked, or its coroutine was never destroyed";
}

}  // namespace
}  // namespace korvanel::async
