#include "core/log.h"

#include "core/descriptor_io.h"
#include "core/known_secrets.h"
#include "core/time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>


namespace korvanel::log {
namespace {

using Clock = std::chrono::system_clock;

struct LevelStyle {
    std::string_view padded;  // right-aligned to five characters
    std::string_view colour;  // terminal colour code of the console output
};

constexpr std::array<LevelStyle, 5> kLevelStyles{{
    {"TRACE", "\x1b[35m"},
    {"DEBUG", "\x1b[34m"},
    {" INFO", "\x1b[32m"},
    {" WARN", "\x1b[33m"},
    {"ERROR", "\x1b[31m"},
}};

const LevelStyle& style_of(Level level) { return kLevelStyles[static_cast<std::size_t>(level)]; }

// "2026-01-15T10:20:30.123456Z": six fraction digits, always UTC.
std::string format_timestamp(Clock::time_point when) {
    return time::format_rfc3339_fixed(std::chrono::time_point_cast<std::chrono::nanoseconds>(when), 6);
}

// Control characters are escaped so that one event always stays one line: a
// message or field carrying outside text cannot forge further log lines.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
    for (unsigned char c : text) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += quoted ? "\\\\" : "\\"; break;
            case '"':
                if (quoted) out += "\\\"";
                else out += '"';
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

// A credential the program holds never reaches a log line, whichever text
// carries it (an outside service often echoes the token it was given).
void append_body(std::string& out, std::string_view message, std::initializer_list<Field> fields) {
    append_escaped(out, known_secrets::scrub(message), false);
    for (const Field& f : fields) {
        out += ' ';
        out += f.key;
        out += '=';
        if (f.quoted) {
            out += '"';
            append_escaped(out, known_secrets::scrub(f.value), true);
            out += '"';
        } else {
            append_escaped(out, known_secrets::scrub(f.value), false);
        }
    }
}

void write_console_line(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// Colour codes only for a person at a terminal: output sent to a file or a
// pipe ("run.sh > run.log") stays plain text, and NO_COLOR turns them off.
bool console_colour() {
    const char* v = std::getenv("NO_COLOR");
    if (v != nullptr && *v != '\0') return false;
    return ::isatty(STDOUT_FILENO) == 1;
}

// The daily file and the queue that feeds it. Lines carry their own
// timestamp; the file a line goes to is named after that timestamp's date, so a
// line stamped after 00:00 UTC opens the new day's file.
class FileWriter {
public:
    explicit FileWriter(std::filesystem::path root) : root_(std::move(root)) {}
    ~FileWriter() {
        if (fd_ >= 0) ::close(fd_);
    }

    Status open_for(std::string_view date) {
        std::error_code ec;
        std::filesystem::create_directories(root_, ec);
        if (ec) return Error("io_error", ec.message());
        auto path = root_ / ("korvanel-native.log." + std::string(date));
        // Read too: the last byte says whether an earlier run was cut off
        // inside a line.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int err = errno;
            return Error("io_error", std::strerror(err)).with_os_code(err);
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        date_ = date;
        struct stat st {};
        char last = '\n';
        cut_ = ::fstat(fd_, &st) == 0 && st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n';
        return {};
    }

    void write_line(const std::string& line) {
        std::string_view date = std::string_view(line).substr(0, 10);
        if (date != date_ || fd_ < 0) {
            // A failure to open the new day's file keeps the old one, if any.
            (void)open_for(date);
        }
        if (fd_ >= 0) write_whole_line(line);
    }

private:
    // A line that a full disk cut short is taken back out of the file, so that
    // the next line cannot continue it; when it cannot be taken back, the next
    // line that gets through starts with a line break of its own.
    void write_whole_line(const std::string& line) {
        std::string broken;
        std::string_view text = line;
        if (cut_) {
            broken = "\n" + line;
            text = broken;
        }
        // Appends land at the end: this is where the line starts unless
        // another writer (a second start that found this copy) comes between.
        const off_t start = ::lseek(fd_, 0, SEEK_END);
        // Fewer bytes than asked when the disk refused the rest. A write error
        // at run time is not reported: the next line tries again.
        const std::size_t written = descriptor_io::write_all(fd_, text).bytes;
        if (written == text.size()) {
            cut_ = false;
            return;
        }
        if (written == 0) return;
        struct stat st {};
        if (start >= 0 && ::fstat(fd_, &st) == 0 && st.st_size == start + static_cast<off_t>(written) &&
            ::ftruncate(fd_, start) == 0) {
            return;
        }
        cut_ = true;
    }

    std::filesystem::path root_;
    std::string date_;
    int fd_ = -1;
    bool cut_ = false;  // the file ends inside a line
};

class Pipeline {
public:
    Pipeline(Filter filter, bool console, bool colour, std::unique_ptr<FileWriter> file)
        : filter_(std::move(filter)), console_(console), colour_(colour), file_(std::move(file)) {}

    const Filter& filter() const { return filter_; }

    void emit(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields, bool to_console = true) {
        std::string stamp = format_timestamp(Clock::now());
        const LevelStyle& st = style_of(level);
        std::string body;
        append_body(body, message, fields);

        std::string line;
        line.reserve(stamp.size() + target.size() + body.size() + 12);
        line += stamp;
        line += ' ';
        line += st.padded;
        line += ' ';
        line += target;
        line += ": ";
        line += body;
        line += '\n';
        push(std::move(line));

        if (console_ && to_console) {
            std::string c;
            c.reserve(stamp.size() + body.size() + 20);
            c += stamp;
            c += ' ';
            if (colour_) c += st.colour;
            c += st.padded;
            if (colour_) c += "\x1b[0m";
            c += ' ';
            c += body;
            c += '\n';
            write_console_line(stdout, c);
        }
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }

    // Posts the stop after at most 100 ms of waiting for room, then waits at
    // most 1 s for the writer. A writer still busy after that is left to finish
    // on its own; it owns a reference to this pipeline.
    void stop(std::shared_ptr<Pipeline> self) {
        {
            std::unique_lock lock(mu_);
            room_.wait_for(lock, std::chrono::milliseconds(100), [&] { return queue_.size() < kQueueCapacity; });
            stopping_ = true;
        }
        ready_.notify_one();
        bool done;
        {
            std::unique_lock lock(mu_);
            done = finished_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return finished_; });
        }
        if (!done) {
            std::lock_guard lock(mu_);
            if (!finished_) {
                keep_alive_ = std::move(self);
                thread_.detach();
                return;
            }
        }
        thread_.join();
    }

private:
    void push(std::string line) {
        {
            std::lock_guard lock(mu_);
            if (stopping_ || queue_.size() >= kQueueCapacity) return;  // dropped, never blocks
            queue_.push_back(std::move(line));
        }
        ready_.notify_one();
    }

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            if (queue_.empty() && stopping_) break;
            std::deque<std::string> batch;
            batch.swap(queue_);
            lock.unlock();
            room_.notify_all();
            for (const std::string& line : batch) file_->write_line(line);
            lock.lock();
        }
        finished_ = true;
        finished_cv_.notify_all();
        // When stop() gave up waiting, this thread holds the last reference;
        // release it only after the lock is no longer needed.
        std::shared_ptr<Pipeline> keep = std::move(keep_alive_);
        lock.unlock();
    }

    Filter filter_;
    bool console_;
    bool colour_;
    std::unique_ptr<FileWriter> file_;

    std::mutex mu_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::condition_variable finished_cv_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    bool finished_ = false;
    std::shared_ptr<Pipeline> keep_alive_;
    std::thread thread_;
};

