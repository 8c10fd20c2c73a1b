/*
 * Reads a ZIP archive straight from a file descriptor, without unpacking it to memory first.
 * Opening finds the end record at the tail of the file and takes from it where the central
 * directory lies and how many entries it has; listing parses that directory into entries;
 * extracting takes one of those entries, goes to its local header and streams the data to a
 * callback in chunks of at most 8 KiB. The shared state is the descriptor, the file size and the
 * directory's position, which listing and extracting only read. File reads go through one
 * bounds-checked helper, so an offset taken from the archive cannot point past its end.
 */
#include "system/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <zlib.h>

#include "core/descriptor_io.h"

namespace korvanel::system::zip {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
// The comment length is a 16-bit field, so the end record can start at most 22 + 65535 bytes
// before the end of the file.
constexpr std::size_t kMaxComment = 65535;
constexpr std::size_t kBuffer = 8 * 1024;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMadeByUnix = 3;

// ZIP numbers are little-endian and not aligned, so they are put together byte by byte: 50 4b 01
// 02 gives 0x02014b50. These helpers check no bounds; the caller must have made sure that the
// bytes are there.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

Error broken(const std::string& what) { return Error("zip_invalid", "invalid update archive: " + what); }

// Code page 437 above ASCII, as Unicode code points.
constexpr std::array<std::uint16_t, 128> kCp437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0,
};

// Writes one to three bytes, which covers code points up to 0xFFFF and so the whole 16-bit table
// above. For example 0x00C7 becomes C3 87.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Strict check: stray continuation bytes, cut sequences, overlong forms, surrogates and values
// above 0x10FFFF all fail. An empty string passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is
        // refused as an overlong form.
        const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

// The high byte of made_by names the system that wrote the entry, and only for Unix do the upper
// 16 bits of the attributes hold a mode: 0x81A40000 gives 0x81A4, octal 100644. A zero mode counts
// as not recorded.
std::optional<std::uint32_t> Entry::unix_mode() const {
    if ((made_by >> 8) != kMadeByUnix) return std::nullopt;
    const std::uint32_t mode = external_attributes >> 16;
    if (mode == 0) return std::nullopt;
    return mode;
}

// Goes by the bytes and not by the entry's flags: a name that is valid UTF-8 is kept as it is, any
// other is read as code page 437. A lone byte 0x82 is not valid UTF-8 and so becomes U+00E9.
std::string decode_name(std::string_view raw) {
    if (valid_utf8(raw)) return std::string(raw);
    std::string out;
    for (char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        append_utf8(out, c < 0x80 ? c : kCp437[c - 0x80]);
    }
    return out;
}

Archive::Archive(Archive&& o) noexcept
    : fd_(o.fd_), size_(o.size_), entry_count_(o.entry_count_), directory_offset_(o.directory_offset_),
      directory_size_(o.directory_size_) {
    // The descriptor has one owner; -1 keeps the moved-from object's destructor from closing it
    // under the new one.
    o.fd_ = -1;
}

Archive& Archive::operator=(Archive&& o) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        size_ = o.size_;
        entry_count_ = o.entry_count_;
        directory_offset_ = o.directory_offset_;
        directory_size_ = o.directory_size_;
        o.fd_ = -1;
    }
    return *this;
}

Archive::~Archive() {
    if (fd_ >= 0) ::close(fd_);
}

Status Archive::read_at(std::uint64_t offset, void* out, std::size_t n) const {
    // Compares by subtraction because offset + n could wrap around for a huge offset. With a size
    // of 100, offset 90 and n 20, 20 > 10 is refused.
    if (offset > size_ || n > size_ - offset) return broken("a record lies beyond the end of the file");
    const auto read = descriptor_io::read_full_at(fd_, out, n, offset);
    if (read.failed()) {
        return Error("zip_read_failed", std::string("cannot read the update archive: ") + std::strerror(read.error));
    }
    // The range was inside the size taken at opening, so a short read means that the file has
    // shrunk since.
    if (read.bytes < n) return broken("unexpected end of file");
    return ok_status();
}

