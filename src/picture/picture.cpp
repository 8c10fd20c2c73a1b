#include "picture/picture.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

namespace korvanel::picture {

namespace {


enum class Format { png, jpeg, gif, webp, unknown };

Format recognise(std::string_view b) {
    auto starts = [&](std::string_view sig, std::size_t at = 0) { return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig; };
    if (starts("\x89PNG\r\n\x1a\n")) return Format::png;
    if (starts("\xff\xd8\xff")) return Format::jpeg;
    if (starts("GIF87a") || starts("GIF89a")) return Format::gif;
    if (starts("RIFF") && starts("WEBP", 8)) return Format::webp;
    return Format::unknown;
}

// Every decoder reports its dimensions first; nothing is allocated for
// pixels before they pass.
// The limits of the decode running on this thread (one decode at a time per
// thread; the decoders below are plain functions called from one place).
thread_local DecodeLimits current_limits;

// Set when the decode running on this thread stopped at a limit rather than
// at damaged data: a whole picture that is too large is not a broken one.
thread_local bool over_limits = false;

// Puts limits in force for one decode on this thread, and the earlier ones
// back after it.
class LimitsInForce {
public:
    explicit LimitsInForce(const DecodeLimits& limits) : saved_(current_limits), saved_over_(over_limits) {
        current_limits = limits;
        over_limits = false;
    }
    ~LimitsInForce() {
        current_limits = saved_;
        over_limits = saved_over_;
    }
    LimitsInForce(const LimitsInForce&) = delete;
    LimitsInForce& operator=(const LimitsInForce&) = delete;

private:
    DecodeLimits saved_;
    bool saved_over_;
};

// Marks the decode as stopped by a limit; always false, for the callers' returns.
bool beyond_limits() {
    over_limits = true;
    return false;
}

bool dimensions_fit(std::uint64_t w, std::uint64_t h) {
    const auto& l = current_limits;
    return (w <= l.max_side && h <= l.max_side && w * h * 4 <= l.max_decoded_bytes) || beyond_limits();
}

// ---- PNG ----
struct PngRead {
    std::string_view data;
    std::size_t at = 0;
};
void png_read_fn(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
    if (r->data.size() - r->at < n) png_error(png, "truncated");
    std::memcpy(out, r->data.data() + r->at, n);
    r->at += n;
}
void png_error_fn(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void png_warn_fn(png_structp, png_const_charp) {}

// Only plain pointers cross the setjmp: a longjmp out of libpng skips
// destructors and may clobber locals changed after it.
// Reads the whole image into `out`; without `out` (the complete check), row
// after row into `row`, keeping nothing.
bool read_png(png_structp png, png_infop info, PngRead* reader, Rgba* out, std::vector<png_bytep>* rows,
              std::vector<png_byte>* row) {
    if (setjmp(png_jmpbuf(png))) return false;
    // libpng's own dimension limits would fail a large header as damaged
    // data; the limits are checked right after the header instead, before
    // any row is allocated.
    png_set_user_limits(png, PNG_USER_WIDTH_MAX, PNG_USER_HEIGHT_MAX);
    png_set_read_fn(png, reader, png_read_fn);
    png_read_info(png, info);
    const auto w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (!dimensions_fit(w, h)) return false;
    if (out == nullptr) {
        const int passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        row->resize(png_get_rowbytes(png, info));
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, row->data(), nullptr);
        }
        // What follows the image data (IEND among it) is not read: a browser
        // draws the picture without it.
        return true;
    }
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out->width = w;
    out->height = h;
    out->pixels.resize(std::size_t(w) * h * 4);
    rows->resize(h);
    for (std::uint32_t y = 0; y < h; ++y) (*rows)[y] = out->pixels.data() + std::size_t(y) * w * 4;
    png_read_image(png, rows->data());
    return true;
}

bool png_reads(std::string_view bytes, Rgba* out) {
    // The canvas is told by the header chunk, which is always first: a
    // picture too large is known as such even when the rest is missing.
    if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
        auto be32 = [&](std::size_t at) {
            std::uint32_t v = 0;
            for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
            return v;
        };
        if (!dimensions_fit(be32(16), be32(20))) return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_fn, png_warn_fn);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows;
    std::vector<png_byte> row;
    PngRead reader{bytes};
    const bool ok = info && read_png(png, info, &reader, out, &rows, &row);
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return ok;
}

Result<Rgba> decode_png(std::string_view bytes) {
    Rgba out;
    if (!png_reads(bytes, &out)) return Error::coded("image_decode_failed");
    return out;
}

