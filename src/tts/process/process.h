// Every child process of the AI voice engine: one-shot tool runs (the package
// manager and Python while installing, the worker's voices and self-test
// modes) run contained in a process job, their output captured within fixed
// bounds, and always leave a recorded step; and the small operations that
// turn an error into a recorded step and a failure kind.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "platform/process_job.h"
#include "tts/process/diagnostics.h"
#include "tts/process/step_report.h"

namespace korvanel::tts::process {

inline constexpr std::size_t capture_head_bytes = 8192;
inline constexpr std::size_t capture_tail_bytes = 16384;
// A caller that parses standard output (the voice catalog's one long result
// line) reads it whole up to this size; the recorded summary stays bounded.
inline constexpr std::size_t parsed_output_limit = 4 * 1024 * 1024;

// One captured pipe: the first 8 KiB, the last 16 KiB, the byte count, and
// the whole output when asked for (up to its own cap).
class OutputCapture {
public:
    explicit OutputCapture(std::size_t whole_cap = 0) : whole_cap_(whole_cap) {}
    void append(std::string_view block);
    void finish(bool read_failed);
    bool complete() const;
    bool read_failed() const;
    // {"lines", "bytes", "omittedBytes", "complete", "readFailed"}: at most 65
    // redacted lines of at most 4,096 characters.
    OrderedJson summary() const;
    // The whole output when it was kept and fit; else head then tail.
    std::string contents() const;

private:
    mutable std::mutex mu_;
    std::string head_;
    std::string tail_;  // a ring of capture_tail_bytes once full
    std::size_t tail_start_ = 0;
    std::uint64_t total_ = 0;
    bool complete_ = false;
    bool read_failed_ = false;
    std::size_t whole_cap_;
    std::string whole_;
    bool whole_overflow_ = false;
};

// Fills a new capture from the pipe on a thread "ai-output" (4 KiB reads),
// closing the pipe at the end.
std::shared_ptr<OutputCapture> capture_output(platform::UniqueFd pipe, std::size_t whole_cap = 0);
// Until every capture is complete, at most 2 seconds.
void wait_for_captures(std::initializer_list<const OutputCapture*> captures);

struct RunLimits {
    std::chrono::milliseconds limit = std::chrono::seconds(900);
    // 0: standard output is returned bounded like its summary.
    std::size_t stdout_whole_cap = 0;
    // Set when the program stops: the tool is ended and the step fails with
    // the code "cancelled".
    const std::atomic<bool>* cancel = nullptr;
};

// Runs the command (program, arguments, environment and folder are the
// caller's; standard input is /dev/null, both outputs are captured) to its
// end, at most the limit, then ends whatever it left behind. Always records
// one step. Success: the standard output. Failure: a step failure (see below).
Result<std::string> run_contained(DiagnosticsStore& diagnostics, std::string_view phase,
                                  const platform::ChildSpawn& command, const RunLimits& limits = {});

// An error whose step is already recorded: its code is the step's failure
// kind, its message the step's text. Whoever records failures skips it.
Error step_failure(std::string message, const StepReport& report);
bool is_step_failure(const Error& error);

// The failure kind of any error: a step failure's own code, else the kind of
// a step built from the error's OS code and its redacted text.
std::string failure_code(const Error& error);

// Records a failed step for an error that is not a step failure: phase = the
// install status's stage at the time, its text bounded and redacted as
// process output is.
void record_failure(DiagnosticsStore& diagnostics, const Error& error, std::string_view current_stage);

inline void record_diagnostic(DiagnosticsStore& diagnostics, StepReport report) {
    diagnostics.record(std::move(report));
}
inline bool needs_runtime_repair(const DiagnosticsStore& diagnostics) { return diagnostics.needs_runtime_repair(); }

}  // namespace korvanel::tts::process
