#include "core/async/clock.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/wait_core.h"

namespace korvanel::async {

namespace {

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    std::int64_t unix_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    asio::awaitable<void> sleep_for(Duration d) override {
        if (d.count() <= 0) co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

#ifdef KORVANEL_TEST_SEAM
namespace {

class SteadyOffsetClock final : public Clock {
public:
    explicit SteadyOffsetClock(std::string path) : path_(std::move(path)) {}
    std::chrono::steady_clock::time_point steady_now() const override {
        const auto real = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (real - read_at_ >= std::chrono::milliseconds(5)) {
            read_at_ = real;
            std::ifstream in(path_);
            long long ms = 0;
            if (in >> ms && ms > offset_.count()) offset_ = std::chrono::milliseconds(ms);
        }
        return real + offset_;
    }
    std::int64_t unix_ms() const override { return system_clock()->unix_ms(); }
    asio::awaitable<void> sleep_for(Duration d) override {
        auto pause = system_clock()->sleep_for(d);
        co_await std::move(pause);
    }

private:
    std::string path_;
    mutable std::mutex mutex_;
    mutable std::chrono::steady_clock::time_point read_at_{};
    mutable std::chrono::milliseconds offset_{0};
};

}  // namespace
#endif

std::shared_ptr<Clock> program_clock() {
#ifdef KORVANEL_TEST_SEAM
    static const std::shared_ptr<Clock> clock = []() -> std::shared_ptr<Clock> {
        const char* file = std::getenv("KORVANEL_TEST_STEADY_OFFSET_FILE");
        if (file == nullptr || *file == '\0') return system_clock();
        return std::make_shared<SteadyOffsetClock>(file);
    }();
    return clock;
#else
    return system_clock();
#endif
}

ManualClock::ManualClock(std::int64_t start_unix_ms) : core_(WaitCore::create()), start_unix_ms_(start_unix_ms) {}
ManualClock::~ManualClock() = default;

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    std::lock_guard lock(core_->mutex());
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_ms_));
}

std::int64_t ManualClock::unix_ms() const {
    std::lock_guard lock(core_->mutex());
    return start_unix_ms_ + elapsed_ms_;
}

asio::awaitable<void> ManualClock::sleep_for(Duration d) {
    if (d.count() <= 0) co_return;
    std::uint64_t id;
    std::int64_t deadline;
    {
        std::lock_guard lock(core_->mutex());
        id = next_id_++;
        deadline = elapsed_ms_ + d.count();
        sleepers_.emplace_back(id, deadline);
    }
    // Whatever ends the sleep (its time, a cancellation) takes it off the list.
    struct Leave {
        ManualClock* clock;
        std::uint64_t id;
        ~Leave() {
            std::lock_guard lock(clock->core_->mutex());
            std::erase_if(clock->sleepers_, [this](const auto& s) { return s.first == id; });
        }
    } leave{this, id};
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(core_->mutex());
            if (elapsed_ms_ >= deadline) co_return;
            seen = core_->generation();
        }
        co_await core_->changed_since(seen);
    }
}

void ManualClock::advance_for_tests(Duration d) {
    std::lock_guard lock(core_->mutex());
    elapsed_ms_ += std::max<std::int64_t>(d.count(), 0);
    core_->notify_all_locked();
}

std::vector<Clock::Duration> ManualClock::sleeping_for_tests() const {
    std::lock_guard lock(core_->mutex());
    std::vector<Duration> out;
    for (const auto& [id, deadline] : sleepers_) out.emplace_back(deadline - elapsed_ms_);
    return out;
}

}  // namespace korvanel::async
