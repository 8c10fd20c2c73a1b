// One run of the downloader: started contained (its own session, killed
// with all it started when the run ends), argv only with "--" before the
// URL, an environment of its engine folder alone, both outputs read on
// their own threads within fixed bounds.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>

#include <boost/url/parse.hpp>

#include "core/descriptor_io.h"
#include "core/json.h"
#include "core/text.h"
#include "donation_music/engine/engine.h"
#include "donation_music/resolver/resolver.h"
#include "platform/process_job.h"

namespace korvanel::donation_music::audio {

namespace {
// The video site's media servers.
constexpr std::string_view kMediaSuffix = ".googlevideo.com";
}  // namespace

// Accepts an absolute https address on a host below kMediaSuffix and returns the text exactly as
// given, without the lower-casing used for the comparison. Every refusal carries the same code, so
// callers cannot tell which rule failed.
Result<std::string> check_audio_host(std::string_view text) {
    const Error refused("music_audio_unavailable", "music_audio_unavailable");
    if (text.size() > 16384) return refused;
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url) return refused;
    const std::string scheme = text::ascii_lower(url->scheme());
    const std::string host = text::ascii_lower(url->encoded_host());
    // The suffix starts with a dot, so "r1.googlevideo.com" passes while "mygooglevideo.com" does
    // not. The size test rules out a host that is nothing but the suffix.
    if (scheme != "https" || host.size() <= kMediaSuffix.size() || !host.ends_with(kMediaSuffix)) return refused;
    if (url->has_userinfo() || url->has_fragment()) return refused;
    // A port may be left out, but one that is written must be 443.
    if (url->has_port() && url->port() != "443") return refused;
    return std::string(text);
}

}  // namespace korvanel::donation_music::audio

