#include "tts/installer/tar_reader.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/text.h"

namespace korvanel::tts::installer {
namespace {

constexpr std::size_t block_size = 512;
constexpr std::size_t file_buffer_size = 8 * 1024;
// Long names and pax headers are read whole; these bounds keep a hostile
// archive from making us hold more than that.
constexpr std::uint64_t max_long_name = 64 * 1024;
constexpr std::uint64_t max_pax_header = 1024 * 1024;

Error invalid(std::string message) { return Error("tar_archive_invalid", std::move(message)); }

// The compressed file, read through a small buffer.
class FileSource {
public:
    ~FileSource() {
        if (file_ != nullptr) std::fclose(file_);
    }
    Status open(const std::filesystem::path& path) {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) {
            const int err = errno;
            return Error("tar_open_failed", "cannot open " + path.string() + ": " + std::strerror(err)).with_os_code(err);
        }
        std::setvbuf(file_, nullptr, _IOFBF, file_buffer_size);
        return ok_status();
    }
    Result<std::size_t> read(char* out, std::size_t size) {
        const std::size_t got = std::fread(out, 1, size, file_);
        if (got < size && std::ferror(file_)) {
            const int err = errno;
            return Error("tar_read_failed", std::string("cannot read the archive: ") + std::strerror(err)).with_os_code(err);
        }
        return got;
    }

private:
    std::FILE* file_ = nullptr;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Fills up to `size` bytes; fewer only at the clean end of the stream.
    virtual Result<std::size_t> read(char* out, std::size_t size) = 0;
};

class ZstdDecoder final : public Decoder {
public:
    explicit ZstdDecoder(FileSource& source)
        : source_(source), ctx_(ZSTD_createDCtx()), input_(ZSTD_DStreamInSize()) {}
    ~ZstdDecoder() override { ZSTD_freeDCtx(ctx_); }

    Result<std::size_t> read(char* out, std::size_t size) override {
        if (ctx_ == nullptr) return invalid("zstd decoder unavailable");
        ZSTD_outBuffer output{out, size, 0};
        while (output.pos < output.size) {
            if (in_.pos == in_.size) {
                KV_TRY(const std::size_t got, source_.read(input_.data(), input_.size()));
                if (got == 0) {
                    if (frame_open_) return invalid("zstd stream is truncated");
                    break;
                }
                in_ = ZSTD_inBuffer{input_.data(), got, 0};
            }
            const std::size_t rc = ZSTD_decompressStream(ctx_, &output, &in_);
            if (ZSTD_isError(rc)) return invalid(std::string("zstd: ") + ZSTD_getErrorName(rc));
            frame_open_ = rc != 0;
        }
        return output.pos;
    }

private:
    FileSource& source_;
    ZSTD_DCtx* ctx_;
    std::vector<char> input_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool frame_open_ = false;
};

class GzipDecoder final : public Decoder {
public:
    explicit GzipDecoder(FileSource& source) : source_(source), input_(file_buffer_size) {
        std::memset(&stream_, 0, sizeof stream_);
        ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipDecoder() override {
        if (ready_) inflateEnd(&stream_);
    }

    Result<std::size_t> read(char* out, std::size_t size) override {
        if (!ready_) return invalid("gzip decoder unavailable");
        stream_.next_out = reinterpret_cast<Bytef*>(out);
        stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        const uInt wanted = stream_.avail_out;
        while (stream_.avail_out > 0) {
            if (stream_.avail_in == 0) {
                KV_TRY(const std::size_t got, source_.read(input_.data(), input_.size()));
                if (got == 0) {
                    if (member_open_) return invalid("gzip stream is truncated");
                    break;
                }
                stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
                stream_.avail_in = static_cast<uInt>(got);
            }
            member_open_ = true;
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                // Concatenated members are one stream, as gzip itself reads them.
                member_open_ = false;
                if (inflateReset(&stream_) != Z_OK) return invalid("gzip reset failed");
                continue;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return invalid(std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : "damaged stream"));
            }
        }
        return static_cast<std::size_t>(wanted - stream_.avail_out);
    }

private:
    FileSource& source_;
    z_stream stream_;
    bool ready_ = false;
    bool member_open_ = false;
    std::vector<char> input_;
};

