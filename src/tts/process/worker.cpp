#include "tts/process/worker.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "core/descriptor_io.h"
#include "core/text.h"
#include "redaction/redaction.h"
#include "tts/status.h"
#include "tts/voices.h"

namespace korvanel::tts::process {

using namespace std::chrono_literals;

void MessageChannel::send(WorkerMessage message) {
    {
        std::lock_guard lk(mu_);
        items_.push_back(std::move(message));
    }
    cv_.notify_all();
}

void MessageChannel::close_sender() {
    {
        std::lock_guard lk(mu_);
        sender_done_ = true;
    }
    cv_.notify_all();
}

void MessageChannel::close_receiver() {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    items_.clear();
}

bool MessageChannel::receiver_gone() const {
    std::lock_guard lk(mu_);
    return receiver_gone_;
}

std::optional<WorkerMessage> MessageChannel::receive(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !items_.empty() || sender_done_; })) return std::nullopt;
    if (items_.empty()) return WorkerMessage{};
    WorkerMessage m = std::move(items_.front());
    items_.pop_front();
    return m;
}

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    ::pthread_setname_np(::pthread_self(), start->name.c_str());
    start->body();
    return nullptr;
}

Error worker_os_error(std::string code, int number) {
    return Error::coded(code).with_cause(Error("os_error", std::strerror(number)).with_os_code(number));
}

std::string worker_os_text(const std::optional<std::int32_t>& code) {
    return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

// Reads one line up to and including its line feed through an 8 KiB buffer.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // false at the end of the output; error set on a read error.
    bool next(std::string& line, bool& error) {
        line.clear();
        error = false;
        for (;;) {
            const auto nl = std::find(buf_ + pos_, buf_ + len_, '\n');
            line.append(buf_ + pos_, nl);
            if (nl != buf_ + len_) {
                pos_ = std::size_t(nl - buf_) + 1;
                line.push_back('\n');
                return true;
            }
            pos_ = len_ = 0;
            const long n = descriptor_io::read_some(fd_, buf_, sizeof buf_);
            if (n < 0) {
                error = true;
                return false;
            }
            if (n == 0) return !line.empty();
            len_ = std::size_t(n);
        }
    }

private:
    int fd_;
    char buf_[8192];
    std::size_t pos_ = 0, len_ = 0;
};

}  // namespace

Status start_named_thread(const char* name, std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, stack_bytes);
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::string(name).substr(0, 15), std::move(body)});
    pthread_t id;
    const int rc = ::pthread_create(&id, &attr, thread_main, start.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return worker_os_error("thread_start_failed", rc);
    start.release();
    ::pthread_detach(id);
    return {};
}

void run_reader_thread(platform::UniqueFd stdout_pipe, std::shared_ptr<MessageChannel> sender) {
    LineReader reader(stdout_pipe.get());
    std::string line;
    bool read_error = false;
    for (;;) {
        WorkerMessage item;
        int lines = 0;
        while (!item.value && item.error.empty()) {
            if (lines == lines_per_message) {
                item.error = "vieneu_worker_protocol_overflow";
                break;
            }
            if (!reader.next(line, read_error)) {
                item.error = read_error ? "vieneu_worker_read_failed" : "vieneu_worker_stopped";
                break;
            }
            if (!text::is_valid_utf8(line)) {
                item.error = "stream did not contain valid UTF-8";
                break;
            }
            ++lines;
            const std::string trimmed = text::trim_unicode(line);
            if (trimmed.rfind(result_line_prefix, 0) != 0) continue;
            auto parsed = parse_json(std::string_view(trimmed).substr(result_line_prefix.size()));
            if (parsed.ok()) {
                item.value = std::move(*parsed);
            } else {
                item.error = "invalid VieNeu worker response";
            }
        }
        const bool last = !item.error.empty();
        if (sender->receiver_gone()) break;
        sender->send(std::move(item));
        if (last) break;
    }
    stdout_pipe.reset();
    sender->close_sender();
}

