// Bytes from the operating system's cryptographic random generator, for
// tokens, nonces, salts and keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace korvanel::platform {

// Fills `out` completely or fails with "secure_random_failed".
Status fill_secure_random(std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t count);

}  // namespace korvanel::platform
