#include "tts/process/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "core/descriptor_io.h"
#include "core/text.h"
#include "redaction/redaction.h"
#include "tts/status.h"

namespace korvanel::tts::process {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLineLimit = 4096;  // characters
constexpr std::size_t kMaxLines = 64;
constexpr std::size_t kKeptFirst = 16;
constexpr std::size_t kKeptLast = 48;

// Marks the error that carries a recorded step.
constexpr std::string_view kRecordedMarker = "step_recorded";

std::string os_text(const std::optional<std::int32_t>& code) {
    return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(text::truncate_code_points(line, kLineLimit));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

OrderedJson summary_of_text(const std::string& text) {
    OrderedJson s = OrderedJson::object();
    s["lines"] = OrderedJson::array({redaction::redact_text(text)});
    return s;
}

}  // namespace

void OutputCapture::append(std::string_view block) {
    std::lock_guard lk(mu_);
    total_ = total_ > UINT64_MAX - block.size() ? UINT64_MAX : total_ + block.size();
    if (whole_cap_ > 0 && !whole_overflow_) {
        if (whole_.size() + block.size() > whole_cap_) {
            whole_overflow_ = true;
            whole_.clear();
            whole_.shrink_to_fit();
        } else {
            whole_.append(block);
        }
    }
    const std::size_t to_head = std::min(block.size(), capture_head_bytes - head_.size());
    head_.append(block.substr(0, to_head));
    block.remove_prefix(to_head);
    for (const char c : block) {
        if (tail_.size() < capture_tail_bytes) {
            tail_.push_back(c);
        } else {
            tail_[tail_start_] = c;  // the oldest byte makes room
            tail_start_ = (tail_start_ + 1) % capture_tail_bytes;
        }
    }
}

void OutputCapture::finish(bool read_failed) {
    std::lock_guard lk(mu_);
    complete_ = true;
    read_failed_ = read_failed_ || read_failed;
}

bool OutputCapture::complete() const {
    std::lock_guard lk(mu_);
    return complete_;
}

bool OutputCapture::read_failed() const {
    std::lock_guard lk(mu_);
    return read_failed_;
}

std::string OutputCapture::contents() const {
    std::lock_guard lk(mu_);
    if (whole_cap_ > 0 && !whole_overflow_) return whole_;
    return head_ + tail_.substr(tail_start_) + tail_.substr(0, tail_start_);
}

OrderedJson OutputCapture::summary() const {
    std::lock_guard lk(mu_);
    const std::string tail = tail_.substr(tail_start_) + tail_.substr(0, tail_start_);
    const std::uint64_t kept = head_.size() + tail.size();
    const std::uint64_t omitted = total_ > kept ? total_ - kept : 0;
    std::string text;
    if (omitted > 0) {
        // Cut to whole lines on both sides of the gap.
        const auto last_nl = head_.rfind('\n');
        const std::string head = last_nl == std::string::npos ? std::string() : head_.substr(0, last_nl);
        const auto first_nl = tail.find('\n');
        const std::string rest = first_nl == std::string::npos ? std::string() : tail.substr(first_nl + 1);
        text = redaction::redact_text(text::to_utf8_lossy(head)) + "\n[output omitted: " + std::to_string(omitted) + " bytes]\n" +
               redaction::redact_text(text::to_utf8_lossy(rest));
    } else {
        text = redaction::redact_text(text::to_utf8_lossy(head_ + tail));
    }
    std::vector<std::string> lines = split_lines(text);
    if (lines.size() > kMaxLines) {
        const std::size_t dropped = lines.size() - kMaxLines;
        std::vector<std::string> kept_lines(lines.begin(), lines.begin() + kKeptFirst);
        kept_lines.push_back("[output omitted: " + std::to_string(dropped) + " lines]");
        kept_lines.insert(kept_lines.end(), lines.end() - kKeptLast, lines.end());
        lines = std::move(kept_lines);
    }
    OrderedJson s = OrderedJson::object();
    s["lines"] = lines;
    s["bytes"] = total_;
    s["omittedBytes"] = omitted;
    s["complete"] = complete_;
    s["readFailed"] = read_failed_;
    return s;
}

std::shared_ptr<OutputCapture> capture_output(platform::UniqueFd pipe, std::size_t whole_cap) {
    auto capture = std::make_shared<OutputCapture>(whole_cap);
    try {
        std::thread([capture, fd = std::make_shared<platform::UniqueFd>(std::move(pipe))] {
            ::pthread_setname_np(::pthread_self(), "ai-output");
            char block[4096];
            bool failed = false;
            for (;;) {
                const long n = descriptor_io::read_some(fd->get(), block, sizeof block);
                if (n < 0) failed = true;
                if (n <= 0) break;
                capture->append(std::string_view(block, static_cast<std::size_t>(n)));
            }
            fd->reset();
            capture->finish(failed);
        }).detach();
    } catch (const std::system_error&) {
        capture->finish(true);
    }
    return capture;
}

void wait_for_captures(std::initializer_list<const OutputCapture*> captures) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        bool all = true;
        for (const auto* c : captures) all = all && c->complete();
        if (all || Clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Error step_failure(std::string message, const StepReport& report) {
    return Error(report.code, std::move(message)).with_cause(Error(std::string(kRecordedMarker), ""));
}

namespace {
const Error* recorded_step(const Error& error) {
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
        if (e->cause() != nullptr && e->cause()->code() == kRecordedMarker) return e;
    }
    return nullptr;
}
}  // namespace

bool is_step_failure(const Error& error) { return recorded_step(error) != nullptr; }

std::string failure_code(const Error& error) {
    if (const Error* step = recorded_step(error)) return step->code();
    StepReport r = begin_step("install");
    r.os_error = error.find_os_code();
    r.stdout_summary = summary_of_text(error.full_text());
    return installer::failure_kind(r);
}

void record_failure(DiagnosticsStore& diagnostics, const Error& error, std::string_view current_stage) {
    if (is_step_failure(error)) return;
    StepReport r = begin_step(std::string(current_stage));
    r.outcome = "failed";
    r.os_error = error.find_os_code();
    r.stdout_summary = nullptr;
    OutputCapture text;
    text.append(error.full_text());
    text.finish(false);
    r.stderr_summary = text.summary();
    r.code = installer::failure_kind(r);
    diagnostics.record(std::move(r));
}

// How often a tool's wait looks whether the program stops.
constexpr std::chrono::milliseconds kCancelCheck{100};

Result<std::string> run_contained(DiagnosticsStore& diagnostics, std::string_view phase,
                                  const platform::ChildSpawn& command, const RunLimits& limits) {
    const auto started = Clock::now();
    StepReport report = begin_step(std::string(phase));
    auto elapsed = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    };
    platform::ChildSpawn spawn = command;
    spawn.stdin_mode = platform::ChildStream::null;
    spawn.stdout_mode = platform::ChildStream::pipe;
    spawn.stderr_mode = platform::ChildStream::pipe;