Result<std::unique_ptr<VoiceWorker>> launch_worker(DiagnosticsStore& diagnostics, std::string_view current_stage,
                                                   platform::ChildSpawn command) {
    command.stdin_mode = platform::ChildStream::pipe;
    command.stdout_mode = platform::ChildStream::pipe;
    command.stderr_mode = platform::ChildStream::pipe;
    auto worker = std::make_unique<VoiceWorker>();
    auto job = platform::ProcessJob::create();
    if (!job.ok()) {
        // On Linux the job is what starts the child: without it nothing runs.
        record_failure(diagnostics, Error("worker_start", "worker_start: OS None").with_cause(job.error()),
                       current_stage);
        return job.error();
    }
    worker->job = std::move(*job);
    auto child = worker->job->spawn(command);
    if (!child.ok()) {
        const auto os = child.error().find_os_code();
        record_failure(diagnostics, Error("worker_start", "worker_start: OS " + worker_os_text(os)), current_stage);
        return child.error();
    }
    worker->pid = child->pid;
    worker->stderr_capture = capture_output(std::move(child->stderr_pipe));
    if (!child->stdin_pipe) return Error("tts_worker_stdin_missing", "tts_worker_stdin_missing");
    if (!child->stdout_pipe) return Error("tts_worker_stdout_missing", "tts_worker_stdout_missing");
    worker->stdin_pipe = std::move(child->stdin_pipe);
    worker->receiver = std::make_shared<MessageChannel>();
    auto fd = std::make_shared<platform::UniqueFd>(std::move(child->stdout_pipe));
    auto started = start_named_thread("kv-ai-reader", 262'144, [fd, sender = worker->receiver] {
        run_reader_thread(std::move(*fd), sender);
    });
    if (!started.ok()) {
        return Error("tts_worker_reader_failed", "cannot start AI vocal engine response reader")
            .with_cause(started.error());
    }
    worker->last_used = std::chrono::steady_clock::now();
    return worker;
}

Result<Json> receive_message(VoiceWorker& worker, std::chrono::milliseconds limit) {
    if (!worker.receiver) return Error("vieneu_worker_stopped", "vieneu_worker_stopped");
    auto item = worker.receiver->receive(limit);
    if (!item) return Error("vieneu_worker_timeout", "vieneu_worker_timeout");
    if (item->value) return std::move(*item->value);
    if (item->error.empty()) return Error("vieneu_worker_stopped", "vieneu_worker_stopped");
    return Error(item->error, item->error);
}

Status send_request(VoiceWorker& worker, const Json& request) {
    if (!worker.stdin_pipe) return Error("tts_worker_stdin_missing", "tts_worker_stdin_missing");
    const std::string line = request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    const auto moved = descriptor_io::write_all(worker.stdin_pipe.get(), line);
    if (moved.failed()) return worker_os_error("tts_worker_write_failed", moved.error);
    return {};
}

void stop_worker(VoiceWorker& worker) {
    if (!worker.job || worker.pid == 0) return;
    if (worker.stdin_pipe) {
        static constexpr std::string_view kShutdown = "{\"type\":\"shutdown\"}\n";
        (void)descriptor_io::write_all(worker.stdin_pipe.get(), kShutdown);
        worker.stdin_pipe.reset();
    }
    auto waited = worker.job->wait(worker.pid, 2s);
    if (waited.ok() && waited->has_value()) return;
    (void)worker.job->send_signal(worker.pid, SIGKILL);
    (void)worker.job->wait(worker.pid, 5s);
}

VoiceWorker::~VoiceWorker() {
    stop_worker(*this);
    if (receiver) receiver->close_receiver();
    if (job) (void)job->close();
}

Error fail_worker_start(DiagnosticsStore& diagnostics, VoiceWorker& worker, const std::string& message) {
    StepReport report = begin_step("worker_start");
    report.outcome = "failed";
    if (worker.job && worker.pid != 0) {
        auto waited = worker.job->wait(worker.pid, 100ms);
        if (waited.ok() && waited->has_value()) {
            report.exit_code = (*waited)->shell_code();
            report.exit_hex = exit_hex(*report.exit_code);
            if (worker.stderr_capture) wait_for_captures({worker.stderr_capture.get()});
        }
    }
    OrderedJson out = OrderedJson::object();
    out["lines"] = OrderedJson::array({redaction::redact_text(message)});
    report.stdout_summary = std::move(out);
    report.stderr_summary = worker.stderr_capture ? worker.stderr_capture->summary() : OrderedJson(nullptr);
    report.code = message == "vieneu_worker_timeout" ? std::string("timeout") : installer::failure_kind(report);
    const std::string text =
        "worker_start: " + report.code + " (exit " + report.exit_hex.value_or("unavailable") + ")";
    diagnostics.record(report);
    return step_failure(text, report);
}

}  // namespace korvanel::tts::process
