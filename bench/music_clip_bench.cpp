// The clip decode worker's decoding of a long window beside ffmpeg writing
// the same window as raw 16-bit PCM, each in a fresh process: CPU time and
// peak resident memory from wait4. The worker's pages come from memory, so
// both sides read a local file's bytes and only decoding is compared.
//
//   korvanel_music_clip_bench FILE.m4a START_MS END_MS [ROUNDS]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "donation_music/audio/range_source/range_source.h"
#include "donation_music/clip_worker/decode_clip.h"

namespace {

using namespace korvanel;
using namespace korvanel::donation_music;

// The status is the raw wait status, not the exit code: on Linux a child that exits with 2 shows
// here as 512.
struct Run {
    double cpu_s = 0;
    long peak_kib = 0;
    int status = 0;
};

// Blocks until that one child ends. wait4 gives the usage of the child it reaps, so the figures of
// earlier rounds don't add up in later ones, as they would with getrusage over all children.
Run wait_child(pid_t pid) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    // User and system time together: 1.2 s user and 0.3 s system give 1.5.
    r.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.peak_kib = usage.ru_maxrss;
    r.status = status;
    return r;
}

// Runs in the forked child, and its result becomes the exit code: 0 when decoded, 2 when decoding
// failed, 3 when the source did not open.
int decode_in_child(const std::vector<std::uint8_t>& file, std::uint64_t start_ms, std::uint64_t end_ms) {
    // The fetch closure shares ownership of this copy, so the bytes live as long as the closure
    // does. The copy counts towards the worker's peak memory.
    auto data = std::make_shared<std::vector<std::uint8_t>>(file);
    auto stats = std::make_shared<audio::range_source::SourceStats>();
    audio::range_source::PageFetch fetch = [data, stats](std::uint64_t first, std::uint64_t last,
                                                         std::optional<std::uint64_t>) {
        audio::range_source::SourcePage page;
        // The last offset is inclusive and may lie past the end of the file: for bytes 900 to 1023
        // of a 1000-byte file, end is 1000 and the page holds 100 bytes.
        const std::uint64_t end = std::min<std::uint64_t>(last + 1, data->size());
        page.bytes.assign(data->begin() + static_cast<std::ptrdiff_t>(first), data->begin() + static_cast<std::ptrdiff_t>(end));
        page.total = data->size();
        stats->pages += 1;
        stats->fetched_bytes += page.bytes.size();
        return Result<audio::range_source::SourcePage>(std::move(page));
    };
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    audio::range_source::SourceLife life;
    // Shares the flag instead of moving it, because decode_clip still needs it after life has been
    // moved into the source.
    life.cancel = cancel;
    life.opened_at = std::chrono::steady_clock::now();
    life.expires_at = life.opened_at + std::chrono::seconds(60);
    auto source = audio::range_source::open_range_source(std::move(fetch), std::move(life), stats);
    if (!source.ok()) return 3;
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const ClipWindow window{start_ms, end_ms, end_ms - start_ms, false};
    Status done = clip_audio::decode::decode_clip(**source, window, *cancel, *stats, (*source)->total_bytes(), out);
    if (!done.ok()) {
        std::fprintf(stderr, "decode failed: %s\n", done.error().code().c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FILE.m4a START_MS END_MS [ROUNDS]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::uint64_t start_ms = std::stoull(argv[2]);
    const std::uint64_t end_ms = std::stoull(argv[3]);
    const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        const pid_t worker = ::fork();
        // _exit skips the stdio flush, so report lines still buffered from earlier rounds aren't
        // printed again by the child.
        if (worker == 0) ::_exit(decode_in_child(file, start_ms, end_ms));
        // The worker is reaped before ffmpeg starts, so the two never compete for the CPU.
        const Run ours = wait_child(worker);

        const std::string ss = std::to_string(start_ms / 1000.0);
        // ffmpeg's -t takes a duration, not an end time: 90500 to 120500 ms becomes -ss 90.500000
        // -t 30.000000.
        const std::string t = std::to_string((end_ms - start_ms) / 1000.0);
        const pid_t ff = ::fork();
        if (ff == 0) {
            ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-ss", ss.c_str(), "-t", t.c_str(),
                     "-i", argv[1], "-f", "s16le", "-y", "/dev/null", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const Run theirs = wait_child(ff);
        const double ratio = theirs.cpu_s > 0 ? ours.cpu_s / theirs.cpu_s : 0;
        ratios.push_back(ratio);
        std::printf("round %d: worker %.3f s CPU, peak %ld KiB (status %d); ffmpeg %.3f s CPU, peak %ld KiB; ratio %.2f\n",
                    round + 1, ours.cpu_s, ours.peak_kib, ours.status, theirs.cpu_s, theirs.peak_kib, theirs.status == 0 ? ratio : -1.0);
    }
    std::sort(ratios.begin(), ratios.end());
    // With an even number of rounds this is the upper of the two middle values: index 2 of 4.
    std::printf("median CPU ratio worker/ffmpeg: %.2f\n", ratios[ratios.size() / 2]);
    return 0;
}