// ---- JPEG ----
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    // The data ended before the picture did: the library fills in the rest
    // and only warns.
    bool cut_short = false;
};
void jpeg_exit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}
void jpeg_note_cut(j_common_ptr info, int level) {
    if (level == -1 && info->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegError*>(info->err)->cut_short = true;
}

// Reads the whole image into `out`; without `out` (the complete check), line
// after line into `row`, keeping nothing, and data that ends before the
// picture does fails.
bool read_jpeg(jpeg_decompress_struct* info, JpegError* err, std::string_view* bytes, Rgba* out,
               std::vector<unsigned char>* row) {
    if (setjmp(err->jump)) return false;
    jpeg_create_decompress(info);
    jpeg_mem_src(info, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    jpeg_read_header(info, TRUE);
    if (!dimensions_fit(info->image_width, info->image_height)) return false;
    if (out != nullptr) info->out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(info);
    if (out != nullptr) {
        out->width = info->output_width;
        out->height = info->output_height;
        out->pixels.resize(std::size_t(out->width) * out->height * 4);
    } else {
        row->resize(std::size_t(info->output_width) * std::size_t(info->output_components));
    }
    while (info->output_scanline < info->output_height && !err->cut_short) {
        unsigned char* line = out != nullptr
                                  ? out->pixels.data() + std::size_t(info->output_scanline) * out->width * 4
                                  : row->data();
        jpeg_read_scanlines(info, &line, 1);
    }
    if (err->cut_short) return false;
    jpeg_finish_decompress(info);
    return !err->cut_short;
}

bool jpeg_reads(std::string_view bytes, Rgba* out) {
    jpeg_decompress_struct info{};
    JpegError err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_exit;
    err.mgr.emit_message = out != nullptr ? jpeg_quiet : jpeg_note_cut;
    std::vector<unsigned char> row;
    const bool ok = read_jpeg(&info, &err, &bytes, out, &row);
    jpeg_destroy_decompress(&info);
    return ok;
}

Result<Rgba> decode_jpeg(std::string_view bytes) {
    Rgba out;
    if (!jpeg_reads(bytes, &out)) return Error::coded("image_decode_failed");
    return out;
}

// ---- GIF (the first frame) ----
struct GifRead {
    std::string_view data;
    std::size_t at = 0;
};
int gif_read_fn(GifFileType* gif, GifByteType* out, int n) {
    auto* r = static_cast<GifRead*>(gif->UserData);
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), r->data.size() - r->at);
    std::memcpy(out, r->data.data() + r->at, take);
    r->at += take;
    return static_cast<int>(take);
}

Result<Rgba> decode_gif(std::string_view bytes) {
    GifRead reader{bytes};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, gif_read_fn, &error);
    if (!gif) return Error::coded("image_decode_failed");
    struct Closer {
        GifFileType* g;
        ~Closer() { int e = 0; DGifCloseFile(g, &e); }
    } closer{gif};
    const std::uint64_t w = gif->SWidth, h = gif->SHeight;
    if (!dimensions_fit(w, h)) return Error::coded("image_decode_failed");
    Rgba out;
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    // Reads records up to the first image only: DGifSlurp would decode every
    // frame before any of them is checked.
    int transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Error::coded("image_decode_failed");
        if (type == TERMINATE_RECORD_TYPE) return Error::coded("image_decode_failed");
        if (type == EXTENSION_RECORD_TYPE) {
            int ext_code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return Error::coded("image_decode_failed");
            while (ext) {
                if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return Error::coded("image_decode_failed");
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return Error::coded("image_decode_failed");
        const auto& d = gif->Image;
        if (d.Left < 0 || d.Top < 0 || d.Width <= 0 || d.Height <= 0 || std::uint64_t(d.Left) + d.Width > w ||
            std::uint64_t(d.Top) + d.Height > h) {
            return Error::coded("image_decode_failed");
        }
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        if (!map) return Error::coded("image_decode_failed");
        std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
        out.pixels.assign(std::size_t(w) * h * 4, 0);
        auto put_row = [&](int y) {
            for (int x = 0; x < d.Width; ++x) {
                const int index = line[static_cast<std::size_t>(x)];
                if (index == transparent || index >= map->ColorCount) continue;
                auto* p = &out.pixels[(std::size_t(d.Top + y) * w + std::size_t(d.Left + x)) * 4];
                p[0] = map->Colors[index].Red, p[1] = map->Colors[index].Green, p[2] = map->Colors[index].Blue;
                p[3] = 255;
            }
        };
        if (d.Interlace) {
            constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) {
                    if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return Error::coded("image_decode_failed");
                    put_row(y);
                }
            }
        } else {
            for (int y = 0; y < d.Height; ++y) {
                if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return Error::coded("image_decode_failed");
                put_row(y);
            }
        }
        return out;
    }
}

