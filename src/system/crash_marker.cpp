#include "system/crash_marker.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/time.h"
#include "platform/atomic_file.h"
#include "redaction/redaction.h"
#include "system/atomic_write.h"

namespace korvanel::system {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnknownFailure = "Korvanel gặp lỗi native không xác định.";

// Set once by install_crash_marker_hook, before any other thread can fail.
struct HookState {
    fs::path marker;
    FatalHook previous = nullptr;
};
HookState& hook_state() {
    static HookState* state = new HookState();  // never destroyed: a late crash still finds it
    return *state;
}

// Set once a marker of this crash is written: the abort that ends a fatal
// error raises SIGABRT, and the signal's marker must not replace the fatal
// error's own.
volatile std::sig_atomic_t g_marker_written = 0;

void crash_hook(const FatalError& error) {
    HookState& state = hook_state();
    write_crash_marker(state.marker, error);
    g_marker_written = 1;
    if (state.previous != nullptr) state.previous(error);
}

// ---- The marker of a fatal signal -----------------------------------------
//
// A signal handler may only call async-signal-safe functions: no allocation,
// no locks, no stdio, no time zone. Everything but the time, the signal's
// name and the thread's name is laid out at start-up in fixed buffers; the
// handler copies those stretches of text into one buffer and hands it to the
// platform's signal-safe atomic write.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

struct SignalName {
    int signal;
    const char* name;
};
constexpr SignalName kSignalNames[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"},
};

constexpr std::size_t kStretchBytes = 512;
struct PreparedMarker {
    platform::PreparedAtomicWrite file;
    char before_time[kStretchBytes] = {};    // up to the opening quote of occurredAt's value
    char before_signal[kStretchBytes] = {};  // from its closing quote into the message
    char before_thread[kStretchBytes] = {};  // between the signal's name and the thread's
    char after_thread[kStretchBytes] = {};   // the message's end and the rest of the record
    char output[4 * kStretchBytes + 128] = {};
    bool ready = false;
};
PreparedMarker g_prepared;

std::size_t copy_in(char* out, std::size_t at, std::size_t room, const char* text) {
    while (*text != '\0' && at + 1 < room) out[at++] = *text++;
    return at;
}

std::size_t put_digits(char* out, std::size_t at, long long value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 20);
    while (n < width) digits[n++] = '0';
    while (n > 0) out[at++] = digits[--n];
    return at;
}

// RFC 3339 in UTC with +00:00 and 3, 6 or 9 fraction digits as needed, from
// the clock alone (days to a civil date by arithmetic).
std::size_t put_time(char* out, std::size_t at) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long seconds = now.tv_sec;
    long long days = seconds / 86'400;
    const long long of_day = seconds % 86'400;
    days += 719'468;
    const long long era = days / 146'097;
    const long long doe = days - era * 146'097;
    const long long yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    at = put_digits(out, at, year, 4);
    out[at++] = '-';
    at = put_digits(out, at, month, 2);
    out[at++] = '-';
    at = put_digits(out, at, day, 2);
    out[at++] = 'T';
    at = put_digits(out, at, of_day / 3600, 2);
    out[at++] = ':';
    at = put_digits(out, at, of_day / 60 % 60, 2);
    out[at++] = ':';
    at = put_digits(out, at, of_day % 60, 2);
    const long ns = now.tv_nsec;
    if (ns != 0) {
        out[at++] = '.';
        if (ns % 1'000'000 == 0) at = put_digits(out, at, ns / 1'000'000, 3);
        else if (ns % 1'000 == 0) at = put_digits(out, at, ns / 1'000, 6);
        else at = put_digits(out, at, ns, 9);
    }
    return copy_in(out, at, sizeof g_prepared.output, "+00:00");
}