std::string field(const char* data, std::size_t size) {
    const char* end = static_cast<const char*>(std::memchr(data, '\0', size));
    return std::string(data, end != nullptr ? static_cast<std::size_t>(end - data) : size);
}

std::optional<std::uint64_t> numeric_field(const unsigned char* data, std::size_t size) {
    if ((data[0] & 0x80) != 0) {
        // GNU base-256: only non-negative values are meaningful for sizes.
        if ((data[0] & 0x40) != 0) return std::nullopt;
        std::uint64_t value = data[0] & 0x3f;
        for (std::size_t i = 1; i < size; ++i) {
            if (value > (UINT64_MAX >> 8)) return std::nullopt;
            value = (value << 8) | data[i];
        }
        return value;
    }
    std::size_t i = 0;
    while (i < size && data[i] == ' ') ++i;
    std::uint64_t value = 0;
    bool any = false;
    for (; i < size && data[i] >= '0' && data[i] <= '7'; ++i) {
        if (value > (UINT64_MAX >> 3)) return std::nullopt;
        value = (value << 3) | static_cast<std::uint64_t>(data[i] - '0');
        any = true;
    }
    for (; i < size; ++i) {
        if (data[i] != ' ' && data[i] != '\0') return std::nullopt;
    }
    if (!any) return std::nullopt;
    return value;
}

bool checksum_matches(const unsigned char* header) {
    const auto stored = numeric_field(header + 148, 8);
    if (!stored) return false;
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < block_size; ++i) {
        const unsigned char c = (i >= 148 && i < 156) ? ' ' : header[i];
        unsigned_sum += c;
        signed_sum += static_cast<signed char>(c);
    }
    return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

// The "path" record of a pax header, if it has one.
Result<std::optional<std::string>> pax_path(std::string_view records) {
    std::optional<std::string> path;
    while (!records.empty()) {
        const auto space = records.find(' ');
        if (space == std::string_view::npos || space == 0) return invalid("pax record is malformed");
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < space; ++i) {
            const char c = records[i];
            if (c < '0' || c > '9' || length > records.size()) return invalid("pax record is malformed");
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') {
            return invalid("pax record is malformed");
        }
        const std::string_view record = records.substr(space + 1, length - space - 2);
        const auto equals = record.find('=');
        if (equals == std::string_view::npos) return invalid("pax record is malformed");
        if (record.substr(0, equals) == "path") path = std::string(record.substr(equals + 1));
        records.remove_prefix(length);
    }
    return path;
}

}  // namespace

struct TarReader::Impl {
    FileSource file;
    std::unique_ptr<Decoder> decoder;
    std::uint64_t remaining = 0;  // data of the current entry not yet read
    std::uint64_t padding = 0;    // then this much up to the next block
    bool ended = false;

    // Exactly `size` bytes, or an error at a short stream.
    Status read_exact(char* out, std::size_t size) {
        KV_TRY(const std::size_t got, decoder->read(out, size));
        if (got != size) return invalid("tar archive is truncated");
        return ok_status();
    }

    Status skip(std::uint64_t size) {
        std::array<char, 16 * 1024> sink{};
        while (size > 0) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size, sink.size()));
            KV_TRY_STATUS(read_exact(sink.data(), step));
            size -= step;
        }
        return ok_status();
    }

    // A whole entry's data (long names, pax headers) with its padding.
    Result<std::string> read_payload(std::uint64_t size, std::uint64_t limit) {
        if (size > limit) return invalid("tar extended header is too large");
        std::string data(static_cast<std::size_t>(size), '\0');
        KV_TRY_STATUS(read_exact(data.data(), data.size()));
        KV_TRY_STATUS(skip((block_size - size % block_size) % block_size));
        return data;
    }
};

TarReader::TarReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarReader::~TarReader() = default;

Result<std::unique_ptr<TarReader>> TarReader::open(const std::filesystem::path& archive, Compression compression) {
    auto impl = std::make_unique<Impl>();
    KV_TRY_STATUS(impl->file.open(archive));
    if (compression == Compression::zstd) {
        impl->decoder = std::make_unique<ZstdDecoder>(impl->file);
    } else {
        impl->decoder = std::make_unique<GzipDecoder>(impl->file);
    }
    return std::unique_ptr<TarReader>(new TarReader(std::move(impl)));
}