Result<Archive> Archive::open(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Error("zip_open_failed", "cannot open " + file.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return Error("zip_open_failed", "cannot open " + file.string() + ": " + std::strerror(err));
    }
    // From here the archive owns the descriptor, so the early returns below close it through the
    // destructor.
    Archive a(fd, static_cast<std::uint64_t>(st.st_size));
    if (a.size_ < kEndSize) return broken("the end of central directory record is missing");

    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(a.size_, kEndSize + kMaxComment));
    std::vector<unsigned char> buf(tail);
    KV_TRY_STATUS(a.read_at(a.size_ - tail, buf.data(), tail));
    std::optional<std::size_t> at;
    // Searches backwards from the last place where the 22 bytes fit; the size check above keeps
    // the subtraction from wrapping. The comment must also end exactly at the end of the file,
    // which rejects most chance signatures inside a comment. For a 1000-byte file without a
    // comment the first try is i = 978, and 978 + 22 + 0 = 1000 matches.
    for (std::size_t i = tail - kEndSize + 1; i-- > 0;) {
        if (u32(&buf[i]) == kEndSignature && i + kEndSize + u16(&buf[i + 20]) == tail) {
            at = i;
            break;
        }
    }
    if (!at) return broken("the end of central directory record is missing");
    const unsigned char* end = &buf[*at];
    if (u16(end + 4) != 0 || u16(end + 6) != 0) return broken("multi-disk archives are not supported");
    a.entry_count_ = u16(end + 10);
    a.directory_size_ = u32(end + 12);
    a.directory_offset_ = u32(end + 16);
    const std::uint64_t end_offset = a.size_ - tail + *at;
    // A field filled with ones says that the real value did not fit and stands in the ZIP64
    // record. One full field is enough to take all three from there.
    if (a.entry_count_ == 0xFFFF || a.directory_size_ == 0xFFFFFFFF || a.directory_offset_ == 0xFFFFFFFF) {
        if (end_offset < 20) return broken("the ZIP64 locator is missing");
        unsigned char locator[20];
        // The 20-byte locator stands directly before the end record and holds, at byte 8, the
        // offset of the ZIP64 record.
        KV_TRY_STATUS(a.read_at(end_offset - 20, locator, sizeof locator));
        if (u32(locator) != kZip64LocatorSignature) return broken("the ZIP64 locator is missing");
        unsigned char record[56];
        KV_TRY_STATUS(a.read_at(u64(locator + 8), record, sizeof record));
        if (u32(record) != kZip64EndSignature) return broken("the ZIP64 end record is missing");
        a.entry_count_ = u64(record + 32);
        a.directory_size_ = u64(record + 40);
        a.directory_offset_ = u64(record + 48);
    }
    // Also limits what entries() allocates, as the directory can be no larger than the file.
    if (a.directory_offset_ > a.size_ || a.directory_size_ > a.size_ - a.directory_offset_) {
        return broken("the central directory lies beyond the end of the file");
    }
    return a;
}

Result<std::vector<Entry>> Archive::entries() const {
    std::vector<unsigned char> dir(static_cast<std::size_t>(directory_size_));
    KV_TRY_STATUS(read_at(directory_offset_, dir.data(), dir.size()));
    std::vector<Entry> out;
    // The count comes from the archive, so the reservation is capped; a larger list grows as
    // entries are really parsed.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry_count_, 65536)));
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < entry_count_; ++i) {
        // 46 bytes is the fixed part of a directory entry. pos never passes dir.size(), so the
        // subtraction cannot wrap, and a count higher than the entries present ends here with an
        // error.
        if (dir.size() - pos < 46 || u32(&dir[pos]) != kDirectorySignature) return broken("bad central directory entry");
        const unsigned char* h = &dir[pos];
        Entry e;
        e.made_by = u16(h + 4);
        e.flags = u16(h + 8);
        e.method = u16(h + 10);
        e.crc32 = u32(h + 16);
        e.compressed_size = u32(h + 20);
        e.uncompressed_size = u32(h + 24);
        const std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
        e.external_attributes = u32(h + 38);
        e.local_header_offset = u32(h + 42);
        if (dir.size() - pos - 46 < name_len + extra_len + comment_len) return broken("bad central directory entry");
        e.raw_name.assign(reinterpret_cast<const char*>(h + 46), name_len);
        // ZIP64 sizes and offset, each present only when its field is full.
        const unsigned char* x = h + 46 + name_len;
        // The extra field is a run of blocks, each with a 2-byte id, a 2-byte length and its data.
        // A block that overruns the field ends the walk, but the entry is kept.
        for (std::size_t k = 0; k + 4 <= extra_len;) {
            const std::uint16_t id = u16(x + k), len = u16(x + k + 2);
            if (k + 4 + len > extra_len) break;
            if (id == 0x0001) {
                const unsigned char* f = x + k + 4;
                std::size_t left = len;
                // Takes the next 8 bytes of the block; if the block is too short, the field keeps
                // its 32-bit value.
                auto take = [&](std::uint64_t& field) {
                    if (left >= 8) {
                        field = u64(f);
                        f += 8;
                        left -= 8;
                    }
                };
                // The order is fixed by the format, and absent values leave no gap: if only the
                // compressed size is full, the first 8 bytes belong to it.
                if (e.uncompressed_size == 0xFFFFFFFF) take(e.uncompressed_size);
                if (e.compressed_size == 0xFFFFFFFF) take(e.compressed_size);
                if (e.local_header_offset == 0xFFFFFFFF) take(e.local_header_offset);
            }
            k += 4 + len;
        }
        out.push_back(std::move(e));
        pos += 46 + name_len + extra_len + comment_len;
    }
    return out;
}