void write_signal_marker(int signal) {
    PreparedMarker& p = g_prepared;
    if (!p.ready) return;
    const char* name = "SIG?";
    for (const auto& s : kSignalNames) {
        if (s.signal == signal) name = s.name;
    }
    // The failing thread's own name; kept to characters that need no JSON escape.
    char thread[17] = {};
    if (::prctl(PR_GET_NAME, thread, 0, 0, 0) != 0) thread[0] = '\0';
    for (char& c : thread) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == ':' || c == '\0';
        if (!plain) c = '?';
    }
    if (thread[0] == '\0') copy_in(thread, 0, sizeof thread, "?");
    std::size_t at = copy_in(p.output, 0, sizeof p.output, p.before_time);
    at = put_time(p.output, at);
    at = copy_in(p.output, at, sizeof p.output, p.before_signal);
    at = copy_in(p.output, at, sizeof p.output, name);
    at = copy_in(p.output, at, sizeof p.output, p.before_thread);
    at = copy_in(p.output, at, sizeof p.output, thread);
    at = copy_in(p.output, at, sizeof p.output, p.after_thread);
    (void)platform::write_prepared_atomically(p.file, p.output, at);
}

void on_fatal_signal(int signal, siginfo_t*, void*) {
    const int saved_errno = errno;
    if (g_marker_written == 0) {
        g_marker_written = 1;
        write_signal_marker(signal);
    }
    errno = saved_errno;
    // The default action again, so the exit status (and a core where the
    // system keeps one) stay those of the signal: a fault re-runs the failing
    // instruction on return, and a sent signal is raised anew; either way it
    // is delivered once the handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

void copy_text(char* out, std::size_t room, std::string_view text) {
    const std::size_t n = std::min(text.size(), room - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The stretches of text around the handler's three values, made with the
// same writer as every other marker so both kinds read alike.
void prepare_signal_marker(const fs::path& marker) {
    PreparedMarker& p = g_prepared;
    // Placeholders the record cannot otherwise hold mark where the values go.
    constexpr std::string_view kTime = "\x01", kSignal = "\x02", kThread = "\x03";
    PendingCrash crash;
    crash.occurred_at = std::string(kTime);
    crash.version = std::string(kProgramVersion);
    crash.message = "Korvanel dừng đột ngột vì tín hiệu " + std::string(kSignal) + " trên luồng " + std::string(kThread) + ".";
    const std::string text = pending_crash_json(crash);
    const auto time_at = text.find("\\u0001");
    const auto signal_at = text.find("\\u0002");
    const auto thread_at = text.find("\\u0003");
    if (time_at == std::string::npos || signal_at == std::string::npos || thread_at == std::string::npos) return;
    const std::string_view t(text);
    constexpr std::size_t kEscaped = 6;  // \u000N
    const auto a = t.substr(0, time_at);
    const auto b = t.substr(time_at + kEscaped, signal_at - time_at - kEscaped);
    const auto c = t.substr(signal_at + kEscaped, thread_at - signal_at - kEscaped);
    const auto d = t.substr(thread_at + kEscaped);
    for (const auto stretch : {a, b, c, d}) {
        if (stretch.size() >= kStretchBytes) return;
    }
    if (!platform::prepare_atomic_write(p.file, marker, marker.filename().string() + ".signal.tmp")) return;
    copy_text(p.before_time, kStretchBytes, a);
    copy_text(p.before_signal, kStretchBytes, b);
    copy_text(p.before_thread, kStretchBytes, c);
    copy_text(p.after_thread, kStretchBytes, d);
    p.ready = true;
}

// Each thread's own stack for the handlers, made by
// prepare_thread_for_crash_handlers and given back when the thread ends.
constexpr std::size_t kSignalStackBytes = 64 * 1024;
struct ThreadSignalStack {
    void* memory = nullptr;
    ThreadSignalStack() = default;
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;
    ~ThreadSignalStack() {
        if (memory == nullptr) return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        ::munmap(memory, kSignalStackBytes);
    }
};
thread_local ThreadSignalStack t_signal_stack;

void install_signal_handlers() {
    // SA_ONSTACK: on the thread's own signal stack where it has one, so that
    // a stack overflow still writes its marker.
    for (const int signal : kFatalSignals) {
        struct sigaction action {};
        action.sa_sigaction = &on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

std::string location_text(const std::source_location& where) {
    std::string file;
    if (const char* name = where.file_name(); name != nullptr && *name != '\0') {
        file = fs::path(name).filename().string();
    }
    if (file.empty()) file = "source";
    return file + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

Result<PendingCrash> parse_pending_crash(std::string_view text) {
    KV_TRY(JsonDocument doc, parse_json_document(text));
    KV_TRY(JsonReader r, JsonReader::open(doc, "struct PendingCrash"));
    PendingCrash crash;
    KV_TRY_STATUS(r.required("occurredAt", crash.occurred_at));
    KV_TRY_STATUS(r.required("version", crash.version));
    KV_TRY_STATUS(r.required("message", crash.message));
    KV_TRY_STATUS(r.optional("location", crash.location));
    KV_TRY_STATUS(r.finish());
    return crash;
}

}  // namespace

fs::path pending_crash_path(const fs::path& data_root) { return data_root / "pending-crash.json"; }

std::string pending_crash_json(const PendingCrash& crash) {
    OrderedJson j;
    j["occurredAt"] = crash.occurred_at;
    j["version"] = crash.version;
    j["message"] = crash.message;
    j["location"] = crash.location ? OrderedJson(*crash.location) : OrderedJson(nullptr);
    return write_ordered_pretty(j);
}

void prepare_thread_for_crash_handlers() {
    // A stack given by someone else (the address sanitizer gives one to each
    // thread it starts, and takes it back itself when the thread ends) stays.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    void* memory =
        ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kSignalStackBytes;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, kSignalStackBytes);
        return;
    }
    t_signal_stack.memory = memory;
}

void install_crash_marker_hook(const fs::path& data_root) {
    HookState& state = hook_state();
    state.marker = pending_crash_path(data_root);
    FatalHook previous = set_fatal_hook(&crash_hook);
    // A second install keeps the first one's successor rather than calling itself.
    if (previous != &crash_hook) state.previous = previous;
    prepare_signal_marker(state.marker);
    install_signal_handlers();
}

void write_crash_marker(const fs::path& marker, const FatalError& error) {
    PendingCrash crash;
    crash.occurred_at = time::format_rfc3339_shortest(time::now_utc_precise(), time::Offset::plus_zero);
    crash.version = std::string(kProgramVersion);
    // The marker stays on this machine but a support report carries it, and
    // the streamer may share the folder: the full diagnostics rules apply
    // after the log-text rules, as for a report's own error text.
    const std::string_view message = error.message != nullptr ? std::string_view(error.message) : kUnknownFailure;
    crash.message = redaction::redact_text(redaction::redact_log_text(message));
    crash.location = location_text(error.location);
    (void)write_file_atomically(marker, pending_crash_json(crash));
}

Result<std::optional<PendingCrash>> read_pending_crash(const fs::path& data_root) {
    const fs::path marker = pending_crash_path(data_root);
    std::error_code ec;
    if (!fs::exists(marker, ec)) {
        if (ec) return Error("pending_crash_unreadable", "cannot read " + marker.string()).with_cause(Error("system_error", ec.message()));
        return std::optional<PendingCrash>();
    }
    std::ifstream in(marker, std::ios::binary);
    std::stringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) return Error("pending_crash_unreadable", "cannot read " + marker.string());
    auto crash = parse_pending_crash(bytes.str());
    if (crash.ok()) return std::optional<PendingCrash>(std::move(*crash));

    log::warn("korvanel::system", "discarding malformed pending crash marker",
              {log::Field{"error", crash.error().full_text()}});
    std::string id = new_uuid_v4();
    std::erase(id, '-');
    (void)platform::move_into_place(marker, data_root / ("pending-crash.invalid-" + id + ".json"));
    return std::optional<PendingCrash>();
}

Status dismiss_pending_crash(const fs::path& data_root) {
    const fs::path marker = pending_crash_path(data_root);
    std::error_code ec;
    fs::remove(marker, ec);  // false without error when there was none
    if (ec) return Error("pending_crash_dismiss_failed", "cannot delete " + marker.string()).with_cause(Error("system_error", ec.message()));
    return ok_status();
}

}  // namespace korvanel::system
