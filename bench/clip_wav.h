// A canonical 44-byte-header 16-bit PCM WAV of interleaved samples, as the
// clip decode worker writes a clip for the local scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvanel::bench {

inline std::string clip_wav(const std::vector<std::int16_t>& interleaved, std::uint32_t rate, std::uint16_t channels) {
    const auto data = static_cast<std::uint32_t>(interleaved.size() * 2);
    std::string s = "RIFF";
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto put16 = [&](std::uint16_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    };
    put32(36 + data);
    s += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(channels);
    put32(rate);
    put32(rate * channels * 2);
    put16(static_cast<std::uint16_t>(channels * 2));
    put16(16);
    s += "data";
    put32(data);
    s.reserve(s.size() + data);
    for (std::int16_t v : interleaved) put16(static_cast<std::uint16_t>(v));
    return s;
}

}  // namespace korvanel::bench
