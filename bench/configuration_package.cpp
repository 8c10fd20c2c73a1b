// Export and preview of a configuration package near the 256 MiB ceiling,
// timed against a floor measured in the same run over the same bytes: one
// SHA-256 pass, one deflate pass and one AES-256-GCM pass, which is the
// least any sealed, checked archive of them must cost. Peak RSS is given as
// a multiple of the asset bytes.
//
//   korvanel_configuration_bench [MiB of assets, default 240]
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "configuration_package/configuration_package.h"
#include "core/crypto.h"

namespace cp = korvanel::configuration_package;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Random bytes do not compress: the archive is as large as the assets.
std::string font_file(std::size_t size, std::mt19937_64& random) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto v = random();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    bytes.replace(0, 4, "wOF2");
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 240;
    constexpr std::size_t kFileBytes = 32u << 20;
    std::mt19937_64 random(42);
    cp::ConfigurationPackage package;
    package.manifest.created_at = "2026-01-02T03:04:05+00:00";
    package.snapshot.timer_rule = {{"vndPerUnit", "10000"}, {"secondsPerUnit", 60}};
    std::size_t total = 0;
    for (int i = 0; total < (mib << 20); ++i) {
        const std::size_t size = std::min(kFileBytes, (mib << 20) - total);
        if (!cp::add_asset(package, "fonts/f" + std::to_string(i) + ".woff2", font_file(size, random)).ok()) return 1;
        total += size;
    }
    const long rss_assets = peak_rss_kib();

    auto export_start = Clock::now();
    auto file = cp::write_package(package, "12345678");
    const double exported = seconds_since(export_start);
    if (!file.ok()) {
        std::fprintf(stderr, "write failed: %s\n", file.error().message().c_str());
        return 1;
    }
    auto read_start = Clock::now();
    auto read = cp::read_package(*file, "12345678");
    const double previewed = seconds_since(read_start);
    if (!read.ok()) {
        std::fprintf(stderr, "read failed: %s\n", read.error().message().c_str());
        return 1;
    }
    const long rss_package = peak_rss_kib();
    file->clear();
    file->shrink_to_fit();
    read->assets.clear();

    // The floor over the same bytes, after the package so its copies do not
    // count in the package's peak.
    auto floor_start = Clock::now();
    std::string all;
    all.reserve(total);
    for (const auto& [path, bytes] : package.assets) all += bytes;
    const auto digest = korvanel::crypto::sha256_hex(all);
    uLongf packed_size = compressBound(static_cast<uLong>(all.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(all.data()),
              all.size(), Z_DEFAULT_COMPRESSION);
    auto sealed = korvanel::crypto::aes256gcm_seal(std::string(32, 'k'), all);
    const double floor = seconds_since(floor_start);
    if (!sealed.ok() || digest.empty()) return 1;
    all.clear();
    all.shrink_to_fit();
    packed.clear();
    packed.shrink_to_fit();

    const double asset_mib = double(total) / (1 << 20);
    std::printf("assets %.0f MiB in %zu files, sealed %.1f MiB\n", asset_mib, package.assets.size(),
                double(sealed->ciphertext.size()) / (1 << 20));
    std::printf("floor (sha256 + deflate + aes-gcm) %.2f s\n", floor);
    std::printf("export (write_package) %.2f s = %.2fx floor\n", exported, exported / floor);
    std::printf("preview (read_package) %.2f s = %.2fx floor\n", previewed, previewed / floor);
    std::printf("peak RSS through export and preview %.0f MiB = %.2fx assets (assets alone %.2fx)\n",
                double(rss_package) / 1024, double(rss_package) / 1024 / asset_mib,
                double(rss_assets) / 1024 / asset_mib);
    return 0;
}
