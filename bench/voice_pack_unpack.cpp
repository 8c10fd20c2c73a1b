// Unpacking a voice pack of about 500 MiB (tar over zstd, manifest first,
// every file's size and SHA-256 checked while it is written) beside
// `tar --zstd -xf` of the same archive in the same run. Printed: both times
// (best of the runs), their ratio and the bench's peak resident memory
// above what it held before the first unpack.
//
//   korvanel_voice_pack_unpack [MiB] [runs]
#include <sys/resource.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "tts/installer/voice_pack.h"
#include "tts/provenance.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Asset {
    std::string path;
    std::uint64_t bytes;
    std::uint32_t seed;
    std::string sha256;
};

// Weights barely compress: pseudo-random bytes in 1 MiB blocks.
template <typename Sink>
void generate(const Asset& a, Sink&& sink) {
    std::mt19937_64 rng(a.seed);
    std::string block(1 << 20, '\0');
    for (std::uint64_t left = a.bytes; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(block.data() + i, &v, 8);
        }
        sink(std::string_view(block.data(), n));
        left -= n;
    }
}

std::string header(const std::string& name, std::uint64_t size) {
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), name.size());
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    h[156] = '0';
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    return h;
}

class ZstdFile {
public:
    explicit ZstdFile(const fs::path& p) : out_(p, std::ios::binary), cctx_(ZSTD_createCCtx()), buf_(ZSTD_CStreamOutSize(), '\0') {
        ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 3);
    }
    ~ZstdFile() { ZSTD_freeCCtx(cctx_); }
    void write(std::string_view data, ZSTD_EndDirective mode = ZSTD_e_continue) {
        ZSTD_inBuffer in{data.data(), data.size(), 0};
        for (;;) {
            ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
            const std::size_t left = ZSTD_compressStream2(cctx_, &o, &in, mode);
            out_.write(buf_.data(), static_cast<std::streamsize>(o.pos));
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
        }
    }

private:
    std::ofstream out_;
    ZSTD_CCtx* cctx_;
    std::string buf_;
};

long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace korvanel;
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 2;
    const fs::path dir = fs::temp_directory_path() / ("korvanel-voice-pack-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<Asset> assets = {{"base/content.onnx", mib / 5 << 20, 1, ""},
                                 {"base/pitch.onnx", mib / 5 << 20, 2, ""},
                                 {"voices/all.onnx", (mib - 2 * (mib / 5)) << 20, 3, ""}};
    for (auto& a : assets) {
        crypto::Sha256 h;
        generate(a, [&](std::string_view b) { h.update(b); });
        a.sha256 = h.finish_hex();
    }
    auto row = [](const Asset& a) { return Json{{"path", a.path}, {"bytes", a.bytes}, {"sha256", a.sha256}}; };
    Json m = {{"schemaVersion", 1}, {"revision", "bench-1"}, {"pitchMethod", "rmvpe"}, {"content", row(assets[0])},
              {"pitch", row(assets[1])}, {"models", {{"all", row(assets[2])}}}, {"voices", Json::object()}};
    for (const auto& [key, v] : tts::load_vocal_provenance().rvc_voices)
        m["voices"][key] = {{"model", "all"}, {"speakerId", v.speaker_id}, {"protect", v.protect}};
    const std::string manifest = m.dump();
    const fs::path archive = dir / "Korvanel-AI-Vocal-Engine-Voices.tar.zst";
    {
        ZstdFile z(archive);
        z.write(header("manifest.json", manifest.size()) + manifest + std::string((512 - manifest.size() % 512) % 512, '\0'));
        for (const auto& a : assets) {
            z.write(header(a.path, a.bytes));
            generate(a, [&](std::string_view b) { z.write(b); });
        }
        z.write(std::string(1024, '\0'), ZSTD_e_end);
    }
    std::printf("archive: %.1f MiB compressed, %llu MiB of files\n", double(fs::file_size(archive)) / (1 << 20),
                static_cast<unsigned long long>(mib));

    const long idle = peak_kib();
    double ours = 1e30, floor = 1e30;
    for (int r = 0; r < runs; ++r) {
        const fs::path engine = dir / "engine";
        fs::remove_all(engine);
        fs::create_directories(engine);
        const auto t0 = Clock::now();
        auto installed = tts::installer::install_voice_pack_archive(archive, engine);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!installed.ok()) {
            std::fprintf(stderr, "unpack failed: %s\n", installed.error().full_text().c_str());
            return 1;
        }
        ours = std::min(ours, s);

        const fs::path out = dir / "tar-out";
        fs::remove_all(out);
        fs::create_directories(out);
        const std::string cmd = "tar --zstd -xf " + archive.string() + " -C " + out.string();
        const auto t1 = Clock::now();
        if (std::system(cmd.c_str()) != 0) return 1;
        floor = std::min(floor, std::chrono::duration<double>(Clock::now() - t1).count());
        std::printf("run %d: install_voice_pack %.2f s, tar --zstd -xf %.2f s\n", r + 1, s,
                    std::chrono::duration<double>(Clock::now() - t1).count());
    }
    std::printf("best: install_voice_pack %.2f s, tar %.2f s, ratio %.2f\n", ours, floor, ours / floor);
    std::printf("peak resident memory above idle: %.1f MiB (idle %.1f MiB)\n", double(peak_kib() - idle) / 1024,
                double(idle) / 1024);
    fs::remove_all(dir);
    return 0;
}
