#include "platform/secure_random.h"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace korvanel::platform {

Status fill_secure_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom returns at most 32 MiB per call and may be interrupted.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error("secure_random_failed", "the system random generator failed")
                .with_cause(Error("system_error", std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return ok_status();
}

Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    KV_TRY_STATUS(fill_secure_random(out));
    return out;
}

}  // namespace korvanel::platform