std::atomic<std::shared_ptr<Pipeline>> g_pipeline;
std::mutex g_install_mu;

const Filter& early_filter() {
    static const Filter f = *parse_filter(kDefaultFilter);
    return f;
}

void write_early(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
    std::string line = format_timestamp(Clock::now());
    line += ' ';
    line += style_of(level).padded;
    line += ' ';
    line += target;
    line += ": ";
    append_body(line, message, fields);
    line += '\n';
    write_console_line(stderr, line);
}

Filter filter_from(const Options& options) {
    if (!options.filter.empty()) {
        if (auto f = parse_filter(options.filter)) return std::move(*f);
        return *parse_filter(kDefaultFilter);
    }
    const char* env = std::getenv(std::string(kFilterVariable).c_str());
    if (env != nullptr) {
        if (auto f = parse_filter(env)) return std::move(*f);
    }
    return *parse_filter(kDefaultFilter);
}

}  // namespace

namespace {

struct LevelName {
    std::string_view name;
    std::optional<Level> level;  // nullopt: "off"
};

constexpr std::array<LevelName, 6> kLevelNames{{
    {"trace", Level::trace},
    {"debug", Level::debug},
    {"info", Level::info},
    {"warn", Level::warn},
    {"error", Level::error},
    {"off", std::nullopt},
}};

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::optional<Level>> parse_level(std::string_view text) {
    for (const LevelName& n : kLevelNames) {
        if (text.size() != n.name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != n.name[i]) { same = false; break; }
        }
        if (same) return n.level;
    }
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (target.size() < directive_target.size()) return false;
    if (target.substr(0, directive_target.size()) != directive_target) return false;
    return target.size() == directive_target.size() ||
           target.substr(directive_target.size(), 2) == "::";
}

}  // namespace

