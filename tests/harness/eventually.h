// Waiting for something a program does on its own time (a row, a status, a
// line in a log), checked every `step` until `limit`, once more at the end.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korvanel::testing {

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15),
                       std::chrono::milliseconds step = std::chrono::milliseconds(25)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

}  // namespace korvanel::testing