// The sink gets data before the size and checksum are known to be right, so the caller must not
// rely on what it wrote until this returns ok. An error from the sink stops the extraction and is
// returned.
Status Archive::extract(const Entry& e, const std::function<Status(std::string_view)>& sink) const {
    if (e.flags & 0x0001) return Error("zip_encrypted", "update archive entry is encrypted");
    if (e.method != kMethodStored && e.method != kMethodDeflate) {
        return Error("zip_method_unsupported",
                     "update archive entry uses unsupported compression method " + std::to_string(e.method));
    }
    unsigned char local[30];
    KV_TRY_STATUS(read_at(e.local_header_offset, local, sizeof local));
    if (u32(local) != kLocalSignature) return broken("bad local entry header");
    // Name and extra lengths are taken from the local header, because its extra field may differ
    // in length from the directory's. A header at 100 with an 8-byte name and no extra puts the
    // data at 138.
    std::uint64_t offset = e.local_header_offset + 30 + u16(local + 26) + u16(local + 28);
    if (offset > size_ || e.compressed_size > size_ - offset) return broken("entry data lies beyond the end of the file");

    std::uint64_t written = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    // Each entry's copy stops at its declared size: an archive whose entry
    // inflates to more than it announced is refused, not copied on.
    auto emit = [&](const unsigned char* data, std::size_t n) -> Status {
        // written never exceeds the declared size, so the subtraction cannot wrap. With 10000
        // declared and 8192 written, a chunk of 1809 bytes is refused before it reaches the sink.
        if (n > e.uncompressed_size - written) return Error("update_archive_too_large", "update_archive_too_large");
        written += n;
        crc = crc32(crc, data, static_cast<uInt>(n));
        return sink(std::string_view(reinterpret_cast<const char*>(data), n));
    };

    std::array<unsigned char, kBuffer> in{};
    std::uint64_t left = e.compressed_size;
    if (e.method == kMethodStored) {
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
            KV_TRY_STATUS(read_at(offset, in.data(), n));
            KV_TRY_STATUS(emit(in.data(), n));
            offset += n;
            left -= n;
        }
    } else {
        z_stream z{};
        // Negative window bits select raw deflate, as ZIP entries carry no zlib header or trailer.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Error("zip_inflate_failed", "cannot start decompression");
        std::array<unsigned char, kBuffer> out{};
        int rc = Z_OK;
        // Errors in the loop are collected here instead of returned, so that inflateEnd below
        // always runs.
        Status status;
        while (rc != Z_STREAM_END && status.ok()) {
            if (z.avail_in == 0) {
                if (left == 0) {
                    status = broken("compressed data ends early");
                    break;
                }
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
                status = read_at(offset, in.data(), n);
                if (!status.ok()) break;
                offset += n;
                left -= n;
                z.next_in = in.data();
                z.avail_in = static_cast<uInt>(n);
            }
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) {
                status = broken(std::string("corrupt deflate stream: ") + (z.msg != nullptr ? z.msg : "inflate failed"));
                break;
            }
            const std::size_t produced = out.size() - z.avail_out;
            // inflate may take in input without giving output yet, and then there is nothing to
            // pass on.
            if (produced > 0) status = emit(out.data(), produced);
        }
        inflateEnd(&z);
        KV_TRY_STATUS(status);
    }
    // emit refuses too much data; this refuses too little, for stored and deflated entries alike.
    if (written != e.uncompressed_size) return broken("entry is shorter than its declared size");
    if (static_cast<std::uint32_t>(crc) != e.crc32) return broken("entry checksum mismatch");
    return ok_status();
}

}  // namespace korvanel::system::zip
