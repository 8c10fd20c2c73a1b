// The time a feature's waits are measured on, injectable so that holds of
// many seconds are tested without waiting for them.
//
//   auto clock = async::system_clock();       // the program's
//   co_await clock->sleep_for(5160ms);
//
//   auto manual = std::make_shared<async::ManualClock>();   // a test's
//   ... manual->sleeping_for_tests() lists the waits in progress;
//   advance_for_tests() ends them.
//
// Sleeps honour their coroutine's cancellation (TaskHandle::abort) on both.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace korvanel::async {

class WaitCore;

class Clock {
public:
    using Duration = std::chrono::milliseconds;
    virtual ~Clock() = default;
    // A monotonic instant, only for differences.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Wall-clock milliseconds since the Unix epoch.
    virtual std::int64_t unix_ms() const = 0;
    // Resolves once `d` has passed on this clock (at once for d <= 0).
    virtual boost::asio::awaitable<void> sleep_for(Duration d) = 0;
};

// The real clocks and a steady timer on the calling coroutine's executor.
std::shared_ptr<Clock> system_clock();

// The clock the running program's features measure their holds on: the
// system clock. In the test build only, like the network seam, when
// KORVANEL_TEST_STEADY_OFFSET_FILE names a file, its steady instants run
// ahead of the real ones by the milliseconds written in that file, so a
// test of the whole program can let a hold of many seconds pass without
// waiting for it. The file is read again at most every 5 ms; a missing or
// unreadable file means no offset, and the offset never goes back. Wall
// time and sleeps are real: a wait measured in rounds ends at its next round.
std::shared_ptr<Clock> program_clock();

// A clock that moves only when told. Starts at the given wall time.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start_unix_ms = 1'700'000'000'000);
    ~ManualClock() override;

    std::chrono::steady_clock::time_point steady_now() const override;
    std::int64_t unix_ms() const override;
    boost::asio::awaitable<void> sleep_for(Duration d) override;

    // Moves time on and wakes the sleeps that are due.
    void advance_for_tests(Duration d);
    // The remaining length of every sleep in progress, in the order begun.
    std::vector<Duration> sleeping_for_tests() const;

private:
    std::shared_ptr<WaitCore> core_;
    std::int64_t elapsed_ms_ = 0;  // guarded by core_->mutex()
    const std::int64_t start_unix_ms_;
    std::vector<std::pair<std::uint64_t, std::int64_t>> sleepers_;  // id, deadline
    std::uint64_t next_id_ = 0;
};

}  // namespace korvanel::async
