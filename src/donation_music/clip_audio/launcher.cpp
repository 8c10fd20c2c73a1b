#include "donation_music/clip_audio/launcher.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "core/descriptor_io.h"
#include "platform/process_job.h"

namespace korvanel::donation_music::clip_audio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLaunchCancelled = "music_cancelled";
constexpr std::string_view kLaunchDecodeFailed = "music_clip_decode_failed";
constexpr std::string_view kSourceTimeout = "music_clip_source_timeout";
// Below normal: a clip must never take the CPU from the stream.
constexpr int kWorkerNice = 10;

Error fail(std::string_view code, std::string_view what) { return Error(std::string(code), std::string(what)); }

bool flag_set(const std::shared_ptr<const std::atomic<bool>>& flag) {
    return flag && flag->load(std::memory_order_acquire);
}

platform::ChildSpawn worker_spawn(const WorkerLaunch& launch) {
    platform::ChildSpawn spawn;
    spawn.program = launch.executable;
    spawn.args = {std::string(kWorkerSwitch)};
    spawn.stdin_mode = platform::ChildStream::pipe;
    spawn.stdout_mode = platform::ChildStream::pipe;
    spawn.stderr_mode = platform::ChildStream::pipe;
#if KORVANEL_TEST_SEAM
    // Only the test build hands the worker the way to the loopback stand-ins.
    spawn.environment = platform::ChildEnvironment::allow({"KORVANEL_TEST_RESOLVE", "KORVANEL_TEST_CA_FILE"});
#endif
    spawn.nice = kWorkerNice;
    spawn.single_process = true;
    spawn.limits = platform::worker_limits(kWorkerCpuSeconds, kWorkerMemory);
    return spawn;
}

Status write_request(int fd, const std::string& request) {
    const bool failed = descriptor_io::write_all(fd, request).failed();
    ::close(fd);
    if (failed) return fail(kLaunchDecodeFailed, "the request could not be written");
    return ok_status();
}

std::string exit_text(const std::optional<platform::ChildExit>& exit) {
    if (!exit) return "still running";
    return exit->code ? "exit " + std::to_string(*exit->code) : "signal " + std::to_string(exit->signal.value_or(0));
}

}  // namespace

Result<DecodedClip> launch_decode_worker(const WorkerLaunch& launch) {
    if (flag_set(launch.cancel) || flag_set(launch.revoked)) return fail(kLaunchCancelled, "cancelled before the start");
    const auto started = Clock::now();

    auto job = platform::ProcessJob::create();
    if (!job.ok()) return fail(kLaunchDecodeFailed, "the worker's job cannot start");
    auto child = (*job)->spawn(worker_spawn(launch));
    if (!child.ok()) return fail(kLaunchDecodeFailed, "the worker cannot start: " + child.error().message());
    if (!child->stdin_pipe || !child->stdout_pipe || !child->stderr_pipe) {
        (void)(*job)->close();
        return fail(kLaunchDecodeFailed, "the worker lacks a pipe");
    }

    std::optional<Status> written;
    std::optional<Result<DecodedClip>> collected;
    WorkerError error_text{WorkerError::Kind::unrecognised, {}};
    bool collector_broke = false;
    const int in_fd = child->stdin_pipe.release();
    const int out_fd = child->stdout_pipe.release();
    const int err_fd = child->stderr_pipe.release();
    std::atomic<bool> collect_cancel{false};
    std::thread writer([&] { written = write_request(in_fd, launch.request); });
    std::thread collector([&] {
        try {
            collected = collect_worker_output(out_fd, launch.window, collect_cancel, launch.clips_folder);
        } catch (...) {
            collector_broke = true;
        }
        ::close(out_fd);
    });
    std::thread error_reader([&] {
        try {
            error_text = read_worker_error(err_fd);
        } catch (...) {
            error_text = WorkerError{WorkerError::Kind::unrecognised, {}};
        }
    });

    std::optional<std::string> loop_code;
    std::optional<platform::ChildExit> exit;
    if (flag_set(launch.cancel)) loop_code = std::string(kLaunchCancelled);
    while (!loop_code && !exit) {
        if (flag_set(launch.revoked)) {
            loop_code = std::string(kLaunchCancelled);
            break;
        }
        if (Clock::now() - started > launch.wall_limit) {
            loop_code = std::string(kSourceTimeout);
            break;
        }
        auto waited = (*job)->wait(child->pid, kWorkerPoll);
        if (!waited.ok()) {
            loop_code = std::string(kLaunchDecodeFailed);
            break;
        }
        if (*waited) {
            exit = **waited;
            break;
        }
        if (flag_set(launch.cancel)) loop_code = std::string(kLaunchCancelled);
    }
    // The collector checks its own flag before each block it copies.
    if (loop_code) collect_cancel.store(true);
    // Closing the job kills the worker and anything it left; the pipes then
    // end and the three threads with them.
    (void)(*job)->close();
    writer.join();
    collector.join();
    error_reader.join();

    Result<DecodedClip> answer = fail(kLaunchDecodeFailed, "no answer");
    if (loop_code) {
        answer = fail(*loop_code, "the worker was stopped");
    } else if (!exit || !exit->success()) {
        answer = error_text.kind == WorkerError::Kind::code ? fail(error_text.code, "the worker failed")
                                                            : fail(kLaunchDecodeFailed, "the worker failed without a code (" +
                                                                                            exit_text(exit) + ")");
    } else if (error_text.kind != WorkerError::Kind::empty) {
        answer = fail(kLaunchDecodeFailed, "the worker wrote to standard error");
    } else if (!written || !written->ok()) {
        answer = fail(kLaunchDecodeFailed, "the request could not be written");
    } else if (flag_set(launch.cancel) || flag_set(launch.revoked)) {
        answer = fail(kLaunchCancelled, "cancelled");
    } else if (collector_broke || !collected) {
        answer = fail(kLaunchDecodeFailed, "the output collector ended abnormally");
    } else {
        answer = std::move(*collected);
        collected.reset();
    }
    // A clip collected but not answered is released here: its file goes.
    collected.reset();
    return answer;
}

}  // namespace korvanel::donation_music::clip_audio