Result<std::optional<TarEntry>> TarReader::next() {
    Impl& s = *impl_;
    if (s.ended) return std::optional<TarEntry>();
    KV_TRY_STATUS(s.skip(s.remaining + s.padding));
    s.remaining = 0;
    s.padding = 0;

    std::optional<std::string> long_name;
    std::optional<std::string> pax_name;
    for (;;) {
        std::array<unsigned char, block_size> header{};
        KV_TRY(const std::size_t got, s.decoder->read(reinterpret_cast<char*>(header.data()), header.size()));
        if (got == 0 && !long_name && !pax_name) {
            // A stream that stops at a block boundary reads as the end, as tar
            // itself reads it.
            s.ended = true;
            return std::optional<TarEntry>();
        }
        if (got != block_size) return invalid("tar archive is truncated");
        if (std::all_of(header.begin(), header.end(), [](unsigned char c) { return c == 0; })) {
            if (long_name || pax_name) return invalid("tar extended header has no entry");
            s.ended = true;
            return std::optional<TarEntry>();
        }
        if (!checksum_matches(header.data())) return invalid("tar header checksum mismatch");
        const auto size = numeric_field(header.data() + 124, 12);
        if (!size) return invalid("tar header size is malformed");
        const char type = static_cast<char>(header[156]);
        const char* raw = reinterpret_cast<const char*>(header.data());

        if (type == 'L') {
            KV_TRY(std::string name, s.read_payload(*size, max_long_name));
            while (!name.empty() && name.back() == '\0') name.pop_back();
            long_name = std::move(name);
            continue;
        }
        if (type == 'K') {
            // The long target of a link: the link itself is refused by the caller.
            KV_TRY(std::string ignored, s.read_payload(*size, max_long_name));
            continue;
        }
        if (type == 'x') {
            KV_TRY(const std::string records, s.read_payload(*size, max_pax_header));
            KV_TRY(auto path, pax_path(records));
            if (path) pax_name = std::move(path);
            continue;
        }
        if (type == 'g') {
            KV_TRY(const std::string ignored, s.read_payload(*size, max_pax_header));
            continue;
        }

        TarEntry entry;
        entry.size = *size;
        entry.mode = static_cast<std::uint32_t>(numeric_field(header.data() + 100, 8).value_or(0) & 07777);
        if (pax_name) {
            entry.path = std::move(*pax_name);
        } else if (long_name) {
            entry.path = std::move(*long_name);
        } else {
            entry.path = field(raw, 100);
            // The POSIX ustar magic; GNU's "ustar  " keeps other data there.
            if (std::memcmp(raw + 257, "ustar\0", 6) == 0) {
                const std::string prefix = field(raw + 345, 155);
                if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
            }
        }
        switch (type) {
            case '0':
            case '\0':
            case '7': entry.type = TarEntryType::file; break;
            case '5': entry.type = TarEntryType::directory; break;
            case '1': entry.type = TarEntryType::hardlink; break;
            case '2': entry.type = TarEntryType::symlink; break;
            default: entry.type = TarEntryType::other; break;
        }
        // Links and devices carry no data in practice, but a header may say
        // otherwise: skipping by the header keeps the walk in step.
        s.remaining = entry.size;
        s.padding = (block_size - entry.size % block_size) % block_size;
        return std::optional<TarEntry>(std::move(entry));
    }
}

Result<std::size_t> TarReader::read(char* out, std::size_t size) {
    Impl& s = *impl_;
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size, s.remaining));
    if (step == 0) return std::size_t{0};
    KV_TRY_STATUS(s.read_exact(out, step));
    s.remaining -= step;
    return step;
}

std::optional<std::vector<std::string>> pack_path_components(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || !text::is_valid_utf8(path)) return std::nullopt;
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto stop = path.find_first_of("/\\", start);
        const std::string_view part = path.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
        if (part == "..") return std::nullopt;
        if (parts.empty() && part.size() >= 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
            return std::nullopt;  // a drive prefix
        }
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (stop == std::string_view::npos) break;
        start = stop + 1;
    }
    return parts;
}

std::string normalized_pack_path(const std::vector<std::string>& components) {
    std::string out;
    for (const auto& part : components) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

}  // namespace korvanel::tts::installer
