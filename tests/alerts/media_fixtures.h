// Media files made in code for the alert media tests: just enough bytes for
// the content tests of the library (signatures, RIFF chunks, MPEG frames).
#pragma once

#include <cstdint>
#include <string>

#include <zlib.h>

namespace korvanel::testing::media {

inline std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

inline std::string jpeg(std::size_t size = 64) {
    std::string s = "\xFF\xD8\xFF\xE0";
    s.resize(size, 'j');
    return s;
}

inline std::string png(std::size_t size = 64) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    s.resize(size, 'p');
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

}  // namespace korvanel::testing::media
