// The sound check in a worker process: the program itself, confined (its own
// session and death signal, a few seconds of CPU, bounded memory, no core
// file, lower priority, one process, an empty environment), fed the sound on
// standard input and answering one line.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/descriptor_io.h"
#include "platform/process_job.h"
#include "sound/ffmpeg.h"
#include "sound/sound.h"

namespace korvanel::sound {

namespace {

using Clock = std::chrono::steady_clock;

// A sound is at most 8 MiB: the header line and the bytes, with room.
constexpr std::size_t kMaxInput = 16u * 1024 * 1024;
// Counts processor time only, so it stops a decode that keeps computing; a worker that merely
// sleeps or waits never reaches it and is ended by kWallLimit instead.
constexpr std::uint64_t kWorkerCpuSeconds = 10;
constexpr std::uint64_t kWorkerMemory = 512ull * 1024 * 1024;
constexpr auto kWallLimit = std::chrono::seconds(20);
constexpr int kWorkerNice = 10;

// Guards worker_program. check_sound copies the path out under this lock and releases it before
// any decoding, so a long check doesn't hold up use_check_worker or another check.
std::mutex worker_lock;
std::optional<std::filesystem::path> worker_program;

// Used when the check itself broke down, as opposed to a verdict on the sound: the code stays
// kCheckFailed and `what` tells the cases apart.
Error check_failed(std::string what) { return Error(std::string(kCheckFailed), std::move(what)); }

std::string_view word_of(Container container) { return container == Container::wav ? "wav" : "mp3"; }

// Overwrites `out` even when the read fails, so the returned flag must be looked at before the
// bytes are used.
bool read_all(int fd, std::string& out, std::size_t limit) {
    auto read = descriptor_io::read_to_end(fd, limit);
    out = std::move(read.bytes);
    return read.ok();
}

bool write_all(int fd, std::string_view bytes) { return !descriptor_io::write_all(fd, bytes).failed(); }

// Standard error goes nowhere, which leaves standard output as the one stream the parent has to
// drain.
platform::ChildSpawn worker_spawn(const std::filesystem::path& program) {
    platform::ChildSpawn spawn;
    spawn.program = program;
    spawn.args = {std::string(kWorkerSwitch)};
    spawn.stdin_mode = platform::ChildStream::pipe;
    spawn.stdout_mode = platform::ChildStream::pipe;
    spawn.stderr_mode = platform::ChildStream::null;
    spawn.nice = kWorkerNice;
    spawn.single_process = true;
    spawn.limits = platform::worker_limits(kWorkerCpuSeconds, kWorkerMemory);
    return spawn;
}

// The answer line: "ok <ms>" or a code.
Result<std::uint64_t> read_answer(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.starts_with("ok ")) {
        std::uint64_t ms = 0;
        const auto digits = line.substr(3);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
        // from_chars stops at the first character that isn't a digit, so the end is compared too:
        // "ok 12x" is refused, and so is "ok " with no digits at all.
        if (ec != std::errc() || end != digits.data() + digits.size()) return check_failed("an answer without a length");
        return ms;
    }
    // Only these three codes pass through as the worker's own verdict. Other text, an empty answer
    // included, becomes a failed check.
    for (const std::string_view code : {kDecodeFailed, kTooLong, kDecoderUnavailable}) {
        if (line == code) return Error(std::string(code), "the worker's decode");
    }
    return check_failed("the worker gave no answer");
}

// Sends the header and the sound from one thread and collects the answer on another while this
// thread waits for the exit. With both pipes served at once, neither side can stall on a full pipe
// that the other isn't reading.
Result<std::uint64_t> check_in_worker(const std::filesystem::path& program, std::string_view bytes,
                                      Container container, std::uint64_t max_ms) {
    auto job = platform::ProcessJob::create();
    if (!job.ok()) return check_failed("the worker's job cannot start");
    auto child = (*job)->spawn(worker_spawn(program));
    if (!child.ok()) return check_failed("the worker cannot start: " + child.error().message());
    // From here the descriptors belong to the threads below, and each thread closes its own.
    const int in_fd = child->stdin_pipe.release();
    const int out_fd = child->stdout_pipe.release();
    const std::string header = std::string(word_of(container)) + " " + std::to_string(max_ms) + "\n";
    std::thread writer([in_fd, &header, bytes] {
        // A worker gone from its end answers EPIPE instead of a signal.
        sigset_t pipe_signal;
        // The mask is per thread, so the rest of the process keeps its own handling of SIGPIPE.
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        // If the header didn't get through, the bytes are skipped. The close that follows matters
        // as much as the data: run_check_worker reads to the end of its input and would wait on
        // without it.
        if (write_all(in_fd, header)) write_all(in_fd, bytes);
        ::close(in_fd);
    });
    std::string answer;
    bool read_ok = true;
    std::thread reader([out_fd, &answer, &read_ok] {
        read_ok = read_all(out_fd, answer, 256);
        ::close(out_fd);
    });
    const auto started = Clock::now();
    std::optional<platform::ChildExit> exit;
    // Waits in steps of 25 ms until the worker exits or 20 seconds have passed. A wait that fails
    // leaves `exit` empty, just as running out of time does.
    while (!exit && Clock::now() - started < kWallLimit) {
        auto waited = (*job)->wait(child->pid, std::chrono::milliseconds(25));
        if (!waited.ok()) break;
        if (*waited) exit = **waited;
    }
    // Closing the job kills a worker still running; the pipes then end.
    (void)(*job)->close();
    // Joining has to come after the job is closed, or a hung worker would keep the reader blocked
    // for good. It also has to come before `answer` and `read_ok` are used, since the reader
    // writes both by reference.
    writer.join();
    reader.join();
    if (!exit) return check_failed("the worker did not end in time");
    if (!exit->success() || !read_ok) return check_failed("the worker ended without an answer");
    return read_answer(answer);
}

}  // namespace

