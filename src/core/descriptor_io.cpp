/*
 * Loops over write, read and pread that carry on after a short transfer. The single-read helpers
 * absorb EINTR, so the loops built on them see only data, the end or a real error, and they copy
 * errno into their result at once. The exact-size readers share one loop, the read-to-the-end pair
 * another.
 */
#include "core/descriptor_io.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace korvanel::descriptor_io {

Moved write_all(int fd, std::string_view bytes) noexcept {
    Moved moved;
    while (moved.bytes < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + moved.bytes, bytes.size() - moved.bytes);
        if (n < 0 && errno == EINTR) continue;
        // A zero return sets no errno, and retrying it could loop forever.
        if (n <= 0) {
            moved.error = n < 0 ? errno : EIO;
            break;
        }
        moved.bytes += static_cast<std::size_t>(n);
    }
    return moved;
}

long read_some(int fd, void* out, std::size_t size) noexcept {
    ssize_t n;
    do {
        n = ::read(fd, out, size);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long read_some_at(int fd, void* out, std::size_t size, std::uint64_t offset) noexcept {
    ssize_t n;
    do {
        n = ::pread(fd, out, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

namespace {

// `read_once` also receives the count already moved: pread needs it to advance the offset, while
// read ignores it because the descriptor keeps its own position.
template <typename ReadOnce>
Moved fill(void* out, std::size_t size, ReadOnce read_once) noexcept {
    Moved moved;
    auto* p = static_cast<char*>(out);
    while (moved.bytes < size) {
        const long n = read_once(p + moved.bytes, size - moved.bytes, moved.bytes);
        if (n < 0) {
            moved.error = errno;
            break;
        }
        // `error` stays 0 here, so only a `bytes` below `size` shows the early end.
        if (n == 0) break;
        moved.bytes += static_cast<std::size_t>(n);
    }
    return moved;
}

}  // namespace

Moved read_full(int fd, void* out, std::size_t size) noexcept {
    return fill(out, size, [fd](char* at, std::size_t n, std::size_t) { return read_some(fd, at, n); });
}

Moved read_full_at(int fd, void* out, std::size_t size, std::uint64_t offset) noexcept {
    return fill(out, size,
                [fd, offset](char* at, std::size_t n, std::size_t done) { return read_some_at(fd, at, n, offset + done); });
}

namespace {

ReadAll read_until_end(int fd, std::size_t limit, bool stop_past_limit) {
    ReadAll all;
    char block[65536];
    for (;;) {
        const long n = read_some(fd, block, sizeof block);
        if (n < 0) {
            all.error = errno;
            break;
        }
        if (n == 0) break;
        const std::size_t got = static_cast<std::size_t>(n);
        // `bytes` never exceeds `limit`, so the subtraction cannot wrap. With limit 100 and 80
        // held, a block of 30 adds 20 and sets `too_large`; a block of exactly 20 does not.
        if (got > limit - all.bytes.size()) {
            all.bytes.append(block, limit - all.bytes.size());
            all.too_large = true;
            if (stop_past_limit) break;
            continue;
        }
        all.bytes.append(block, got);
    }
    return all;
}

}  // namespace

ReadAll read_to_end(int fd, std::size_t limit) { return read_until_end(fd, limit, true); }

ReadAll drain(int fd, std::size_t keep) { return read_until_end(fd, keep, false); }

}  // namespace korvanel::descriptor_io
