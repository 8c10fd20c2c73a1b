/*
 * Handles one decode request from start to finish: the JSON on standard input is checked, the
 * audio span is fetched and decoded, and a framed reply goes to standard output.
 * run_recognition_worker drives the chain through read_request, parse_decode_request and
 * fetch_and_decode. Failures travel back to it as Result errors, and only their normalised code
 * enters the reply. One SourceStats object is shared by the page fetch, the source and the
 * decoder, and its counters end up in the reply header.
 */
#include "donation_music/recognition_worker/recognition_worker.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "core/async/io_runtime.h"
#include "core/descriptor_io.h"
#include "core/fatal.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/net/http_client.h"
#include "donation_music/audio/audio_host.h"
#include "donation_music/audio/range_source/range_source.h"
#include "donation_music/upstream_fetch/fetch.h"

namespace korvanel::donation_music::recognition_worker {
namespace {

namespace asio = boost::asio;
using audio::range_source::RangeSource;
using audio::range_source::SourceStats;
using Clock = std::chrono::steady_clock;

constexpr auto kSourceDeadline = std::chrono::seconds(30);

Error refused(std::string_view why) { return Error(std::string(kDecodeFailed), "decode request refused: " + std::string(why)); }

// The worker prints nothing but its reply, also when our own code fails.
void silent_fatal_hook(const FatalError&) {}

Result<std::string> read_request() {
    auto all = descriptor_io::read_to_end(STDIN_FILENO, clip_audio::kMaxRequestBytes);
    if (all.error != 0) return refused("standard input failed");
    if (all.too_large) return refused("request longer than 32,768 bytes");
    return std::move(all.bytes);
}

bool write_all(const std::string& bytes) { return !descriptor_io::write_all(STDOUT_FILENO, bytes).failed(); }

// Blocks the calling thread until the coroutine has finished, which is what allows the coroutine
// to use request, cancel and io by reference. It must not be called on the runtime's own single
// thread, because the coroutine needs that thread to make progress.
Result<DecodedSpan> open_and_decode(const DecodeRequest& request, const std::shared_ptr<std::atomic<bool>>& cancel,
                                    async::IoRuntime& io) {
    // Checked here as well as in parse_decode_request, since fetch_and_decode can be called with a
    // request that never went through the parser.
    KV_TRY(const audio::AudioUrl url, audio::check_audio_host(request.source_url));
    auto stats = std::make_shared<SourceStats>();
    auto client = std::make_shared<net::HttpClient>();
    // Client, address and counters are captured by value, so the fetch keeps what it needs for as
    // long as the source holds it. Time and page count grow for failed reads too, while bytes grow
    // only for pages that arrived.
    audio::range_source::PageFetch fetch = [client, url, stats](std::uint64_t first, std::uint64_t last,
                                                                 std::optional<std::uint64_t> total) {
        const auto began = Clock::now();
        auto page = audio::upstream::read_source_range(*client, url, first, last, total);
        stats->network_ms += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
        stats->pages += 1;
        if (page.ok()) stats->fetched_bytes += page->bytes.size();
        return page;
    };
    audio::range_source::SourceLife life;
    life.cancel = cancel;
    life.opened_at = Clock::now();
    life.expires_at = life.opened_at + kSourceDeadline;
    // The captures live in the lambda object and not in the coroutine, so run has to outlive it.
    // Waiting on the future at the end of this function ensures that.
    auto run = [&]() -> asio::awaitable<std::optional<Result<DecodedSpan>>> {
        auto opened = co_await io.run_blocking([&] { return audio::range_source::open_range_source(fetch, life, stats); });
        if (!opened) co_return Result<DecodedSpan>(opened.error());
        std::shared_ptr<RangeSource> source = std::move(*opened);
        // Holds its own share of source, so the source stays alive while the blocking pool decodes
        // from it.
        auto decode = [&, source]() {
            return recognition_client::decode::decode_for_scan(*source, request.start_ms, request.end_ms,
                                                               request.end_ms - request.start_ms, cancel, *stats);
        };
        auto decoded = co_await io.run_blocking(std::move(decode));
        if (!decoded) {
            if (auto cause = stats->failure()) co_return Result<DecodedSpan>(Error(*cause, decoded.error().message()));
            co_return Result<DecodedSpan>(decoded.error());
        }
        DecodedSpan span;
        span.samples = std::move(*decoded);
        span.network_ms = stats->network_ms.load();
        span.fetched_bytes = stats->fetched_bytes.load();
        span.pages = stats->pages.load();
        span.source_total_bytes = source->total_bytes();
        co_return Result<DecodedSpan>(std::move(span));
    };
    std::promise<std::optional<Result<DecodedSpan>>> done;
    auto finished = done.get_future();
    auto coroutine = run();
    // The optional gives the handler an empty value to receive when the coroutine threw. Both an
    // exception and an empty result become kDecodeFailed, so the promise is set on either path and
    // the wait below ends.
    asio::co_spawn(io.executor(), std::move(coroutine),
                   [&done](std::exception_ptr failure, std::optional<Result<DecodedSpan>> result) {
                       if (failure || !result) result = Result<DecodedSpan>(Error(std::string(kDecodeFailed), "the decode task failed"));
                       done.set_value(std::move(result));
                   });
    auto result = finished.get();
    return std::move(*result);
}

}  // namespace

Result<DecodeRequest> parse_decode_request(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return refused("not JSON");
    auto opened = JsonReader::open(*parsed, "DecodeRequest");
    if (!opened) return refused("not a record");
    JsonReader& r = *opened;
    DecodeRequest q;
    std::uint64_t schema = 0;
    if (!r.required("schema", schema).ok() || !r.required("videoId", q.video_id).ok() ||
        !r.required("sourceUrl", q.source_url).ok() || !r.required("durationMs", q.duration_ms).ok() ||
        !r.required("startMs", q.start_ms).ok() || !r.required("endMs", q.end_ms).ok() || !r.finish().ok()) {
        return refused("a field is missing or of the wrong type");
    }
    // Compared at full width before the narrowing cast, which would turn a schema of 257 into 1.
    if (schema != kRequestSchema) return refused("schema");
    q.schema = static_cast<std::uint8_t>(schema);
    if (!is_youtube_video_id(q.video_id)) return refused("videoId");
    if (q.duration_ms < 1 || q.duration_ms > 86'400'000) return refused("durationMs");
    if (q.end_ms > q.duration_ms) return refused("endMs past the video");
    // The order of start and end is tested first so that the subtractions cannot run below zero.
    // Both limits are inclusive: 10,000 to 46,000 is a span of 36,000 and passes, while an end of
    // 46,001 is refused.
    if (q.start_ms > q.end_ms || q.end_ms - q.start_ms < 2000 || q.end_ms - q.start_ms > 36'000) {
        return refused("span length");
    }
    if (!audio::check_audio_host(q.source_url).ok()) return refused("sourceUrl");
    return q;
}

// Codes in kKept pass unchanged, those in kUnavailable fold into one, and any other text becomes
// kDecodeFailed. So "music_audio_redirect_loop" is reported as
// "music_recognition_source_unavailable". A new code stays hidden behind kDecodeFailed until it is
// added to one of the lists.
std::string normalise_reply_code(std::string_view code) {
    static constexpr std::string_view kKept[] = {
        "music_cancelled",
        "music_audio_expired",
        "music_audio_timeout",
        "music_audio_network_blocked",
        "music_recognition_source_unavailable",
        "music_recognition_source_timeout",
        "music_recognition_source_too_large",
        "music_recognition_format_unsupported",
        "music_recognition_incomplete",
        "music_recognition_decode_timeout",
    };
    static constexpr std::string_view kUnavailable[] = {
        "music_audio_unavailable",      "music_audio_redirect_loop",   "music_audio_redirect_limit",
        "music_audio_redirect_invalid", "music_audio_upstream_failed",
    };
    for (std::string_view kept : kKept) {
        if (code == kept) return std::string(code);
    }
    for (std::string_view source : kUnavailable) {
        if (code == source) return "music_recognition_source_unavailable";
    }
    return std::string(kDecodeFailed);
}

Result<DecodedSpan> fetch_and_decode(const DecodeRequest& request, std::shared_ptr<std::atomic<bool>> cancel) {
    std::unique_ptr<async::IoRuntime> io;
    try {
        io = std::make_unique<async::IoRuntime>(async::IoRuntimeOptions{1, 1});
    } catch (const std::exception&) {
        return Error(std::string(kDecodeFailed), "the worker's runtime could not be built");
    }
    return open_and_decode(request, cancel, *io);
}

// A refused request or a failed decode still exits with 0, because the failure is told in the
// reply. Exit code 2 means that the header was too long or a write failed.
int run_recognition_worker() {
    set_fatal_hook(&silent_fatal_hook);
    clip_audio::ClipDecodeStats reply;
    std::string pcm;
    auto text = read_request();
    Result<DecodeRequest> request = text ? parse_decode_request(*text) : Result<DecodeRequest>(text.error());
    if (!request) {
        reply.code = std::string(kDecodeFailed);
    } else {
        auto decoded = fetch_and_decode(*request, std::make_shared<std::atomic<bool>>(false));
        if (!decoded) {
            reply.code = normalise_reply_code(decoded.error().code());
        } else {
            reply.ok = true;
            reply.samples = decoded->samples.size();
            reply.network_ms = decoded->network_ms;
            reply.fetched_bytes = decoded->fetched_bytes;
            reply.pages = decoded->pages;
            reply.source_total_bytes = decoded->source_total_bytes;
            pcm.reserve(decoded->samples.size() * 2);
            for (std::int16_t v : decoded->samples) {
                // Samples go out low byte first. The unsigned cast keeps the bit pattern, so -2
                // becomes 0xFFFE and is sent as FE FF.
                const auto u = static_cast<std::uint16_t>(v);
                pcm.push_back(static_cast<char>(u & 0xFF));
                pcm.push_back(static_cast<char>(u >> 8));
            }
        }
    }
    const std::string header = clip_audio::write_clip_decode_stats(reply);
    // Tested before the first byte is written, so an oversized header leaves standard output
    // empty.
    if (header.size() > kMaxHeaderBytes) return 2;
    std::string framed;
    const auto n = static_cast<std::uint32_t>(header.size());
    // The header's length goes first as four bytes, lowest first: 300 is sent as 2C 01 00 00. The
    // header and then the samples follow, and a failed request has no samples.
    for (int i = 0; i < 4; ++i) framed.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    framed += header;
    // Unbuffered writes: once they return, the reply has left the process.
    if (!write_all(framed) || !write_all(pcm)) return 2;
    return 0;
}

}  // namespace korvanel::donation_music::recognition_worker
