#include "donation_music/clip_worker/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>

#include "core/descriptor_io.h"
#include "core/net/http_client.h"
#include "donation_music/clip_audio/protocol.h"
#include "donation_music/clip_worker/decode_clip.h"
#include "donation_music/upstream_fetch/media_source.h"

namespace korvanel::donation_music::clip_audio {
namespace {

constexpr int kFailureExit = 2;
constexpr std::chrono::seconds kSourceLifetime{60};

Result<std::string> read_request(int fd) {
    auto all = descriptor_io::read_to_end(fd, kMaxRequestBytes);
    if (all.error != 0) return Error(std::string(kClipInvalid), "standard input failed");
    if (all.too_large) return Error(std::string(kClipInvalid), "request too long");
    return std::move(all.bytes);
}

// Standard error carries the one failure code only: everything else the
// process might report (the decoder library, the program's own log lines)
// goes to /dev/null, and the code is written to a saved copy.
int g_code_fd = STDERR_FILENO;

void silence_reports() {
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0) {
        if (saved >= 0) ::close(saved);
        if (null >= 0) ::close(null);
        return;
    }
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    g_code_fd = saved;
}

int fail_with(std::string_view code) {
    const std::string line = canonical_clip_code(code) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(g_code_fd, line.data(), line.size());
    return kFailureExit;
}

}  // namespace

Status run_decode_task(const audio::AudioUrl& url, const ClipWindow& window, int out_fd) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto stats = std::make_shared<audio::range_source::SourceStats>();
    net::HttpClient client;
    audio::upstream::MediaSourceOptions options;
    options.lifetime = kSourceLifetime;
    options.cancel = cancel;
    KV_TRY(auto source, audio::upstream::open_media_source(client, url, options, stats));

    // The decoding blocks on each page fetch; it runs on a thread of its
    // own so that a fault in it ends as a code, not as a silent exit.
    std::optional<Status> answer;
    std::thread body([&] {
        try {
            answer = decode::decode_clip(*source, window, *cancel, *stats, source->total_bytes(), out_fd);
        } catch (...) {
            answer = Status(Error("music_clip_decode_failed", "the decoding ended abnormally"));
        }
    });
    body.join();
    return answer ? *answer : Status(Error("music_clip_decode_failed", "the decoding gave no answer"));
}

int run_decode_worker() {
    // A parent that stops reading must show up as a failed write.
    ::signal(SIGPIPE, SIG_IGN);
    silence_reports();
    auto bytes = read_request(STDIN_FILENO);
    if (!bytes.ok()) return fail_with(bytes.error().code());
    auto request = read_decode_request(*bytes);
    if (!request.ok()) return fail_with(kClipInvalid);
    auto window = validate_request(*request);
    if (!window.ok()) return fail_with(kClipInvalid);
    auto url = audio::check_audio_host(request->source_url);
    if (!url.ok()) return fail_with(kClipInvalid);
    Status done = run_decode_task(*url, *window, STDOUT_FILENO);
    if (!done.ok()) return fail_with(done.error().code());
    return 0;
}

}  // namespace korvanel::donation_music::clip_audio