namespace korvanel::donation_music::resolver::process {

namespace {

constexpr std::string_view kProcessWatchHost = "www.youtube.com";
// The braces choose the fields and the final j prints them as one JSON object. The description is
// cut to 16,385 characters, and the slice stays in the printed key, which is why
// check_printed_metadata renames "description.:16385".
constexpr std::string_view kPrintTemplate =
    "%(.{id,title,duration,url,ext,acodec,vcodec,protocol,is_live,live_status,categories,track,artist,artists,"
    "license,album,creator,creators,description.:16385})j";

// A row holds up to six phrases, and unused places stay empty. Phrases must be in lower case,
// because classify_error_text lowers the text before it searches.
struct Row {
    std::array<std::string_view, 6> needles;
    ResolverOutcomeCode outcome;
};

// Tried in order; the first row with a match decides. Row 5 (access by
// status) sits between the rows of the fourth and the sixth.
constexpr Row kRowsBeforeStatus[] = {
    {{"http error 429", "too many requests", "this content isn't available, try again later"},
     ResolverOutcomeCode::rate_limited},
    {{"sign in", "login required", "confirm your age"}, ResolverOutcomeCode::login_required},
    {{"private video", "video unavailable", "has been removed", "members-only", "members only"},
     ResolverOutcomeCode::video_unavailable},
    {{"not available in your country", "geo restricted"}, ResolverOutcomeCode::region_blocked},
};
// Order matters here too: "unable to download webpage: timed out" fits both the timeout and the
// network row, and is reported as a timeout because that row comes first.
constexpr Row kRowsAfterStatus[] = {
    {{"certificate verify failed", "ssl certificate"}, ResolverOutcomeCode::tls},
    {{"no supported javascript runtime", "challenge solving failed", "signature extraction failed"},
     ResolverOutcomeCode::challenge},
    {{"timed out", "timeout"}, ResolverOutcomeCode::timeout},
    {{"connection reset", "connection refused", "unable to download", "temporary failure in name resolution",
      "getaddrinfo failed", "remote end closed connection"},
     ResolverOutcomeCode::network},
    {{"failed to extract any player response", "unable to extract", "invalid json", "incomplete data received"},
     ResolverOutcomeCode::player_response},
    {{"requested format is not available"}, ResolverOutcomeCode::format_unavailable},
};

// Empty places are skipped because searching for an empty phrase succeeds in any text, which would
// make every row with a free place match.
bool matches(const Row& row, std::string_view text) {
    return std::any_of(row.needles.begin(), row.needles.end(),
                       [&](std::string_view n) { return !n.empty() && text.find(n) != std::string_view::npos; });
}

// An outcome without a failure code of its own gets "music_resolver_failed", so the code is filled
// in either way.
ErrorText with_outcome(ResolverOutcomeCode outcome) {
    ErrorText out;
    out.outcome = outcome;
    out.code = std::string(failure_code(outcome).value_or("music_resolver_failed"));
    return out;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads a pipe to its end, keeping at most `keep` bytes.
struct StdoutReader {
    std::string kept;
    bool failed = false;
    void operator()(int fd) {
        // Reading on past the cap keeps the downloader from blocking on a full pipe.
        // run_downloader recognises an overlong output by the size of what was kept.
        auto all = descriptor_io::drain(fd, kStdoutKept);
        kept = std::move(all.bytes);
        failed = all.error != 0;
    }
};

// Keeps the first and the last kStderrPart bytes of the error output, so memory stays bounded
// however much is printed. A short output is held in both parts. The owner may read the fields
// only after the reading thread has been joined.
struct StderrReader {
    std::string head;
    std::string ring;  // the last kStderrPart bytes once full
    // Index of the oldest byte once the ring is full, and 0 until then.
    std::size_t ring_start = 0;
    std::uint64_t count = 0;
    bool failed = false;
    void operator()(int fd) {
        std::array<char, 1024> buffer{};
        for (;;) {
            const long n = descriptor_io::read_some(fd, buffer.data(), buffer.size());
            if (n < 0) {
                failed = true;
                return;
            }
            if (n == 0) return;
            const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
            if (head.size() < kStderrPart) head.append(piece.substr(0, kStderrPart - head.size()));
            for (const char c : piece) {
                if (ring.size() < kStderrPart) {
                    ring.push_back(c);
                } else {
                    ring[ring_start] = c;
                    ring_start = (ring_start + 1) % kStderrPart;
                }
            }
            // Stops at the largest value instead of wrapping, so a huge output cannot look like a
            // short one.
            count = count > UINT64_MAX - piece.size() ? UINT64_MAX : count + piece.size();
        }
    }
    // Puts the ring back in reading order. With a part of 4 bytes, "abcdef" leaves the ring as
    // "efcd" with ring_start 2, and the result is "cd" followed by "ef".
    std::string tail() const { return ring.substr(ring_start) + ring.substr(0, ring_start); }
};

}  // namespace

// Finds the outcome in fixed order: the first rows, then the HTTP status, then the remaining rows,
// and upstream if nothing fits. The status is reported even when a phrase decided, so a text with
// both "sign in" and "HTTP Error 403" gives login_required with status 403.
ErrorText classify_error_text(std::string_view head, std::string_view tail, std::uint64_t total_bytes) {
    // The line break keeps a phrase from forming by accident where the end of the head meets the
    // start of the tail. Text present in both parts does no harm, since matches are not counted.
    std::string prepared = text::to_utf8_lossy(std::string(head) + "\n" + std::string(tail));
    // Only ASCII letters are lowered, which leaves the bytes of longer UTF-8 characters intact.
    for (char& c : prepared) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::optional<std::uint16_t> status;
    constexpr std::string_view kMark = "http error ";
    // Looks at every mention of the mark, and the last valid one wins. Exactly three digits are
    // required: "http error 403:" gives 403, while "http error 42" and "http error 4031" are
    // passed over.
    for (auto at = prepared.find(kMark); at != std::string::npos; at = prepared.find(kMark, at + 1)) {
        const std::size_t p = at + kMark.size();
        if (p + 3 > prepared.size() || !digit(prepared[p]) || !digit(prepared[p + 1]) || !digit(prepared[p + 2])) {
            continue;
        }
        if (p + 3 < prepared.size() && digit(prepared[p + 3])) continue;
        const int value = (prepared[p] - '0') * 100 + (prepared[p + 1] - '0') * 10 + (prepared[p + 2] - '0');
        if (value >= 100 && value <= 599) status = static_cast<std::uint16_t>(value);
    }
    ErrorText out = with_outcome(ResolverOutcomeCode::upstream);
    bool decided = false;
    for (const auto& row : kRowsBeforeStatus) {
        if (!decided && matches(row, prepared)) {
            out = with_outcome(row.outcome);
            decided = true;
        }
    }
    // An empty status equals neither number. The phrase "status code 403" decides the outcome but
    // does not fill in http_status.
    if (!decided && (status == 401 || status == 403 || prepared.find("status code 403") != std::string::npos)) {
        out = with_outcome(ResolverOutcomeCode::access_denied);
        decided = true;
    }
    for (const auto& row : kRowsAfterStatus) {
        if (!decided && matches(row, prepared)) {
            out = with_outcome(row.outcome);
            decided = true;
        }
    }
    out.http_status = status;
    // Head and tail together cover up to twice kStderrPart, so bytes are missing from the middle
    // only beyond that.
    out.truncated = total_bytes > 2 * kStderrPart;
    return out;
}

// Turns the downloader's printed JSON into a ResolvedAudio or the first failure met. All failures
// share the outcome invalid_metadata; the code separates an unusable format from an unavailable
// video.
std::variant<ResolvedAudio, Failure> check_printed_metadata(std::string_view output, std::string_view video_id) {
    auto fail = [](std::string code) {
        return Failure{std::move(code), ResolverOutcomeCode::invalid_metadata};
    };
    auto parsed = parse_json(output, 128);
    if (!parsed.ok()) return fail("music_audio_unavailable");
    // Anything but an object is treated as an empty one, which then fails at the id check.
    Json object = parsed->is_object() ? std::move(*parsed) : Json::object();
    if (auto cut = object.find("description.:16385"); cut != object.end()) {
        // The value is moved out before the erase, which invalidates the iterator. A plain
        // "description" that is already there takes precedence over the cut one.
        Json value = std::move(*cut);
        object.erase(cut);
        if (!object.contains("description")) object["description"] = std::move(value);
    }
    // Gives null for a missing key and for a value that is not a string. The pointers lead into
    // object, so object must not be changed while they are in use.
    auto string_of = [&](const char* key) -> const std::string* {
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* id = string_of("id");
    // Guards against a record that describes another video than the one asked for.
    if (id == nullptr || *id != video_id) return fail("music_audio_unavailable");
    const std::string* vcodec = string_of("vcodec");
    // The field has to be present and say "none", so a format that carries video is refused, and
    // so is one that leaves the question open.
    if (vcodec == nullptr || *vcodec != "none") return fail("music_audio_unavailable");
    // Only a true value refuses; a missing or null is_live passes and leaves the decision to
    // live_status.
    if (auto it = object.find("is_live"); it != object.end() && it->is_boolean() && it->get<bool>()) {
        return fail("music_audio_unavailable");
    }
    if (const std::string* live = string_of("live_status"); live && (*live == "is_live" || *live == "is_upcoming")) {
        return fail("music_audio_unavailable");
    }
    const auto duration = object.find("duration");
    if (duration == object.end() || !duration->is_number()) return fail("music_audio_unavailable");
    const double seconds = duration->get<double>();
    // The limits keep the rounded length between 1 and 86,400,000 ms, the same range that
    // parse_decode_request accepts.
    if (!std::isfinite(seconds) || seconds < 0.001 || seconds > 86400) return fail("music_audio_unavailable");
    if (auto it = object.find("protocol"); it != object.end() && it->is_string() && *it != "https") {
        return fail("music_audio_format_unavailable");
    }
    const std::string* ext = string_of("ext");
    const std::string* acodec = string_of("acodec");
    // The codec is compared by its beginning, because the name goes on with a profile, as in
    // "mp4a.40.2".
    if (ext == nullptr || *ext != "m4a" || acodec == nullptr || !acodec->starts_with("mp4a")) {
        return fail("music_audio_format_unavailable");
    }
    const std::string* url = string_of("url");
    if (url == nullptr) return fail("music_audio_unavailable");
    auto accepted = audio::check_audio_host(*url);
    if (!accepted.ok()) return fail(accepted.error().code());
    ResolvedAudio out;
    out.video_id = *id;
    const std::string* title = string_of("title");
    out.title = title ? text::truncate_code_points(*title, 300) : "YouTube audio";
    out.audio_url = std::move(*accepted);
    // Rounds down, so the stated length does not run past the real one: 212.0917 s becomes 212,091
    // ms.
    out.duration_ms = static_cast<std::uint64_t>(std::floor(seconds * 1000));
    out.rights_evidence = read_video_metadata(object);
    return out;
}

// Each entry reaches the program as one argument, without a shell. --no-js-runtimes clears the
// defaults first, so only the engine's own deno remains enabled. The format filter asks for the
// same container, codec and protocol that check_printed_metadata tests, so the two must change
// together.
std::vector<std::string> downloader_arguments(const engine::MusicEngine& engine, std::string_view video_id) {
    const std::string runtime = (engine.directory() / "javascript" / "deno").string();
    return {"--ignore-config", "--no-plugin-dirs", "--no-remote-components", "--no-js-runtimes", "--js-runtimes",
            "deno:" + runtime, "--force-ipv4", "--no-cache-dir", "--no-playlist", "--skip-download", "--no-progress",
            "--socket-timeout", "10", "--retries", "1", "--extractor-retries", "1", "--proxy", "", "--format",
            "bestaudio[ext=m4a][acodec^=mp4a][protocol=https]", "--print", std::string(kPrintTemplate),
            // Whatever the id held, nothing after this mark is an option.
            "--", "https://" + std::string(kProcessWatchHost) + "/watch?v=" + std::string(video_id)};
}

// Makes one attempt and blocks until it has ended, failed, been cancelled or reached the deadline.
// A null cancel flag means that the run cannot be cancelled. The report is filled in on failure as
// well as on success.
RunResult run_downloader(const engine::MusicEngine& engine, std::string_view video_id, const CancelFlag& cancel,
                         std::uint8_t attempt_number, SteadyTime deadline) {
    const auto started = std::chrono::steady_clock::now();
    RunResult result;
    result.report.number = attempt_number;
    // Copies the failure into the report and stamps the elapsed time. Fields set earlier, such as
    // exit_code and http_status, stay in the returned result.
    auto finish = [&](Failure failure) {
        result.failure = std::move(failure);
        result.report.reason = result.failure.outcome;
        result.report.code = result.failure.code;
        result.report.elapsed_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        return result;
    };
    const Failure process_failed{"music_audio_unavailable", ResolverOutcomeCode::process_failed};
    if (cancel && cancel->load()) return finish({"music_cancelled", ResolverOutcomeCode::cancelled});

    const auto dir = engine.directory();
    std::error_code ec;
    // The child's environment points at these folders, so they are made before it starts.
    for (const char* sub : {"temp", "home", "deno-cache"}) {
        std::filesystem::create_directories(dir / sub, ec);
        if (ec) return finish(process_failed);
    }
    auto job = platform::ProcessJob::create();
    if (!job.ok()) return finish(process_failed);
    platform::ChildSpawn spawn;
    spawn.program = dir / "resolver" / "yt-dlp";
    spawn.args = downloader_arguments(engine, video_id);
    spawn.working_folder = dir;
    const std::string temp = (dir / "temp").string();
    spawn.environment = platform::ChildEnvironment::exactly({{"TEMP", temp},
                                                             {"TMP", temp},
                                                             {"TMPDIR", temp},
                                                             {"HOME", (dir / "home").string()},
                                                             {"DENO_DIR", (dir / "deno-cache").string()}});
    spawn.stdin_mode = platform::ChildStream::null;
    auto child = (*job)->spawn(spawn);
    if (!child.ok()) return finish(process_failed);

    StdoutReader out;
    StderrReader err;
    // Each pipe has its own thread, since the child could block on one full pipe while the other
    // was being read. The threads write to out and err by reference, so no path may leave the
    // function between here and the joins.
    std::thread out_thread([&out, fd = std::move(child->stdout_pipe)] { out(fd.get()); });
    std::thread err_thread([&err, fd = std::move(child->stderr_pipe)] { err(fd.get()); });

    std::optional<Failure> stopped;
    std::optional<platform::ChildExit> exit;
    // Looks every 25 ms, and at cancel and deadline before the exit. A child that ends just as the
    // flag is set is therefore reported as cancelled, and cancel also wins over timeout.
    for (;;) {
        const bool cancelled = cancel && cancel->load();
        if (cancelled || std::chrono::steady_clock::now() >= deadline) {
            stopped = cancelled ? Failure{"music_cancelled", ResolverOutcomeCode::cancelled}
                                : Failure{"music_audio_timeout", ResolverOutcomeCode::timeout};
            break;
        }
        auto waited = (*job)->wait(child->pid, std::chrono::milliseconds(0));
        if (!waited.ok()) {
            stopped = process_failed;
            break;
        }
        if (*waited) {
            exit = **waited;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Ends the downloader and whatever it started (the script runtime), so
    // that both pipes reach their end and the threads return.
    (void)(*job)->close();
    out_thread.join();
    err_thread.join();
    // The loop ends with either stopped or exit set, so past this line exit holds a value. A
    // cancel or timeout is reported ahead of any read error that closing the job may have caused.
    if (stopped) return finish(*stopped);
    if (out.failed || err.failed) return finish(process_failed);

    result.report.exit_code = exit->shell_code();
    result.report.stderr_truncated = err.count > 2 * kStderrPart;
    result.report.metadata_bytes = out.kept.size();
    // A completely filled buffer counts as too large, because it cannot be told from an output
    // that was cut. This is tested before the exit status and so takes precedence over a failed
    // exit.
    if (out.kept.size() > kStdoutKept - 1) return finish({"music_metadata_too_large", ResolverOutcomeCode::metadata_too_large});
    if (!exit->success()) {
        const ErrorText text = classify_error_text(err.head, err.tail(), err.count);
        result.report.http_status = text.http_status;
        return finish({text.code, text.outcome});
    }
    auto checked = check_printed_metadata(out.kept, video_id);
    if (auto* failure = std::get_if<Failure>(&checked)) return finish(*failure);
    result.audio = std::move(std::get<ResolvedAudio>(checked));
    result.report.reason = ResolverOutcomeCode::success;
    result.report.code.reset();
    result.report.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return result;
}

}  // namespace korvanel::donation_music::resolver::process