    auto job = platform::ProcessJob::create();
    if (!job.ok()) {
        report.outcome = "containment_failed";
        report.code = "process_failed";
        report.os_error = job.error().find_os_code();
        report.elapsed_ms = elapsed();
        diagnostics.record(report);
        return step_failure(std::string(phase) + ": process containment failed", report);
    }
    auto child = (*job)->spawn(spawn);
    if (!child.ok()) {
        report.outcome = "spawn_failed";
        report.os_error = child.error().find_os_code();
        report.code = installer::failure_kind(report);
        report.elapsed_ms = elapsed();
        diagnostics.record(report);
        return step_failure(std::string(phase) + ": " + report.code + " (OS " + os_text(report.os_error) + ")", report);
    }
    const auto out = capture_output(std::move(child->stdout_pipe), limits.stdout_whole_cap);
    const auto err = capture_output(std::move(child->stderr_pipe));

    auto waited = (*job)->wait(child->pid, limits.cancel ? std::min(limits.limit, kCancelCheck) : limits.limit);
    bool cancelled = false;
    while (limits.cancel && waited.ok() && !waited->has_value() && Clock::now() - started < limits.limit) {
        if (limits.cancel->load()) {
            cancelled = true;
            break;
        }
        waited = (*job)->wait(child->pid, kCancelCheck);
    }
    if (cancelled) {
        report.outcome = "failed";
        report.code = "cancelled";
    } else if (!waited.ok()) {
        report.outcome = "wait_failed";
        report.os_error = waited.error().find_os_code();
    } else if (!waited->has_value()) {
        report.outcome = "timeout";
        report.code = "timeout";
    } else {
        const auto& exit = **waited;
        report.exit_code = exit.shell_code();
        report.exit_hex = exit_hex(*report.exit_code);
        report.outcome = exit.success() ? "success" : "failed";
    }
    if (report.outcome != "success") (void)(*job)->send_signal(child->pid, SIGKILL);
    // Ends whatever the tool left behind, which may still hold the pipes.
    (void)(*job)->close();
    wait_for_captures({out.get(), err.get()});

    report.elapsed_ms = elapsed();
    report.stdout_summary = out->summary();
    report.stderr_summary = err->summary();
    if (report.outcome == "success" &&
        (!out->complete() || !err->complete() || out->read_failed() || err->read_failed())) {
        report.outcome = "capture_failed";
    }
    if (report.code.empty()) report.code = report.outcome == "success" ? "" : installer::failure_kind(report);
    diagnostics.record(report);
    if (report.outcome == "success") return out->contents();
    return step_failure(std::string(phase) + ": " + report.code + " (exit " + report.exit_hex.value_or("unavailable") +
                            ", OS " + os_text(report.os_error) + ")",
                        report);
}

}  // namespace korvanel::tts::process
