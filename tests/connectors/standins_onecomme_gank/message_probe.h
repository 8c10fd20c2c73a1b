// Reads what a connector task sends on its channel, with a time limit, for
// the OneComme and Gank task tests.
#pragma once

#include <chrono>
#include <thread>
#include <optional>
#include <string>

#include "core/async/io_runtime.h"
#include "core/async/task.h"
#include "runtime/connectors/message.h"

namespace korvanel::testing {

namespace msg = runtime::connectors::message;
using runtime::connectors::ConnectorMessage;

// Polls from the test's own thread, so no coroutine of the test races the task.
inline std::optional<ConnectorMessage> next_message(async::IoRuntime&, runtime::connectors::ConnectorReceiver& rx,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto m = rx.try_receive()) return m;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The next message of kind T, skipping others (which `skipped` counts).
template <class T>
std::optional<T> next_of(async::IoRuntime& io, runtime::connectors::ConnectorReceiver& rx,
                         std::chrono::milliseconds limit = std::chrono::seconds(10), int* skipped = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = next_message(io, rx, left);
        if (!m) return std::nullopt;
        if (m->is<T>()) return std::move(m->as<T>());
        if (skipped) ++*skipped;
    }
}

}  // namespace korvanel::testing
