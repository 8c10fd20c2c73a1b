// Small integer helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <limits>

namespace korvanel {

// Counters and byte totals stop at the top instead of wrapping to zero.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace korvanel
