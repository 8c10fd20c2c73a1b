// The program's one logging pipeline. Every module logs through these calls
// with a target ("korvanel", "korvanel::store", ...), a message and fields.
// Until the pipeline is installed (log::install, called by the start-up
// sequence), events go straight to standard error so that nothing logged
// early is silently lost.
//
// The file line format is an interface: diagnostics read the daily files back
// and look for " WARN " and " ERROR ".
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanel::log {

enum class Level { trace, debug, info, warn, error };

// A named field of an event. Text values are written in double quotes; a field
// built with log::num (quoted = false) is written bare.
struct Field {
    std::string key;
    std::string value;
    bool quoted = true;
};

inline Field num(std::string key, long long value) {
    return Field{std::move(key), std::to_string(value), false};
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::error, target, message, fields);
}

// The same event written to the log file only: the detail behind a text the
// console already shows in the streamer's words (a failed start's raw cause).
void write_to_file_only(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields = {});

// True when an event of this level and target would pass the filter; lets a
// caller skip building expensive fields.
bool enabled(Level level, std::string_view target);

// The level filter: directives separated by commas, each a level alone (every
// target) or "target=level" (that target and every target below it, so
// "korvanel" covers "korvanel::server"). The most specific matching directive
// decides; "off" silences. Exposed for the tests of the filter grammar.
struct Filter {
    struct Directive {
        std::string target;  // empty: every target
        std::optional<Level> level;  // nullopt: off
    };
    std::vector<Directive> directives;
    bool allows(Level level, std::string_view target) const;
};

// Nothing when any directive fails to parse: a filter is taken whole or not at all.
std::optional<Filter> parse_filter(std::string_view text);

// Holding the guard keeps the pipeline running. Destroying it writes out the
// queued lines (bounded waits: 100 ms for room to post the stop, 1 s for the
// writer to finish) and returns logging to standard error.
class WriterGuard {
public:
    WriterGuard() = default;
    WriterGuard(const WriterGuard&) = delete;
    WriterGuard& operator=(const WriterGuard&) = delete;
    ~WriterGuard();
};

struct Options {
    std::filesystem::path log_root;
    // Filter text; empty means "read KORVANEL_LOG, else the default".
    std::string filter;
    bool console = true;
};

// Opens today's file in log_root, starts the writer thread and installs the
// pipeline for the whole process. A second install while one runs fails.
Result<std::unique_ptr<WriterGuard>> install(const Options& options);

// The default filter: the program's own events from INFO, libraries from WARN.
inline constexpr std::string_view kDefaultFilter = "korvanel=info,warn";
// The environment variable that replaces the default filter as a whole.
inline constexpr std::string_view kFilterVariable = "KORVANEL_LOG";
// Most lines waiting for the writer thread; further lines are dropped.
inline constexpr std::size_t kQueueCapacity = 128'000;

}  // namespace korvanel::log
