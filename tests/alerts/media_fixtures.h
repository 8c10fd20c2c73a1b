// Media files made in code for the alert media tests: whole pictures and
// sounds that decode (the library decodes every file it takes), shaped for
// the content tests (sizes, RIFF chunks, MPEG frames).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <zlib.h>

namespace korvanel::testing::media {

inline std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// A whole grey 8 x 8 JPEG (made by ffmpeg), padded after its end marker to
// `size` bytes when that is more: a decoder reads to the end marker only.
inline std::string jpeg(std::size_t size = 0) {
    std::string s(
    "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x02\x00\x00\x01\x00\x01\x00\x00\xff\xfe\x00\x10"
    "\x4c\x61\x76\x63\x35\x39\x2e\x33\x37\x2e\x31\x30\x30\x00\xff\xdb\x00\x43\x00\x08\x14\x14\x17\x14"
    "\x17\x1b\x1b\x1b\x1b\x1b\x1b\x20\x1e\x20\x21\x21\x21\x20\x20\x20\x20\x21\x21\x21\x24\x24\x24\x2a"
    "\x2a\x2a\x24\x24\x24\x21\x21\x24\x24\x28\x28\x2a\x2a\x2e\x2f\x2e\x2b\x2b\x2a\x2b\x2f\x2f\x32\x32"
    "\x32\x3c\x3c\x39\x39\x46\x46\x48\x56\x56\x67\xff\xc4\x00\x4a\x00\x01\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x11\x01\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xc0\x00\x11\x08\x00\x08\x00\x08"
    "\x03\x01\x22\x00\x02\x11\x00\x03\x11\x00\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00"
    "\x00\x0f\xff\xd9",
        220);
    if (size > s.size()) s.resize(size, '\0');
    return s;
}

inline std::string picture_png(std::uint32_t width);

// A whole PNG (picture_png), padded after its last chunk to `size` bytes
// when that is more.
inline std::string png(std::size_t size = 0) {
    std::string s = picture_png(16);
    if (size > s.size()) s.resize(size, '\0');
    return s;
}

inline std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return s;
}

// A whole grey PNG of `width` x 8 pixels, one that decodes (not only its
// signature): the upload route decodes every picture it takes.
inline std::string picture_png(std::uint32_t width = 16) {
    auto chunk = [](const std::string& type, const std::string& data) {
        const std::string typed = type + data;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
        return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(crc);
    };
    std::string rows;
    for (int y = 0; y < 8; ++y) rows += '\0' + std::string(width, static_cast<char>(40 + y * 20));
    std::string packed(compressBound(static_cast<uLong>(rows.size())), '\0');
    uLongf packed_size = static_cast<uLongf>(packed.size());
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
             static_cast<uLong>(rows.size()));
    packed.resize(packed_size);
    const std::string header = be32(width) + be32(8) + std::string("\x08\x00\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

// 8 kHz mono 8-bit PCM: 8 bytes a millisecond. Without `fmt` the chunk is left out.
inline std::string wav(std::uint32_t ms, bool fmt = true) {
    const std::string data(ms * 8, '\x80');
    std::string body = "WAVE";
    if (fmt) {
        body += "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(8000) + le32(8000) +
                std::string("\x01\x00\x08\x00", 4);
    }
    body += "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

// MPEG-1 Layer III, 128 kbit/s, 44.1 kHz: 417-byte frames of 1152 samples.
inline std::string mp3_frames(int count) {
    std::string frame("\xFF\xFB\x90\x00", 4);
    frame.resize(417, '\0');
    std::string out;
    for (int i = 0; i < count; ++i) out += frame;
    return out;
}

// An ID3 tag that declares `tag_size` bytes and itself holds two frames
// (which must not be counted), then `frames` real frames.
inline std::string mp3_with_id3(std::uint32_t tag_size, int frames) {
    std::string tag = "ID3\x04";
    tag += std::string("\x00\x00", 2);
    tag += static_cast<char>((tag_size >> 21) & 0x7F);
    tag += static_cast<char>((tag_size >> 14) & 0x7F);
    tag += static_cast<char>((tag_size >> 7) & 0x7F);
    tag += static_cast<char>(tag_size & 0x7F);
    std::string inside = mp3_frames(2);
    inside.resize(tag_size, '\0');
    return tag + inside + mp3_frames(frames);
}

// ---- Real files, made by ffmpeg and damaged the ways a streamer's files are ----

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `out` made by ffmpeg from `input` (its input options, a lavfi source) and
// `output` options, read back; empty when ffmpeg failed.
inline std::string made_by_ffmpeg(const std::filesystem::path& out, const std::string& input,
                                  const std::string& output = "") {
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + input + " " + output + " '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) return "";
    return read_file(out);
}

// Whether ffmpeg decodes the file from its start to its end without one error.
inline bool ffmpeg_decodes(const std::filesystem::path& file) {
    const std::string command =
        "ffmpeg -nostdin -loglevel quiet -xerror -err_detect explode -i '" + file.string() + "' -f null - 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// The first part of a file, as a copy that stopped early leaves it.
inline std::string cut(const std::string& bytes, double kept = 0.5) {
    return bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * kept));
}

// A PNG that declares a `width` x `height` canvas and holds nothing else.
inline std::string png_header_only(std::uint32_t width, std::uint32_t height) {
    const std::string typed = "IHDR" + be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + typed + be32(crc);
}

}  // namespace korvanel::testing::media
