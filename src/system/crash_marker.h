// The marker of the last fatal error: written by the crash hook just before
// the process ends, shown by the support status at a later start until the
// streamer dismisses it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/fatal.h"

namespace korvanel::system {

inline constexpr std::string_view kProgramVersion = "5.1.0";

// pending-crash.json in the data root.
struct PendingCrash {
    std::string occurred_at;  // RFC 3339 UTC with +00:00
    std::string version;
    std::string message;  // after the log-text redaction
    std::optional<std::string> location;  // "file:line:col"
};

std::filesystem::path pending_crash_path(const std::filesystem::path& data_root);

// Two-space indented, keys in declaration order.
std::string pending_crash_json(const PendingCrash& crash);

// Installs the hook that writes the marker into `data_root` and then hands
// the failure to the hook that was in place, and the handlers of the fatal
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): they write a marker
// naming the signal and the failing thread (its `location` null: a signal has
// no source place), then end the process with the signal's default action.
// Called once, early at start-up, from whichever thread runs the start-up.
void install_crash_marker_hook(const std::filesystem::path& data_root);

// Gives the calling thread a stack of its own for the fatal-signal handlers
// (a stack overflow leaves none to run them on), unless it has one already;
// it is given back when the thread ends. Call it first on every thread that
// runs program code: the process entry does on the main thread and hands it
// to the io runtime for each of its threads (IoRuntimeOptions::thread_start).
void prepare_thread_for_crash_handlers();

// The hook's body: builds the marker from the failure and writes it to
// `marker`; a write failure is dropped.
void write_crash_marker(const std::filesystem::path& marker, const FatalError& error);

// None when there is no marker; an error when it exists but cannot be read.
// A marker that does not parse is moved aside (with a warning) and reads as none.
Result<std::optional<PendingCrash>> read_pending_crash(const std::filesystem::path& data_root);

// Deletes the marker; a missing one is a success.
Status dismiss_pending_crash(const std::filesystem::path& data_root);

}  // namespace korvanel::system