// Exits with 0 once an answer is written, even if that answer is a decode error, with 1 if it
// can't be written, and with 2 on a malformed header. The parent takes the last two as a failed
// check without reading the answer.
int run_check_worker() {
    ::signal(SIGPIPE, SIG_IGN);
    std::string input;
    std::string answer;
    if (!read_all(STDIN_FILENO, input, kMaxInput)) {
        answer = std::string(kDecodeFailed);
    } else {
        const auto line_end = input.find('\n');
        // Without a newline the line is empty and the test below refuses the input before line_end
        // is used as an offset. "wav 30000" splits into the word "wav" and a limit of 30000.
        const std::string_view line = std::string_view(input).substr(0, line_end == std::string::npos ? 0 : line_end);
        const auto space = line.find(' ');
        std::uint64_t max_ms = 0;
        const std::string_view word = line.substr(0, space);
        const std::string_view limit = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        const auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), max_ms);
        if (line_end == std::string::npos || (word != "wav" && word != "mp3") || ec != std::errc() ||
            end != limit.data() + limit.size()) {
            return 2;
        }
        // Only the first newline separates header from sound; later ones are part of the sound.
        const std::string_view bytes = std::string_view(input).substr(line_end + 1);
        auto decoded = decoded_length_ms(bytes, word == "wav" ? Container::wav : Container::mp3, max_ms);
        answer = decoded.ok() ? "ok " + std::to_string(*decoded) : decoded.error().code();
    }
    answer.push_back('\n');
    return write_all(STDOUT_FILENO, answer) ? 0 : 1;
}

// An empty path turns the worker off, and check_sound then decodes in the calling process.
void use_check_worker(std::filesystem::path program) {
    std::lock_guard lock(worker_lock);
    if (program.empty()) {
        worker_program.reset();
    } else {
        worker_program = std::move(program);
    }
}

Result<std::uint64_t> check_sound(std::string_view bytes, Container container, std::uint64_t max_ms) {
    std::optional<std::filesystem::path> program;
    {
        std::lock_guard lock(worker_lock);
        program = worker_program;
    }
    if (!program) return decoded_length_ms(bytes, container, max_ms);
    return check_in_worker(*program, bytes, container, max_ms);
}

}  // namespace korvanel::sound