// ---- WebP ----
Result<Rgba> decode_webp(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int w = 0, h = 0;
    if (!WebPGetInfo(data, bytes.size(), &w, &h)) return Error::coded("image_decode_failed");
    if (w < 0 || h < 0 || !dimensions_fit(std::uint64_t(w), std::uint64_t(h))) return Error::coded("image_decode_failed");
    Rgba out;
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.pixels.resize(std::size_t(w) * h * 4);
    if (!WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), w * 4)) {
        return Error::coded("image_decode_failed");
    }
    return out;
}

// ---- The complete check: every row of every frame, nothing kept ----

// An animation of more frames is refused: the GIF reader keeps a record of
// every frame it has seen.
constexpr std::size_t kMaxFrames = 100'000;

bool check_gif(std::string_view bytes) {
    GifRead reader{bytes};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, gif_read_fn, &error);
    if (!gif) return false;
    struct Closer {
        GifFileType* g;
        ~Closer() { int e = 0; DGifCloseFile(g, &e); }
    } closer{gif};
    if (gif->SWidth <= 0 || gif->SHeight <= 0) return false;
    if (!dimensions_fit(std::uint64_t(gif->SWidth), std::uint64_t(gif->SHeight))) return false;
    std::size_t frames = 0;
    std::uint64_t pixels = 0;
    std::vector<GifPixelType> line;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            // A file that ends after a whole frame, only its trailer missing,
            // still draws.
            return frames > 0 && reader.at == bytes.size();
        }
        if (type == TERMINATE_RECORD_TYPE) return frames > 0;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return false;
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return false;
            }
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
        const auto& d = gif->Image;
        // A frame reaching past the canvas is clipped when it is drawn, as
        // the browser does; one without colours cannot be drawn at all.
        if (d.Width <= 0 || d.Height <= 0 || (!d.ColorMap && !gif->SColorMap)) return false;
        if (std::uint64_t(d.Width) > current_limits.max_side || std::uint64_t(d.Height) > current_limits.max_side) {
            return beyond_limits();
        }
        pixels += std::uint64_t(d.Width) * std::uint64_t(d.Height);
        if (++frames > kMaxFrames || pixels > current_limits.max_animation_pixels) return beyond_limits();
        line.resize(static_cast<std::size_t>(d.Width));
        for (int y = 0; y < d.Height; ++y) {
            if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return false;
        }
    }
}

// One still WebP decoded whole, to YUV (about half the memory of RGBA);
// `width` and `height`, when given, are what its frame header promised.
bool check_still_webp(std::string_view bytes, std::uint32_t width = 0, std::uint32_t height = 0) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return false;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK || config.input.has_animation) return false;
    const int w = config.input.width, h = config.input.height;
    if (w <= 0 || h <= 0 || !dimensions_fit(std::uint64_t(w), std::uint64_t(h))) return false;
    if (width != 0 && (std::uint32_t(w) != width || std::uint32_t(h) != height)) return false;
    config.output.colorspace = config.input.has_alpha ? MODE_YUVA : MODE_YUV;
    const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    return status == VP8_STATUS_OK;
}

