#include "tts/postfilter/postfilter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <system_error>
#include <vector>

#include "core/ids.h"
#include "platform/atomic_file.h"
#include "tts/provenance.h"

namespace korvanel::tts::postfilter {

namespace {

struct Band {
    double centre_hz;
    double q;
};

constexpr Band kBands[12] = {{80, 0.72},   {125, 0.78},  {200, 0.84},  {315, 0.90},  {500, 0.96},   {800, 1.02},
                             {1250, 1.04}, {2000, 1.04}, {3150, 1.02}, {5000, 0.96}, {8000, 0.88}, {12500, 0.78}};


Error os_error(std::string code, int number, const std::filesystem::path& path) {
    Error cause = Error("os_error", path.string() + ": " + std::strerror(number)).with_os_code(number);
    return Error::coded(code).with_cause(std::move(cause));
}

std::uint32_t le32(const std::string& b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

// The data range of an accepted WAV, or the reason it is not accepted.
Result<std::pair<std::size_t, std::size_t>> find_samples(const std::string& b) {
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return Error::coded("vieneu_postfilter_wave_header_invalid");
    if (b.size() < 20) return Error::coded("vieneu_postfilter_wave_format_unsupported");
    bool accepted = false;
    std::optional<std::pair<std::size_t, std::size_t>> data;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string_view id(b.data() + at, 4);
        const std::uint64_t size = le32(b, at + 4);
        const std::uint64_t start = at + 8;
        if (start + size > b.size()) return Error::coded("vieneu_postfilter_wave_chunk_invalid");
        if (id == "fmt " && size >= 16) {
            accepted = le16(b, start) == 1 && le16(b, start + 2) == 1 && le32(b, start + 4) == sample_rate &&
                       le16(b, start + 14) == 16;
        } else if (id == "data") {
            data = std::make_pair(std::size_t(start), std::size_t(size));
        }
        at = std::size_t(start + size + (size & 1));
    }
    if (!accepted) return Error::coded("vieneu_postfilter_wave_format_unsupported");
    if (!data) return Error::coded("vieneu_postfilter_wave_data_missing");
    if (data->second % 2 != 0) return Error::coded("vieneu_postfilter_wave_data_invalid");
    return *data;
}

}  // namespace

std::optional<PostFilter> design(std::string_view voice_id) {
    const auto& profiles = load_vocal_provenance().postify_profiles;
    const auto it = profiles.find(std::string(voice_id));
    if (it == profiles.end()) return std::nullopt;
    const auto& profile = it->second;
    PostFilter f;
    for (std::size_t i = 0; i < std::size(kBands); ++i) {
        const double g = profile.gains_db[i] * profile.strength;
        const double a = std::pow(10.0, g / 40.0);
        const double w0 = 2.0 * std::numbers::pi * kBands[i].centre_hz / double(sample_rate);
        const double alpha = std::sin(w0) / (2.0 * kBands[i].q);
        const double a0 = 1.0 + alpha / a;
        Biquad& s = f.sections[i];
        s.b0 = (1.0 + alpha * a) / a0;
        s.b1 = -2.0 * std::cos(w0) / a0;
        s.b2 = (1.0 - alpha * a) / a0;
        s.a1 = -2.0 * std::cos(w0) / a0;
        s.a2 = (1.0 - alpha / a) / a0;
    }
    f.makeup = float(std::pow(10.0, profile.makeup_db * profile.strength / 20.0));
    return f;
}

void process(PostFilter& filter, std::span<float> samples) {
    float peak = 0.0f;
    for (float& sample : samples) {
        double x = sample;
        for (Biquad& s : filter.sections) {
            const double y = s.b0 * x + s.z1;
            s.z1 = s.b1 * x - s.a1 * y + s.z2;
            s.z2 = s.b2 * x - s.a2 * y;
            x = y;
        }
        sample = float(x) * filter.makeup;
        // A NaN compares false and is left out of the peak.
        if (std::fabs(sample) > peak) peak = std::fabs(sample);
    }
    if (peak > peak_ceiling) {
        const float scale = peak_ceiling / peak;
        for (float& sample : samples) sample *= scale;
    }
}

std::string to_pcm16(std::span<const float> samples) {
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Converting a NaN to an integer is undefined: it becomes silence.
        float x = std::isnan(samples[i]) ? 0.0f : samples[i];
        x = std::clamp(x, -1.0f, 32767.0f / 32768.0f);
        const double scaled = std::floor(double(x) * 32768.0);
        const auto v = std::int16_t(std::clamp(scaled, -32768.0, 32767.0));
        const auto u = std::uint16_t(v);
        out[2 * i] = char(u & 0xff);
        out[2 * i + 1] = char(u >> 8);
    }
    return out;
}

void from_pcm16(std::string_view bytes, std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto u = std::uint16_t(std::uint8_t(bytes[2 * i]) | std::uint8_t(bytes[2 * i + 1]) << 8);
        out[i] = float(std::int16_t(u)) * (1.0f / 32768.0f);
    }
}

Result<service::AudioStreamChunk> decode_pcm_chunk(PostFilter& filter, service::AudioStreamChunk chunk) {
    if (chunk.sample_rate != sample_rate) return chunk;
    auto bytes = base64_decode(chunk.pcm16);
    if (!bytes.ok()) {
        return Error("vieneu_postfilter_pcm_base64_invalid", "vieneu_postfilter_pcm_base64_invalid")
            .with_cause(bytes.error());
    }
    if (bytes->size() % 2 != 0) return Error::coded("vieneu_postfilter_pcm_length_invalid");
    std::vector<float> samples(bytes->size() / 2);
    from_pcm16(*bytes, samples);
    process(filter, samples);
    chunk.pcm16 = base64_encode(to_pcm16(samples));
    return chunk;
}

Status filter_wave_file(const std::filesystem::path& path, std::string_view voice_id) {
    auto filter = design(voice_id);
    if (!filter) return {};
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return os_error("vieneu_postfilter_wave_read_failed", errno, path);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return os_error("vieneu_postfilter_wave_read_failed", errno, path);
    }
    KV_TRY(auto range, find_samples(bytes));
    std::vector<float> samples(range.second / 2);
    from_pcm16(std::string_view(bytes).substr(range.first, range.second), samples);
    process(*filter, samples);
    const std::string pcm = to_pcm16(samples);
    std::memcpy(bytes.data() + range.first, pcm.data(), pcm.size());
    auto writer = platform::AtomicFileWriter::open(path, {.mode = 0644});
    if (!writer.ok()) return Error::coded("vieneu_postfilter_wave_write_failed").with_cause(writer.error());
    if (auto written = writer->write(bytes); !written.ok()) {
        return Error::coded("vieneu_postfilter_wave_write_failed").with_cause(written.error());
    }
    if (auto placed = writer->commit(); !placed.ok()) {
        return Error::coded("vieneu_postfilter_wave_replace_failed").with_cause(placed.error());
    }
    return {};
}

}  // namespace korvanel::tts::postfilter
