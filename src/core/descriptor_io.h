// Moving a whole stretch of bytes through an open descriptor. read and write
// may move fewer bytes than asked, and a signal may cut either short
// (EINTR) when its handler was installed without SA_RESTART; these loops go
// on until everything is moved, the end is reached, or a real error stops
// them. In the kits rather than the platform layer because the log and the
// configuration write through them too; the platform's files build on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvanel::descriptor_io {

// How far a loop got: fewer bytes than asked with `error` 0 means the end
// of the file (or the pipe's other end closing) came first.
struct Moved {
    std::size_t bytes = 0;
    int error = 0;  // errno of the call that stopped it
    bool failed() const { return error != 0; }
};

// Every byte, or the number written before the failure (EIO for a write
// that took nothing). Async-signal-safe: it allocates nothing.
Moved write_all(int fd, std::string_view bytes) noexcept;

// One read, repeated while a signal interrupts it: read(2)'s answer, -1
// with errno set on failure.
long read_some(int fd, void* out, std::size_t size) noexcept;
long read_some_at(int fd, void* out, std::size_t size, std::uint64_t offset) noexcept;

// Up to `size` bytes, fewer only at the end or on a failure.
Moved read_full(int fd, void* out, std::size_t size) noexcept;
Moved read_full_at(int fd, void* out, std::size_t size, std::uint64_t offset) noexcept;

struct ReadAll {
    std::string bytes;
    int error = 0;           // errno of a failed read
    bool too_large = false;  // more than the limit was there; `bytes` holds the limit's worth
    bool ok() const { return error == 0 && !too_large; }
};
// Everything up to the end, at most `limit` bytes: it stops once more came.
ReadAll read_to_end(int fd, std::size_t limit);
// Everything up to the end, keeping the first `keep` bytes: it reads on past
// them, so a child writing into the pipe never blocks on a full one.
ReadAll drain(int fd, std::size_t keep);

}  // namespace korvanel::descriptor_io