std::uint32_t le24(std::string_view b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16;
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    return le24(b, at) | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_le24(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 3; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The chunks of a RIFF body from `at` to `end`, each with its header and
// padding; false when one runs past the end.
template <class Visit>
bool for_each_chunk(std::string_view b, std::size_t at, std::size_t end, Visit visit) {
    while (at < end) {
        if (end - at < 8) return false;
        const std::uint32_t size = le32(b, at + 4);
        if (size > end - at - 8) return false;
        const std::size_t whole = std::min<std::size_t>(8 + std::size_t(size) + (size & 1), end - at);
        if (!visit(b.substr(at, 4), b.substr(at, whole))) return false;
        at += whole;
    }
    return true;
}

// One frame of an animated WebP (the body of an ANMF chunk), decoded as the
// still picture its ALPH and VP8 (or VP8L) chunks make.
bool check_webp_frame(std::string_view frame, std::uint32_t canvas_w, std::uint32_t canvas_h) {
    if (frame.size() < 16) return false;
    const std::uint64_t x = 2ull * le24(frame, 0), y = 2ull * le24(frame, 3);
    const std::uint32_t w = 1 + le24(frame, 6), h = 1 + le24(frame, 9);
    if (x + w > canvas_w || y + h > canvas_h) return false;
    std::string_view alpha, image;
    const bool walked = for_each_chunk(frame, 16, frame.size(), [&](std::string_view id, std::string_view chunk) {
        if (id == "ALPH" && image.empty()) alpha = chunk;
        if ((id == "VP8 " || id == "VP8L") && image.empty()) image = chunk;
        return true;
    });
    if (!walked || image.empty()) return false;
    std::string still = "RIFF";
    const bool lossy_with_alpha = image.substr(0, 4) == "VP8 " && !alpha.empty();
    put_le32(still, static_cast<std::uint32_t>(4 + (lossy_with_alpha ? 18 + alpha.size() : 0) + image.size()));
    still += "WEBP";
    if (lossy_with_alpha) {
        still += "VP8X";
        put_le32(still, 10);
        still += std::string("\x10\0\0\0", 4);
        put_le24(still, w - 1);
        put_le24(still, h - 1);
        still += alpha;
    }
    still += image;
    return check_still_webp(still, w, h);
}

bool check_webp(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return false;
    if (!features.has_animation) return check_still_webp(bytes);
    // An animation: every ANMF frame in its turn. The container must be
    // whole, its canvas within the limits.
    const std::uint64_t riff_end = 8ull + le32(bytes, 4);
    if (riff_end > bytes.size() || riff_end < 12) return false;
    if (features.width <= 0 || features.height <= 0 ||
        !dimensions_fit(std::uint64_t(features.width), std::uint64_t(features.height))) {
        return false;
    }
    const auto canvas_w = static_cast<std::uint32_t>(features.width);
    const auto canvas_h = static_cast<std::uint32_t>(features.height);
    std::size_t frames = 0;
    std::uint64_t pixels = 0;
    auto frame = [&](std::string_view id, std::string_view chunk) {
        if (id != "ANMF") return true;
        const std::string_view body = chunk.substr(8, std::min<std::size_t>(le32(chunk, 4), chunk.size() - 8));
        if (body.size() < 16) return false;
        pixels += std::uint64_t(1 + le24(body, 6)) * (1 + le24(body, 9));
        if (++frames > kMaxFrames || pixels > current_limits.max_animation_pixels) return beyond_limits();
        return check_webp_frame(body, canvas_w, canvas_h);
    };
    return for_each_chunk(bytes, 12, static_cast<std::size_t>(riff_end), frame) && frames > 0;
}

void png_write_fn(png_structp png, png_bytep data, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void png_flush_fn(png_structp) {}

}  // namespace

Result<Rgba> decode_rgba(std::string_view bytes) { return decode_rgba(bytes, DecodeLimits{}); }

Result<Rgba> decode_rgba(std::string_view bytes, const DecodeLimits& limits) {
    if (bytes.size() > limits.max_bytes) return Error::coded("image_too_large");
    const LimitsInForce in_force(limits);
    Result<Rgba> image = Error::coded("image_format_invalid");
    switch (recognise(bytes)) {
        case Format::png: image = decode_png(bytes); break;
        case Format::jpeg: image = decode_jpeg(bytes); break;
        case Format::gif: image = decode_gif(bytes); break;
        case Format::webp: image = decode_webp(bytes); break;
        case Format::unknown: break;
    }
    if (!image.ok() && over_limits) return Error::coded(kDimensionsTooLarge);
    if (image.ok() && (image->width == 0 || image->height == 0)) return Error::coded("image_dimensions_invalid");
    return image;
}

Status check_picture(std::string_view bytes, const DecodeLimits& limits) {
    if (bytes.size() > limits.max_bytes) return Error::coded("image_too_large");
    const LimitsInForce in_force(limits);
    bool whole = false;
    switch (recognise(bytes)) {
        case Format::png: whole = png_reads(bytes, nullptr); break;
        case Format::jpeg: whole = jpeg_reads(bytes, nullptr); break;
        case Format::gif: whole = check_gif(bytes); break;
        case Format::webp: whole = check_webp(bytes); break;
        case Format::unknown: return Error::coded("image_format_invalid");
    }
    if (!whole) return Error::coded(over_limits ? kDimensionsTooLarge : "image_decode_failed");
    return ok_status();
}

namespace {
bool write_png(png_structp png, png_infop info, const Rgba* image, png_bytep* rows, std::string* out) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, png_write_fn, png_flush_fn);
    png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A middle level: throws are encoded on the way to the page, where speed
    // matters more than the last percent of size.
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}
}  // namespace

Result<ImageBytes> encode_png(const Rgba& image) {
    if (image.pixels.size() != std::size_t(image.width) * image.height * 4 || image.width == 0 || image.height == 0) {
        return Error("png_encode_failed", "the pixel buffer does not match its dimensions");
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_fn, png_warn_fn);
    if (!png) return Error("png_encode_failed", "png_create_write_struct failed");
    png_infop info = png_create_info_struct(png);
    auto out = std::make_shared<std::string>();
    std::vector<png_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t(y) * image.width * 4);
    }
    const bool ok = info && write_png(png, info, &image, rows.data(), out.get());
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (!ok) return Error("png_encode_failed", "the PNG encoder failed");
    if (out->size() > kMaxImageBytes) return Error::coded("image_too_large");
    return ImageBytes(std::move(out));
}

}  // namespace korvanel::picture
