// The one application-wide shutdown signal: a single boolean, false when
// created, with any number of senders and receivers.
//
//   auto signal = async::ShutdownSignal::create();   // the first sender
//   server::build_router(token, runtime, signal.sender());
//   auto exit = signal.receiver();
//   co_await exit.wait();   // raised, or every sender gone
//
// raise() sets the value and wakes every waiter; once every sender handle is
// gone, waiters are released as well (is_raised() tells the two apart).
// Raising when nobody waits still sets the value, so a receiver made later
// sees it at once. Every member is safe from any thread (the tray thread,
// the signal-watching thread), but not from inside an async signal handler.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace korvanel::async {

namespace asio = boost::asio;

class ShutdownSignal {
public:
    // An empty handle: never raised, and wait() resolves at once because it
    // has no senders.
    ShutdownSignal() = default;
    static ShutdownSignal create();

    ShutdownSignal(const ShutdownSignal& other);
    ShutdownSignal& operator=(const ShutdownSignal& other);
    ShutdownSignal(ShutdownSignal&& other) noexcept;
    ShutdownSignal& operator=(ShutdownSignal&& other) noexcept;
    ~ShutdownSignal();

    // Another handle of the same signal; copies keep the role of the original.
    ShutdownSignal sender() const;
    ShutdownSignal receiver() const;
    explicit operator bool() const { return state_ != nullptr; }

    void raise() const;
    bool is_raised() const;
    // Resolves when the value is true (at once when it already is) or when no
    // sender is left. Cancellable.
    asio::awaitable<void> wait() const;

    struct State;

private:
    ShutdownSignal(std::shared_ptr<State> state, bool sender);
    void attach();
    void detach();

    std::shared_ptr<State> state_;
    bool sender_ = false;
};

}  // namespace korvanel::async