std::optional<Filter> parse_filter(std::string_view text) {
    Filter f;
    bool any = false;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view part = trim_ascii(text.substr(0, comma));
        if (!part.empty()) {
            Filter::Directive d;
            std::size_t eq = part.find('=');
            std::string_view level_text = part;
            if (eq != std::string_view::npos) {
                d.target = std::string(trim_ascii(part.substr(0, eq)));
                if (!valid_target(d.target)) return std::nullopt;
                level_text = trim_ascii(part.substr(eq + 1));
            }
            auto level = parse_level(level_text);
            if (!level) return std::nullopt;
            d.level = *level;
            f.directives.push_back(std::move(d));
            any = true;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    return f;
}

bool Filter::allows(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const Directive& d : directives) {
        if (!covers(d.target, target)) continue;
        // The longest matching target is the most specific; a later directive
        // of the same target replaces an earlier one.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    if (best == nullptr || !best->level) return false;
    return static_cast<int>(level) >= static_cast<int>(*best->level);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    std::shared_ptr<Pipeline> p = g_pipeline.load(std::memory_order_acquire);
    if (p) {
        if (p->filter().allows(level, target)) p->emit(level, target, message, fields);
        return;
    }
    if (early_filter().allows(level, target)) write_early(level, target, message, fields);
}

void write_to_file_only(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
    std::shared_ptr<Pipeline> p = g_pipeline.load(std::memory_order_acquire);
    if (p && p->filter().allows(level, target)) p->emit(level, target, message, fields, false);
}

bool enabled(Level level, std::string_view target) {
    std::shared_ptr<Pipeline> p = g_pipeline.load(std::memory_order_acquire);
    return p ? p->filter().allows(level, target) : early_filter().allows(level, target);
}

WriterGuard::~WriterGuard() {
    std::lock_guard install_lock(g_install_mu);
    std::shared_ptr<Pipeline> p = g_pipeline.exchange(nullptr, std::memory_order_acq_rel);
    if (p) p->stop(p);
}

Result<std::unique_ptr<WriterGuard>> install(const Options& options) {
    std::lock_guard install_lock(g_install_mu);
    if (g_pipeline.load()) {
        return Error("logging_already_installed", "logging pipeline is already installed");
    }
    auto file = std::make_unique<FileWriter>(options.log_root);
    std::string today = format_timestamp(Clock::now()).substr(0, 10);
    if (Status s = file->open_for(today); !s.ok()) {
        return Error("log_file_failed", "initializing rolling file appender failed").with_cause(s.error());
    }
    auto pipeline = std::make_shared<Pipeline>(filter_from(options), options.console, console_colour(),
                                               std::move(file));
    try {
        pipeline->start();
    } catch (const std::system_error& e) {
        return Error("log_thread_failed", "cannot start the log writer thread")
            .with_cause(Error("system_error", e.what()));
    }
    g_pipeline.store(pipeline, std::memory_order_release);
    return std::make_unique<WriterGuard>();
}

}  // namespace korvanel::log
