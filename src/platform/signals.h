// SIGINT and SIGTERM as an ordinary callback. The two signals are blocked in
// every thread and taken from a signalfd by one watcher thread, which calls
// the callback in normal thread context (never inside a signal handler), so
// the callback may lock, allocate and raise the ShutdownSignal.
//
// Install before starting any other thread: threads started later inherit
// the blocked mask; a thread started earlier could still take the signal
// with its default action.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"

namespace korvanel::platform {

enum class StopSignal { interrupt, terminate };

class SignalWatch {
public:
    // Error "signal_watch_failed" with the system error as cause.
    static Result<std::unique_ptr<SignalWatch>> install(std::function<void(StopSignal)> on_signal);
    ~SignalWatch();  // stops the watcher thread, restores the signal mask

    struct Impl;
    explicit SignalWatch(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvanel::platform
